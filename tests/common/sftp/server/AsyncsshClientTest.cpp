// Version negotiation and the attribute encodings of versions 3 to 6, as asyncssh's SFTP client
// sees our server: asyncssh's test server (tests/scripts/asyncssh_server.py) runs
// tests/tools/sftp-stdio-server as its sftp subsystem, and tests/scripts/asyncssh_sftp_client.py
// checks each result against the served tree on the local file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "platform/Environment.h"
#include "support/AsyncsshPeer.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

#ifndef TOLVANE_SFTP_STDIO_SERVER
#error "TOLVANE_SFTP_STDIO_SERVER must name the sftp-stdio-server program"
#endif

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using test_support::AsyncsshPeer;
using test_support::readTextFile;
using test_support::runShell;
using test_support::shellQuote;
using test_support::TempDir;

constexpr const char* REFERENCE = "/usr/lib/openssh/sftp-server";

// An asyncssh server whose sftp subsystem is our server over `root`, offering up to `maxVersion`,
// or with `reference` OpenSSH's sftp-server (version 3 only) started in `root`.
struct ServedTree {
    explicit ServedTree(int maxVersion, bool reference = false) {
        AsyncsshPeer::Options options;
        options.hostKeys = {"ssh-ed25519"};
        options.sftpCommand = reference ? std::string(REFERENCE) + " -d " + root.string()
                                        : std::string(TOLVANE_SFTP_STDIO_SERVER) + " --root " + root.string() +
                                              " --max-version " + std::to_string(maxVersion);
        peer = std::make_unique<AsyncsshPeer>(options);
    }

    TempDir dir{"sftp-asyncssh"};
    fs::path root = fs::canonical(dir.path());
    std::unique_ptr<AsyncsshPeer> peer;
};

struct ClientRun {
    int status = -1;
    std::string output;
};

// The client script at `version`, expecting the session to settle on `expected`; its fixture
// goes to ROOT/`work`.
ClientRun runClient(const ServedTree& tree, int version, int expected, const std::string& work) {
    const auto script = fs::path(TOLVANE_TEST_SCRIPTS) / "asyncssh_sftp_client.py";
    const auto out = tree.peer->dir() / ("client-" + work + ".txt");
    const auto status = tree.peer->dir() / ("client-" + work + ".status");
    runShell(std::string(AsyncsshPeer::PYTHON) + " " + shellQuote(script.string()) + " --port " +
             std::to_string(tree.peer->port()) + " --user " + tree.peer->userName() + " --key " +
             shellQuote(tree.peer->userKeyPath().string()) + " --version " + std::to_string(version) +
             " --expect-version " + std::to_string(expected) + " --root " + shellQuote(tree.root.string()) +
             " --work " + work + " </dev/null >" + shellQuote(out.string()) + " 2>&1; echo $? >" +
             shellQuote(status.string()));
    ClientRun run;
    run.output = readTextFile(out);
    try {
        run.status = std::stoi(readTextFile(status));
    } catch (const std::exception&) {
        run.status = -1;
    }
    return run;
}

// One test failure per failed check, so the report names each.
void expectAllPassed(const ClientRun& run, int version, const AsyncsshPeer& peer) {
    std::istringstream lines(run.output);
    int passed = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("FAIL ", 0) == 0) ADD_FAILURE() << line;
        if (line.rfind("PASS ", 0) == 0) ++passed;
    }
    EXPECT_EQ(run.status, 0) << run.output << "\nserver log:\n" << peer.log();
    EXPECT_NE(run.output.find("version=" + std::to_string(version)), std::string::npos) << run.output;
    EXPECT_GT(passed, 50) << run.output;  // the whole scenario ran, not only its start
}

class AsyncsshClientTest : public ::testing::TestWithParam<int> {
protected:
    static void TearDownTestSuite() { tree_.reset(); }
    void SetUp() override {
        REQUIRE_ASYNCSSH_PEER();
        if (!tree_) tree_ = std::make_unique<ServedTree>(6);
    }

    static std::unique_ptr<ServedTree> tree_;
};

std::unique_ptr<ServedTree> AsyncsshClientTest::tree_;

TEST_P(AsyncsshClientTest, EveryOperationAgreesWithTheFileSystem) {
    const int version = GetParam();
    const auto run = runClient(*tree_, version, version, "v" + std::to_string(version));
    expectAllPassed(run, version, *tree_->peer);
}

INSTANTIATE_TEST_SUITE_P(Versions, AsyncsshClientTest, ::testing::Values(3, 4, 5, 6),
                         [](const ::testing::TestParamInfo<int>& info) { return "V" + std::to_string(info.param); });

// The bridge and the checks themselves, against a server known to pass them: a failure here is
// the tooling's, not our server's.
TEST(AsyncsshBridgeTest, ReferenceServerPassesEveryCheckAtVersion3) {
    REQUIRE_ASYNCSSH_PEER();
    if (!fs::exists(REFERENCE)) {
        auto ci = platform::getEnv("CI");
        if (ci && !ci->empty()) FAIL() << REFERENCE << " is not installed (CI is set)";
        GTEST_SKIP() << REFERENCE << " is not installed";
    }
    ServedTree tree(3, true);
    const auto run = runClient(tree, 3, 3, "reference");
    expectAllPassed(run, 3, *tree.peer);
}

TEST(AsyncsshClientCeilingTest, ServerCeilingBelowTheClientsVersionWins) {
    REQUIRE_ASYNCSSH_PEER();
    ServedTree tree(4);
    const auto run = runClient(tree, 6, 4, "ceiling");
    expectAllPassed(run, 4, *tree.peer);
}

}  // namespace
}  // namespace common::sftp::server::test
