// OpenSSH's ssh with UpdateHostKeys=yes learns ssh-serve's future host keys: the server lists
// every key it holds and will hold, ssh asks it to prove the new ones, and records them in its
// known-hosts file beside the key it already trusted, which stays. Once with an Ed25519 host key
// in use (so RSA proofs may be either SHA-2 form) and once with rsa-sha2-256 negotiated (so the
// RSA proofs must use it).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server/InteropSupport.h"
#include "server/ServerKeysSupport.h"
#include "support/SshdPeer.h"

namespace server {
namespace {

using interop::InteropServer;
using test_support::shellQuote;
using namespace std::chrono_literals;

// The key part ("type base64") of a public-key line.
std::string keyOf(const std::string& line) {
    std::istringstream in(line);
    std::string type, base64;
    in >> type >> base64;
    return type + " " + base64;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct Rotation {
    const char* name;
    // ssh's HostKeyAlgorithms: it negotiates the first, and learns keys of every type listed.
    const char* hostKeyAlgorithms;
    const char* trustedKey;  // the host key file whose key ssh trusts at first
    const char* rsaProof;    // the signature algorithm of the RSA proofs
};

void PrintTo(const Rotation& c, std::ostream* os) {
    *os << c.name;
}

class InteropHostKeyRotationTest : public ::testing::TestWithParam<Rotation> {};

TEST_P(InteropHostKeyRotationTest, SshLearnsTheFutureKeysAndKeepsTheOnesItKnew) {
    test::SshKeygen future;
    future.generate("future_ed25519", "ed25519");
    future.generate("future_rsa", "rsa -b 2048");
    InteropServer server;
    server.start("--future-host-key " + shellQuote((future / "future_ed25519").string()) + " --future-host-key " +
                 shellQuote((future / "future_rsa").string()));

    const std::string host = "[127.0.0.1]:" + std::to_string(server.port());
    const auto knownHosts = server.path("known_hosts");
    test_support::writeTextFile(
        knownHosts, host + " " +
                        keyOf(test_support::readTextFile(server.path(std::string(GetParam().trustedKey) + ".pub"))) +
                        "\n");
    const std::string ssh =
        "HOME=" + server.quoted(".") + " timeout -k 5 120 /usr/bin/ssh -vvv -F /dev/null -o BatchMode=yes " +
        "-o StrictHostKeyChecking=yes -o UpdateHostKeys=yes -o UserKnownHostsFile=" + server.quoted("known_hosts") +
        " -o GlobalKnownHostsFile=/dev/null -o HostKeyAlgorithms=" + GetParam().hostKeyAlgorithms +
        " -o IdentityAgent=none -o IdentitiesOnly=yes -o PreferredAuthentications=publickey -i " +
        server.quoted("id_ed25519") + " -p " + std::to_string(server.port()) + " -N " + shellQuote(server.userName()) +
        "@127.0.0.1";
    test_support::PeerProcess client("ssh-update", ssh, server.path("."));

    const std::string futureKey = keyOf(test_support::readTextFile(future / "future_ed25519.pub"));
    const std::string futureRsa = keyOf(test_support::readTextFile(future / "future_rsa.pub"));
    const auto learned = [&] { return test_support::readTextFile(knownHosts); };
    ASSERT_TRUE(test_support::awaitText(learned, futureRsa, 60s)) << client.log() << server.log();
    ASSERT_TRUE(test_support::awaitText(learned, futureKey, 5s)) << client.log();
    client.stop();

    const std::string text = learned();
    // Every key of the server once: the three in use and the two to come.
    for (const char* file : {"host_ed25519.pub", "host_ecdsa.pub", "host_rsa.pub"}) {
        EXPECT_EQ(occurrences(text, keyOf(test_support::readTextFile(server.path(file)))), 1u) << file << "\n" << text;
    }
    EXPECT_EQ(occurrences(text, futureKey), 1u) << text;
    EXPECT_EQ(occurrences(text, futureRsa), 1u) << text;
    const std::string log = client.log();
    EXPECT_EQ(log.find("duplicated"), std::string::npos) << log;
    EXPECT_EQ(log.find("bad signature"), std::string::npos) << log;
    EXPECT_EQ(log.find("disregarding"), std::string::npos) << log;
    // Every RSA proof (the one in use, when ssh did not trust it yet, and the future one) with
    // the algorithm ssh wants.
    const std::regex rsaProof("verify RSA key [0-9]+ using sigalg ([a-z0-9-]+)");
    std::size_t rsaProofs = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), rsaProof), end; it != end; ++it, ++rsaProofs)
        EXPECT_EQ((*it)[1].str(), GetParam().rsaProof);
    EXPECT_GE(rsaProofs, 1u) << log;
}

// Without any future key: ssh trusts the Ed25519 key it negotiates and learns the ECDSA and RSA
// keys the server also holds.
TEST(InteropHostKeyUpdateTest, SshLearnsTheOtherHostKeyTypesWithoutFutureKeys) {
    InteropServer server;
    server.start();
    const std::string host = "[127.0.0.1]:" + std::to_string(server.port());
    const auto knownHosts = server.path("known_hosts");
    const std::string trusted = keyOf(test_support::readTextFile(server.path("host_ed25519.pub")));
    test_support::writeTextFile(knownHosts, host + " " + trusted + "\n");
    const std::string ssh =
        "HOME=" + server.quoted(".") + " timeout -k 5 120 /usr/bin/ssh -v -F /dev/null -o BatchMode=yes " +
        "-o StrictHostKeyChecking=yes -o UpdateHostKeys=yes -o UserKnownHostsFile=" + server.quoted("known_hosts") +
        " -o GlobalKnownHostsFile=/dev/null -o HostKeyAlgorithms=ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512" +
        " -o IdentityAgent=none -o IdentitiesOnly=yes -o PreferredAuthentications=publickey -i " +
        server.quoted("id_ed25519") + " -p " + std::to_string(server.port()) + " -N " + shellQuote(server.userName()) +
        "@127.0.0.1";
    test_support::PeerProcess client("ssh-update", ssh, server.path("."));
    const auto learned = [&] { return test_support::readTextFile(knownHosts); };
    const std::string ecdsa = keyOf(test_support::readTextFile(server.path("host_ecdsa.pub")));
    const std::string rsa = keyOf(test_support::readTextFile(server.path("host_rsa.pub")));
    ASSERT_TRUE(test_support::awaitText(learned, ecdsa, 60s)) << client.log() << server.log();
    ASSERT_TRUE(test_support::awaitText(learned, rsa, 10s)) << client.log();
    client.stop();
    const std::string text = learned();
    for (const auto& key : {trusted, ecdsa, rsa})
        EXPECT_EQ(occurrences(text, key), 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    HostKeys, InteropHostKeyRotationTest,
    ::testing::Values(Rotation{"ed25519_in_use", "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256",
                               "host_ed25519", "rsa-sha2-512"},
                      Rotation{"rsa_sha2_256_in_use", "rsa-sha2-256,ssh-ed25519,ecdsa-sha2-nistp256", "host_rsa",
                               "rsa-sha2-256"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace server
