// The probe tool against sshd: the command's streams and status come through unchanged, failures
// end in 255 with the reason on standard error, and host keys are trusted on first use and
// checked afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/ClientTestSupport.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client {
namespace {

using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;
using test_support::SshdPeer;
using test_support::writeTextFile;

struct ProbeRun {
    int status;
    std::string out;
    std::string err;
};

class SshProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        // Debug levels would copy sshd's own lines into the session's standard error.
        options.config = {"LogLevel VERBOSE"};
        sshd = std::make_unique<SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd.reset(); }

    // Runs the probe with the arguments (before "--") and the command, standard input from
    // `input` (a file) or nothing.
    ProbeRun probe(const std::string& arguments, const std::string& command, const std::string& input = "") {
        const auto out = dir.path() / "out.txt";
        const auto err = dir.path() / "err.txt";
        std::string line = std::string(TOLVANE_SSH_PROBE) + " --host 127.0.0.1 --port " + std::to_string(sshd->port()) +
                           " --user " + shellQuote(sshd->userName()) + " --known-hosts " +
                           shellQuote((dir.path() / "known_hosts").string()) + " " + arguments + " -- " +
                           shellQuote(command) + " <" + (input.empty() ? std::string("/dev/null") : shellQuote(input)) +
                           " >" + shellQuote(out.string()) + " 2>" + shellQuote(err.string());
        int rc = runShell(line);
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readTextFile(out), readTextFile(err)};
    }
    std::string identity() const { return "--identity " + shellQuote(sshd->userKeyPath().string()); }

    static inline std::unique_ptr<SshdPeer> sshd;
    test_support::TempDir dir{"ssh-probe"};
};

TEST_F(SshProbeTest, CopiesStreamsAndExitStatus) {
    writeTextFile(dir.path() / "input.txt", "line one\nline two\n");
    auto run =
        probe(identity(), test::marked("cat; printf 'to stderr' >&2; exit 7"), (dir.path() / "input.txt").string());
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(test::afterMark(run.out), "line one\nline two\n");
    EXPECT_EQ(test::afterMark(run.err), "to stderr");
}

TEST_F(SshProbeTest, AuthenticationFailureExitsWith255AndAMessage) {
    auto run = probe("--password wrong", "true");
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.err.find("Authentication failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("wrong"), std::string::npos) << "the password must not be echoed";
}

TEST_F(SshProbeTest, RecordsAnUnknownHostAndRefusesAChangedKey) {
    auto first = probe(identity(), "true");
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string recorded = readTextFile(dir.path() / "known_hosts");
    const std::string name = "[127.0.0.1]:" + std::to_string(sshd->port());
    EXPECT_NE(recorded.find(name + " ssh-ed25519 "), std::string::npos) << recorded;
    EXPECT_EQ(std::filesystem::status(dir.path() / "known_hosts").permissions() & std::filesystem::perms::group_all,
              std::filesystem::perms::none);

    EXPECT_EQ(probe(identity(), "true").status, 0);

    // Another key recorded for the name: the server's own is now a changed key.
    writeTextFile(dir.path() / "known_hosts",
                  name + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n");
    auto refused = probe(identity(), "true");
    EXPECT_EQ(refused.status, 255);
    EXPECT_NE(refused.err.find("The host key could not be verified."), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(name), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(sshd->hostKeyFingerprint()), std::string::npos) << refused.err;
    EXPECT_TRUE(sshd->awaitLog("Received disconnect")) << sshd->log();
}

}  // namespace
}  // namespace client
