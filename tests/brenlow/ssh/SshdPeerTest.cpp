#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/publickey/SshPublicKeyFileFactory.h"
#include "support/SshdPeer.h"

// The sshd test peer itself: it listens where it says, logs at DEBUG3 into a file the test reads,
// lets the test user in with the generated key, reports its host keys as ssh-keygen sees them,
// and is gone once destroyed.
namespace {

using test_support::SshdPeer;

std::string sshCommand(const SshdPeer& sshd, const std::string& extra) {
    return "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
           " -o IdentitiesOnly=yes -i " +
           test_support::shellQuote(sshd.userKeyPath().string()) + " -p " + std::to_string(sshd.port()) + " " + extra +
           " " + sshd.userName() + "@127.0.0.1 true >" + test_support::shellQuote((sshd.dir() / "ssh.log").string()) +
           " 2>&1";
}

TEST(SshdPeerTest, LogsInTheTestUserAndCapturesItsDebugLog) {
    SshdPeer::Options options;
    options.config = {"Ciphers aes256-ctr", "MACs hmac-sha2-512"};
    SshdPeer sshd(options);
    ASSERT_TRUE(sshd.running());
    EXPECT_TRUE(test_support::acceptsConnections(sshd.port()));

    int status = test_support::runShell(sshCommand(sshd, ""));
    EXPECT_EQ(status, 0) << test_support::readTextFile(sshd.dir() / "ssh.log") << "\n" << sshd.log();
    EXPECT_TRUE(sshd.awaitLog("Accepted publickey for " + sshd.userName())) << sshd.log();
    EXPECT_NE(sshd.log().find("debug3:"), std::string::npos);
    // The extra lines are in force: a client that insists on another cipher is turned away.
    EXPECT_NE(test_support::runShell(sshCommand(sshd, "-o Ciphers=aes128-ctr")), 0);
    EXPECT_TRUE(sshd.awaitLog("no matching cipher found")) << sshd.log();
}

TEST(SshdPeerTest, ReportsItsHostKeysAsSshKeygenDoes) {
    SshdPeer::Options options;
    options.rsaHostKey = true;
    SshdPeer sshd(options);
    for (const char* type : {"ssh-ed25519", "ssh-rsa"}) {
        SCOPED_TRACE(type);
        auto blob = sshd.hostPublicKeyBlob(type);
        auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
        EXPECT_EQ(key->getEncodingAlgorithm(), type);
        EXPECT_EQ(key->getEncoded(), blob);
        EXPECT_EQ(key->getFingerprint(), sshd.hostKeyFingerprint(type));
        EXPECT_EQ(sshd.hostPublicKeyLine(type).rfind(std::string(type) + " ", 0), 0u);
    }
    EXPECT_THROW(sshd.hostKeyPath("ecdsa-sha2-nistp256"), platform::IllegalArgumentException);
}

// True while some process has `text` on its command line. Processes that end meanwhile are
// passed over.
// The command line of a process, empty when it is gone (also when it goes while it is read,
// which fails the read with "No such process").
std::string commandLineOf(const std::filesystem::path& process) {
    try {
        std::ifstream in(process / "cmdline", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

bool anyProcessMentions(const std::string& text) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (commandLineOf(entry.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(SshdPeerTest, StopsByProcessIdWhenDestroyed) {
    long pid = 0;
    std::filesystem::path dir;
    {
        SshdPeer sshd;
        pid = sshd.pid();
        dir = sshd.dir();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(anyProcessMentions((dir / "sshd_config").string())) << "the check below would see nothing";
    }
    EXPECT_EQ(commandLineOf("/proc/" + std::to_string(pid)).find("sshd"), std::string::npos);
    // Nothing is left that could still hold the listening socket: no process runs with the
    // server's configuration. Whether the port answers proves nothing, as a test running beside
    // this one may have been given the freed port already.
    EXPECT_FALSE(anyProcessMentions((dir / "sshd_config").string()));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
