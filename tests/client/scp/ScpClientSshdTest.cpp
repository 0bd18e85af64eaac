// The SCP client against OpenSSH's sshd and its scp: files and trees both ways with their
// contents and modes, a remote path that would run a second command if it were not quoted, and
// a hostile or broken remote scp (a script sshd runs in its place) whose records are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/scp/LocalAccessJudge.h"
#include "client/scp/ScpClient.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/LocalDescriptor.h"
#include "support/FileTrees.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client::scp {
namespace {

namespace fs = std::filesystem;
using common::ssh::SshException;
using test_support::SshdPeer;

std::string readBytes(const fs::path& path) {
    return test_support::readTextFile(path);
}

void setMode(const fs::path& path, unsigned mode) {
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

using test_support::expectSameTree;
using test_support::writeRandom;

std::unique_ptr<SshClient> connectTo(const SshdPeer& sshd) {
    return SshClient::SshClientBuilder::create()
        .withTarget("127.0.0.1", sshd.port())
        .withUsername(sshd.userName())
        .withPrivateKeyFile(sshd.userKeyPath())
        .withOnConfiguration([](SshClientContext& context) {
            context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
        })
        .build();
}

class ScpClientSshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sshd = std::make_unique<SshdPeer>(SshdPeer::Options{{"LogLevel VERBOSE"}}); }
    static void TearDownTestSuite() { sshd.reset(); }

    void SetUp() override {
        client = connectTo(*sshd);
        // A small tree of every kind the protocol carries: large and empty files, several modes,
        // a nested and an empty directory.
        src = tmp.path() / "src";
        fs::create_directories(src / "sub" / "deeper");
        fs::create_directories(src / "empty");
        writeRandom(src / "large.bin", 3 * 1024 * 1024 + 17, 1);
        writeRandom(src / "sub" / "small.txt", 100, 2);
        writeRandom(src / "sub" / "deeper" / "run.sh", 40000, 3);
        test_support::writeTextFile(src / "zero", "");
        setMode(src / "large.bin", 0600);
        setMode(src / "sub" / "deeper" / "run.sh", 0755);
        setMode(src / "sub" / "small.txt", 0640);
        setMode(src / "zero", 0644);
        setMode(src / "sub", 0750);
        setMode(src / "empty", 0700);
    }

    static inline std::unique_ptr<SshdPeer> sshd;
    test_support::TempDir tmp;
    std::unique_ptr<SshClient> client;
    fs::path src;
};

TEST_F(ScpClientSshdTest, FilesTravelBothWaysWithContentAndMode) {
    ScpClient scp(*client);
    const auto up = tmp.path() / "up";
    fs::create_directory(up);
    scp.putFile((src / "large.bin").string(), up.string(), false);
    expectSameTree(src / "large.bin", up / "large.bin");
    scp.putFile((src / "zero").string(), up.string(), false);
    expectSameTree(src / "zero", up / "zero");

    // To a new local name, into an existing directory, and over an existing file.
    scp.get((tmp.path() / "copy.bin").string(), (src / "large.bin").string(), false);
    expectSameTree(src / "large.bin", tmp.path() / "copy.bin");
    const auto into = tmp.path() / "into";
    fs::create_directory(into);
    scp.get(into.string(), (src / "sub" / "deeper" / "run.sh").string(), false);
    expectSameTree(src / "sub" / "deeper" / "run.sh", into / "run.sh");
    test_support::writeTextFile(tmp.path() / "old", std::string(200000, 'x'));
    scp.get((tmp.path() / "old").string(), (src / "sub" / "small.txt").string(), false);
    EXPECT_EQ(readBytes(tmp.path() / "old"), readBytes(src / "sub" / "small.txt"));
}

// Each download has its own channel, which reuses the id of the one before: a status or close of
// the last transfer arriving around the next open must never end the shared connection.
TEST_F(ScpClientSshdTest, ManyDownloadsInARowKeepTheirConnection) {
    ScpClient scp(*client);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto copy = tmp.path() / ("copy-" + std::to_string(i));
        scp.get(copy.string(), (src / (i % 2 == 0 ? "sub/small.txt" : "sub/deeper/run.sh")).string(), false);
        expectSameTree(src / (i % 2 == 0 ? "sub/small.txt" : "sub/deeper/run.sh"), copy);
        ASSERT_TRUE(client->isConnected());
    }
}

TEST_F(ScpClientSshdTest, TreesTravelBothWaysRecursively) {
    ScpClient scp(*client);
    const auto up = tmp.path() / "up";
    fs::create_directory(up);
    scp.putFile(src.string(), up.string(), true);
    expectSameTree(src, up / "src");

    // A destination that does not exist becomes the tree's root, parents included.
    const auto down = tmp.path() / "missing" / "down";
    scp.get(down.string(), src.string(), true);
    expectSameTree(src, down);
}

TEST_F(ScpClientSshdTest, LocalMisuseFailsBeforeAnyChannel) {
    ScpClient scp(*client);
    struct Case {
        std::function<void()> call;
        std::string message;
    };
    const std::string missing = (tmp.path() / "nothing").string();
    const std::vector<Case> cases{
        {[&] { scp.putFile(missing, ".", false); }, missing + " does not exist"},
        {[&] { scp.putFile(src.string(), ".", false); }, src.string() + " is a directory, use recursive mode"},
        {[&] { scp.putFile("/dev/null", ".", false); }, "/dev/null is not a regular file or directory"},
        {[&] { scp.get("/dev/null", (src / "zero").string(), false); }, "/dev/null is not a regular file or directory"},
        {[&] { scp.get("", (src / "zero").string(), false); }, "A local path is required"},
        {[&] { scp.put((src / "*.none").string(), ".", false); },
         (src / "*.none").string() + "No file matches/File does not exist"},
        {[&] { scp.get(missing, "bad\npath", false); }, "The remote path contains control characters"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no failure for: " << c.message;
        } catch (const SshException& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
        }
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ScpClientSshdTest, PatternUploadSendsEveryMatch) {
    ScpClient scp(*client);
    const auto up = tmp.path() / "up";
    fs::create_directory(up);
    test_support::writeTextFile(src / "notes.txt", "n");
    scp.put((src / "{large.bin,z*,*.txt}").string(), up.string(), false);
    EXPECT_TRUE(fs::exists(up / "large.bin"));
    EXPECT_TRUE(fs::exists(up / "zero"));
    EXPECT_TRUE(fs::exists(up / "notes.txt"));
    EXPECT_FALSE(fs::exists(up / "sub"));
}

TEST_F(ScpClientSshdTest, RemoteFailureCarriesTheRemoteWords) {
    ScpClient scp(*client);
    const auto missing = (tmp.path() / "no-such-file").string();
    try {
        scp.get((tmp.path() / "out").string(), missing, false);
        FAIL() << "a missing remote file was downloaded";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), "SCP returned an unexpected error: scp: " + missing +
                                             ": No such file or directory (remote exit status 1)");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "out"));
    // An upload into a directory that is not there: the sink refuses at once.
    try {
        scp.putFile((src / "zero").string(), missing, false);
        FAIL() << "an upload to a missing directory succeeded";
    } catch (const SshException& e) {
        const std::string expected = "localfile=" + (src / "zero").string() + " remotefile=" + missing + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

TEST_F(ScpClientSshdTest, ShellWordsInTheRemotePathRunNothing) {
    // Unquoted, each of these would run a command that leaves a marker in the remote shell's
    // working directory.
    const std::string home = test::afterMark(test::runCommand(*client, test::marked("pwd")).out);
    const fs::path remoteHome = home.substr(0, home.find('\n'));
    const std::string weird = "it's a \"file\"; touch scp-marker-1 $(touch scp-marker-2) `touch scp-marker-3` & ";
    const auto dir = tmp.path() / weird;
    fs::create_directory(dir);
    test_support::writeTextFile(dir / weird, "named by a hostile path");

    ScpClient scp(*client);
    scp.get((tmp.path() / "fetched").string(), (dir / weird).string(), false);
    EXPECT_EQ(readBytes(tmp.path() / "fetched"), "named by a hostile path");
    scp.putFile((src / "zero").string(), dir.string(), false);
    EXPECT_TRUE(fs::exists(dir / "zero"));
    for (const char* marker : {"scp-marker-1", "scp-marker-2", "scp-marker-3"}) {
        EXPECT_FALSE(fs::exists(remoteHome / marker)) << marker;
        EXPECT_FALSE(fs::exists(tmp.path() / marker)) << marker;
    }
}

// A judge that swaps a local entry when the transfer reaches it, as another account writing to
// the same directory could, and refuses one file by identity.
class SwappingJudge : public LocalAccessJudge {
public:
    SwappingJudge(std::string entry, std::function<void()> swap, fs::path forbidden)
        : entry_(std::move(entry)),
          swap_(std::move(swap)),
          forbidden_(*platform::LocalDescriptor::identityOf(forbidden, true)) {}
    void beforeOpening(const std::string& path) override {
        if (fs::path(path).filename() == entry_) swap_();
    }
    void judgeOpened(const platform::LocalDescriptor& entry, const std::string& path, bool) override {
        if (entry.identity() == forbidden_) throw platform::IllegalArgumentException(path + " is forbidden");
    }
    void judgeEntry(const platform::LocalDescriptor&, const std::string&, const std::string&) override {}

private:
    std::string entry_;
    std::function<void()> swap_;
    platform::FileIdentity forbidden_;
};

// A tree's entries are opened when the transfer reaches them, through their parent's descriptor:
// a link put in place of a directory mid-download is refused by name and nothing is written
// where it leads; a file swapped for a link mid-upload is judged as what the link reaches.
TEST_F(ScpClientSshdTest, EntriesSwappedForLinksMidTransferAreJudgedWhenOpened) {
    const auto elsewhere = tmp.path() / "elsewhere";
    fs::create_directory(elsewhere);
    test_support::writeTextFile(elsewhere / "defaults.json", "kept");
    fs::create_directories(src / "zlink");
    test_support::writeTextFile(src / "zlink" / "defaults.json", "planted");
    const auto down = tmp.path() / "down";
    {
        ScpClient scp(*client);
        scp.setLocalAccessJudge(std::make_shared<SwappingJudge>(
            "zlink", [&] { fs::create_directory_symlink(elsewhere, down / "zlink"); }, elsewhere / "defaults.json"));
        try {
            scp.get(down.string(), src.string(), true);
            ADD_FAILURE() << "the download wrote through a link";
        } catch (const SshException& e) {
            EXPECT_NE(std::string(e.what()).find(down.string() + "/zlink is a symbolic link"), std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(readBytes(elsewhere / "defaults.json"), "kept");
    EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "defaults.json");

    const auto secret = tmp.path() / "secret";
    test_support::writeTextFile(secret, "never sent");
    const auto up = tmp.path() / "up";
    fs::create_directory(up);
    ScpClient scp(*client);
    scp.setLocalAccessJudge(std::make_shared<SwappingJudge>(
        "small.txt",
        [&] {
            fs::remove(src / "sub" / "small.txt");
            fs::create_symlink(secret, src / "sub" / "small.txt");
        },
        secret));
    try {
        scp.putFile(src.string(), up.string(), true);
        ADD_FAILURE() << "the upload read through a link";
    } catch (const SshException& e) {
        EXPECT_NE(std::string(e.what()).find("small.txt is forbidden"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(up / "src" / "sub" / "small.txt"));
}

// ---- A remote scp that misbehaves: the script answers the scenario named by the remote path.

struct HostileCase {
    const char* scenario;
    bool recursive;
    std::string message;  // empty: the download succeeds
};
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.scenario;
}

class ScpHostilePeerTest : public ::testing::TestWithParam<HostileCase> {
protected:
    static void SetUpTestSuite() {
        sshd = std::make_unique<SshdPeer>(
            SshdPeer::Options{{"LogLevel VERBOSE",
                               std::string("ForceCommand /usr/bin/python3 ") + TOLVANE_TEST_SCRIPTS + "/fake_scp.py"}});
    }
    static void TearDownTestSuite() { sshd.reset(); }
    static inline std::unique_ptr<SshdPeer> sshd;
};

TEST_P(ScpHostilePeerTest, DownloadTakesOnlyWhatWasAsked) {
    const auto& c = GetParam();
    test_support::TempDir tmp;
    const auto dest = tmp.path() / "dest";
    fs::create_directory(dest);
    auto client = connectTo(*sshd);
    ScpClient scp(*client);
    if (c.message.empty()) {
        scp.get(dest.string(), c.scenario, c.recursive);
        EXPECT_EQ(readBytes(dest / c.scenario), "with times");
        return;
    }
    try {
        scp.get(dest.string(), c.scenario, c.recursive);
        ADD_FAILURE() << "the download succeeded";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
        EXPECT_EQ(e.getReason(), SshException::CHANNEL_FAILURE);
    }
    // Nothing lands beside the destination, nor under a name that was not asked for; a file cut
    // short leaves nothing under its name, and no partial file stays behind.
    EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
    EXPECT_FALSE(fs::exists(dest / "other"));
    EXPECT_FALSE(fs::exists(dest / "escaped"));
    if (std::string_view(c.scenario) == "short") {
        EXPECT_FALSE(fs::exists(dest / "short"));
    }
    for (const auto& entry : fs::directory_iterator(dest)) {
        EXPECT_NE(entry.path().extension(), ".part") << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ScpHostilePeerTest,
    ::testing::Values(
        HostileCase{"none", false, "The remote scp ended without sending none"},
        HostileCase{"stderr", false,
                    "The remote scp ended without sending stderr (remote exit status 3: remote trouble)"},
        HostileCase{"partial", false, "Unexpected EOF"}, HostileCase{"short", false, "SCP received an unexpected EOF"},
        HostileCase{"slash", false, "SCP received an invalid file name: ../escaped (remote exit status 1)"},
        HostileCase{"dotdot", true, "SCP received an invalid file name: .. (remote exit status 1)"},
        HostileCase{"extra", false, "SCP received more than the requested extra (remote exit status 1)"},
        HostileCase{"wrongname", false, "SCP received other where wrongname was requested (remote exit status 1)"},
        HostileCase{"warning", false, "SCP returned an unexpected error: scp: just a warning"},
        HostileCase{"fatal", false, "scp: fatal trouble"},
        HostileCase{"unclosed", true, "The remote scp ended inside the directory unclosed"},
        HostileCase{"zero-first", false, "SCP unexpected cmd: ?C0644 1 zero-first (remote exit status 1)"},
        HostileCase{"onespace", false, "Syntax error in cmd (remote exit status 1)"}, HostileCase{"times", false, ""}),
    [](const auto& info) {
        std::string name = info.param.scenario;
        std::erase(name, '-');
        return name;
    });

}  // namespace
}  // namespace client::scp
