// Our client against OpenSSH's sshd on 127.0.0.1: every key exchange, host-key type, cipher and
// MAC sshd offers here, each connecting, authenticating with the test user's key and running
// one command whose output and exit status must come back exactly.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "support/CbcCiphers.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client {
namespace {

using test::Algorithms;
using test_support::SshdPeer;

constexpr const char* COMMAND = "printf 'out\\n'; printf 'err\\n' >&2; exit 3";

const std::vector<std::string> KEX = {"curve25519-sha256",
                                      "curve25519-sha256@libssh.org",
                                      "ecdh-sha2-nistp256",
                                      "ecdh-sha2-nistp384",
                                      "ecdh-sha2-nistp521",
                                      "diffie-hellman-group1-sha1",
                                      "diffie-hellman-group14-sha1",
                                      "diffie-hellman-group14-sha256",
                                      "diffie-hellman-group16-sha512",
                                      "diffie-hellman-group18-sha512",
                                      "diffie-hellman-group-exchange-sha1",
                                      "diffie-hellman-group-exchange-sha256"};
const std::vector<std::string> HOST_KEYS = {"ssh-ed25519",  "ssh-ed25519-cert-v01@openssh.com",
                                            "rsa-sha2-256", "rsa-sha2-512",
                                            "ssh-rsa",      "ecdsa-sha2-nistp256"};
const std::vector<std::string> CIPHERS = {"aes128-ctr",
                                          "aes192-ctr",
                                          "aes256-ctr",
                                          "aes128-gcm@openssh.com",
                                          "aes256-gcm@openssh.com",
                                          "chacha20-poly1305@openssh.com",
                                          "aes128-cbc",
                                          "aes192-cbc",
                                          "aes256-cbc",
                                          "3des-cbc"};
const std::vector<std::string> MACS = {"hmac-sha1",
                                       "hmac-sha1-96",
                                       "hmac-sha2-256",
                                       "hmac-sha2-512",
                                       "hmac-md5",
                                       "hmac-md5-96",
                                       "umac-64@openssh.com",
                                       "umac-128@openssh.com",
                                       "hmac-sha1-etm@openssh.com",
                                       "hmac-sha2-256-etm@openssh.com",
                                       "hmac-sha2-512-etm@openssh.com",
                                       "hmac-md5-etm@openssh.com",
                                       "umac-64-etm@openssh.com",
                                       "umac-128-etm@openssh.com"};

std::string join(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ",") + name;
    return text;
}

// A moduli file holding the RFC 3526 2048-bit group, so group exchange needs no generated primes.
std::string moduliLine() {
    const auto& prime = common::ssh::components::DiffieHellmanGroups::group14();
    return "20260101000000 2 6 100 " + std::to_string(prime.bitLength() - 1) + " 2 " + prime.toHex() + "\n";
}

class SshClientSshdTest : public ::testing::TestWithParam<Algorithms> {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.rsaHostKey = true;
        options.ecdsaHostKey = true;
        options.hostCertificate = true;
        moduliDir = std::make_unique<test_support::TempDir>("tolvane-moduli");
        test_support::writeTextFile(moduliDir->path() / "moduli", moduliLine());
        options.config = {"KexAlgorithms " + join(KEX), "HostKeyAlgorithms " + join(HOST_KEYS),
                          "Ciphers " + join(CIPHERS),   "MACs " + join(MACS),
                          "LogLevel VERBOSE",           "ModuliFile " + (moduliDir->path() / "moduli").string()};
        sshd = std::make_unique<SshdPeer>(options);
    }
    static void TearDownTestSuite() {
        sshd.reset();
        moduliDir.reset();
    }

    static std::unique_ptr<SshClient> connect(const Algorithms& algorithms) {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(sshd->userName())
            .withPrivateKeyFile(sshd->userKeyPath())
            .withOnConfiguration([algorithms](SshClientContext& context) {
                test_support::enableCbcCiphers(context);
                context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                test::restrictTo(context, algorithms);
            })
            .build();
    }

    static std::unique_ptr<test_support::TempDir> moduliDir;
    static std::unique_ptr<SshdPeer> sshd;
};

std::unique_ptr<test_support::TempDir> SshClientSshdTest::moduliDir;
std::unique_ptr<SshdPeer> SshClientSshdTest::sshd;

std::vector<Algorithms> cases() {
    std::vector<Algorithms> all;
    for (const auto& kex : KEX)
        all.push_back({kex, "", "", "", ""});
    for (const auto& hostKey : HOST_KEYS)
        all.push_back({"curve25519-sha256", "", "", hostKey, ""});
    for (const auto& cipher : CIPHERS)
        all.push_back({"curve25519-sha256", cipher, "", "", ""});
    for (const auto& mac : MACS)
        all.push_back({"curve25519-sha256", "aes128-ctr", mac, "", ""});
    all.push_back({"curve25519-sha256", "", "", "", "zlib@openssh.com"});
    return all;
}

std::string caseName(const ::testing::TestParamInfo<Algorithms>& info) {
    const auto& a = info.param;
    std::string name = a.kex + "_" + (a.hostKey.empty() ? "" : a.hostKey) + (a.cipher.empty() ? "" : "_" + a.cipher) +
                       (a.mac.empty() ? "" : "_" + a.mac) + (a.compression.empty() ? "" : "_" + a.compression);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

TEST_P(SshClientSshdTest, RunsACommandWithExactOutputAndStatus) {
    auto client = connect(GetParam());
    ASSERT_TRUE(client->isAuthenticated());
    EXPECT_NE(client->getRemoteIdentification().find("OpenSSH"), std::string::npos);

    auto result = test::runCommand(*client, test::marked(COMMAND));
    EXPECT_EQ(test::afterMark(result.out), "out\n");
    EXPECT_EQ(test::afterMark(result.err), "err\n");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.exitSignal);

    client->close();
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->isAuthenticated());
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SshClientSshdTest, ::testing::ValuesIn(cases()), caseName);

}  // namespace
}  // namespace client
