// The SCP tools against OpenSSH's server-side scp, and against a second sshd whose forced command
// plays an scp that stops half-way. The suite runs with HOME in a directory of its own, so
// relative local paths and the program's state directories lie where the test can see them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpClient.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/Refusal.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Properties.h"
#include "support/FileTrees.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using client::SshClient;
using test_support::SshdPeer;

// Answers the first content item, where the tools put their message. A result without content
// makes at(0) throw, so such a test fails instead of comparing an empty string.
std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

// With position 0, rfind can match only at the very start, so a prefix that turns up later in the
// message does not count, and the rest of a long message is not searched.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Sets the mode after the content is written and replaces all permission bits, so the umask has no
// say in the result. The mode is given in octal, as in 0640.
void writeRandom(const fs::path& path, std::size_t size, unsigned seed, unsigned mode) {
    test_support::writeRandom(path, size, seed);
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

using test_support::expectSameTree;

// Sums the entries of every kind in the snapshot, so a handle of any kind that a tool registered
// by the way shows up in the total, not just SSH ones.
std::size_t entryCount(const Json& snapshot) {
    std::size_t count = 0;
    for (const auto& [kind, entries] : snapshot.items())
        count += entries.size();
    return count;
}

// Plays the remote scp: a download announces 100 bytes and sends 10; an upload takes the file
// record, then ends after 10 bytes of its content.
constexpr const char* HALF_WAY_SCP = R"(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  "scp -f "*)
    dd bs=1 count=1 >/dev/null 2>&1
    printf 'C0644 100 short.bin\n'
    dd bs=1 count=1 >/dev/null 2>&1
    printf '0123456789'
    exit 0 ;;
  "scp -d -t "*)
    printf '\000'
    read record
    printf '\000'
    dd bs=1 count=10 >/dev/null 2>&1
    exit 1 ;;
esac
exit 2
)";

// The static members live as long as the suite: the home directory, both servers and the script
// directory. GoogleTest builds a new fixture object for each test, so the registry, the connection
// and the two temporary directories start afresh every time.
class ScpToolsTest : public ::testing::Test {
protected:
    // The order matters: HOME is saved before it is overwritten, the home directory exists before
    // anything points to it, and the script is in place before the server that names it starts.
    static void SetUpTestSuite() {
        savedHome = platform::getEnv("HOME");
        home = std::make_unique<test_support::TempDir>("scp-tools-home");
        // The program's state is found through HOME, local files through the home property.
        ::setenv("HOME", fs::canonical(home->path()).c_str(), 1);
        // The canonical path goes into both settings, so that a temporary directory reached
        // through a symbolic link has one spelling in HOME, in this property and in homeDir.
        homeProperty =
            std::make_unique<platform::ScopedSystemProperty>("user.home", fs::canonical(home->path()).string());
        sshd = std::make_unique<SshdPeer>(
            SshdPeer::Options{{"LogLevel VERBOSE", "Subsystem sftp /usr/lib/openssh/sftp-server"}});
        scripts = std::make_unique<test_support::TempDir>("scp-tools-scripts");
        const fs::path script = scripts->path() / "half-way-scp.sh";
        test_support::writeTextFile(script, HALF_WAY_SCP);
        // The forced command is executed by path, so the script needs its execute bits before the
        // first connection.
        fs::permissions(script, static_cast<fs::perms>(0755), fs::perm_options::replace);
        // ForceCommand makes sshd run the script whatever the client asks for. The client's own
        // command line reaches it in SSH_ORIGINAL_COMMAND, which the script uses to tell a
        // download from an upload.
        halfWay =
            std::make_unique<SshdPeer>(SshdPeer::Options{{"LogLevel VERBOSE", "ForceCommand " + script.string()}});
    }
    // Undone roughly in reverse: the half-way server goes before the directory holding its script,
    // and the home directory is removed last, once HOME no longer points to it.
    static void TearDownTestSuite() {
        halfWay.reset();
        sshd.reset();
        scripts.reset();
        homeProperty.reset();
        // An empty optional means HOME was not set when the suite began. It is then unset again,
        // since an empty value would be a different state from no value.
        if (savedHome)
            ::setenv("HOME", savedHome->c_str(), 1);
        else
            ::unsetenv("HOME");
        home.reset();
    }

    // Each test opens its own connection to the ordinary server, so a test that disconnects its
    // client leaves the next one unaffected. The half-way server is connected to only by the test
    // that needs it.
    void SetUp() override {
        homeDir = fs::canonical(home->path());
        sshId = registry.registerSsh(connect(*sshd));
        // The server runs on this machine, so the "remote" directory is an ordinary local one, and
        // the tests check what arrived there with plain file system calls.
        remote = fs::canonical(remoteDir.path());
        local = fs::canonical(localDir.path());
    }
    void TearDown() override {
        // The home directory is the suite's: leave it empty for the next test.
        for (const auto& entry : fs::directory_iterator(homeDir))
            fs::remove_all(entry.path());
    }

    // Takes the peer as a parameter so that the same set-up serves both the ordinary and the
    // half-way server.
    static std::shared_ptr<SshClient> connect(const SshdPeer& peer) {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", peer.port())
            .withUsername(peer.userName())
            .withPrivateKeyFile(peer.userKeyPath())
            .withOnConfiguration([](client::SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            })
            .build();
    }
    // Runs the handler directly, with no MCP transport between. An exception from the handler
    // therefore reaches the test as it is, which the bad-input test relies on to tell a thrown
    // refusal from an error result.
    CallToolResult call(const std::string& tool, const Json& arguments) {
        return McpToolset::handlers().at(tool)(arguments, registry);
    }
    // Without an id the copy goes over the test's own connection. The half-way test passes the
    // handle of its second connection instead.
    CallToolResult copyTo(const std::string& localPath, const std::string& remotePath, bool recursive = false,
                          const std::optional<std::string>& id = std::nullopt) {
        // The recursive argument is sent even when it is false. To test a call that leaves it out,
        // use call() directly, as the first test does for its download.
        return call("scp_copy_to", {{"sshHandle", id.value_or(sshId)},
                                    {"localPath", localPath},
                                    {"remotePath", remotePath},
                                    {"recursive", recursive}});
    }
    // The counterpart of copyTo, with the remote path first, in the order source, then
    // destination.
    CallToolResult copyFrom(const std::string& remotePath, const std::string& localPath, bool recursive = false,
                            const std::optional<std::string>& id = std::nullopt) {
        return call("scp_copy_from", {{"sshHandle", id.value_or(sshId)},
                                      {"remotePath", remotePath},
                                      {"localPath", localPath},
                                      {"recursive", recursive}});
    }
    // A small tree of several modes, with an empty file and an empty directory.
    fs::path makeTree(const fs::path& parent) {
        const fs::path tree = parent / "tree";
        fs::create_directories(tree / "sub" / "deeper");
        fs::create_directories(tree / "empty");
        // 2 MiB and 3 bytes, 2097155 in all: an odd size, so the content does not divide evenly
        // into blocks of a power of two and the last piece is a short one.
        writeRandom(tree / "large.bin", 2 * 1024 * 1024 + 3, 1, 0600);
        writeRandom(tree / "sub" / "small.txt", 100, 2, 0640);
        writeRandom(tree / "sub" / "deeper" / "run.sh", 40000, 3, 0755);
        // An empty file has a record and a mode but no content, a case of its own for the copy in
        // both directions.
        writeRandom(tree / "zero", 0, 4, 0644);
        // The directories get their modes after their contents exist. 0750 and 0700 differ from
        // each other and from the files' modes, so a copy that gave all directories one default
        // mode would not match.
        fs::permissions(tree / "sub", static_cast<fs::perms>(0750), fs::perm_options::replace);
        fs::permissions(tree / "empty", static_cast<fs::perms>(0700), fs::perm_options::replace);
        // Callers get the path of "tree" itself, not its parent. Its last component is the name
        // under which an upload into an existing directory appears there.
        return tree;
    }

    // Holds nothing when HOME was not set, which TearDownTestSuite tells apart from a set but
    // empty value.
    static inline std::optional<std::string> savedHome;
    static inline std::unique_ptr<platform::ScopedSystemProperty> homeProperty;
    static inline std::unique_ptr<test_support::TempDir> home;
    static inline std::unique_ptr<test_support::TempDir> scripts;
    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<SshdPeer> halfWay;
    // Owned by the fixture object, so the handles of one test are gone in the next, and counts
    // such as "exactly one entry" hold whatever order the tests run in.
    support::HandleRegistry registry;
    fs::path homeDir;
    std::string sshId;
    test_support::TempDir remoteDir{"scp-tools-remote"};
    test_support::TempDir localDir{"scp-tools-local"};
    // The canonical forms of the two temporary directories, filled in by SetUp. Tests build their
    // paths from these and not from the TempDir objects.
    fs::path remote;
    fs::path local;
};

// One file goes up from a relative path, comes down under another name, and comes down once more
// to a relative path.
TEST_F(ScpToolsTest, CopiesAFileFromTheHomeDirectoryAndBack) {
    // Written to the suite's home but named only "notes.txt" in the call, so the upload succeeds
    // only if a relative local path is resolved against the home directory.
    writeRandom(homeDir / "notes.txt", 5000, 7, 0640);
    CallToolResult up = copyTo("notes.txt", remote.string());
    ASSERT_FALSE(up.isError) << text(up);
    // Comparing the dumped text checks the values and the order of the keys. The local path comes
    // back as it was sent, "notes.txt", and not as the absolute path it was resolved to.
    EXPECT_EQ(up.structuredContent->dump(),
              Json({{"direction", "upload"}, {"localPath", "notes.txt"}, {"remotePath", remote.string()}}).dump());
    expectSameTree(homeDir / "notes.txt", remote / "notes.txt");

    // Leaves out the recursive argument, so this download also covers its default.
    CallToolResult down = call("scp_copy_from", {{"sshHandle", sshId},
                                                 {"remotePath", (remote / "notes.txt").string()},
                                                 {"localPath", (local / "copy.txt").string()}});
    ASSERT_FALSE(down.isError) << text(down);
    EXPECT_EQ(down.structuredContent->dump(), Json({{"direction", "download"},
                                                    {"localPath", (local / "copy.txt").string()},
                                                    {"remotePath", (remote / "notes.txt").string()}})
                                                  .dump());
    expectSameTree(homeDir / "notes.txt", local / "copy.txt");

    // The SSH client stays registered and usable, and no handle was added.
    EXPECT_EQ(entryCount(registry.snapshot()), 1u);
    // A third copy over the same handle shows that the earlier two left the connection open. The
    // relative target must land in the home directory, where the next line looks for it.
    EXPECT_FALSE(copyFrom((remote / "notes.txt").string(), "fetched.txt").isError);
    expectSameTree(homeDir / "notes.txt", homeDir / "fetched.txt");
}

// The same tree is tried without recursion, sent with it, and fetched back, so the last comparison
// covers modes that have travelled both ways.
TEST_F(ScpToolsTest, TreesNeedRecursionAndKeepTheirModes) {
    const fs::path tree = makeTree(local);
    CallToolResult flat = copyTo(tree.string(), remote.string());
    EXPECT_TRUE(flat.isError);
    EXPECT_TRUE(startsWith(text(flat), "scp_copy_to failed: ")) << text(flat);
    EXPECT_TRUE(text(flat).ends_with(" is a directory, use recursive mode")) << text(flat);
    // The refusal must come before the remote side creates anything, not after an empty directory
    // has been made.
    EXPECT_FALSE(fs::exists(remote / "tree"));

    CallToolResult up = copyTo(tree.string(), remote.string(), true);
    ASSERT_FALSE(up.isError) << text(up);
    expectSameTree(tree, remote / "tree");

    // The target "back" does not exist yet, so the tree takes that name. Into an existing
    // directory it would go one level down, as the download into "dl" in the state test expects.
    CallToolResult down = copyFrom((remote / "tree").string(), (local / "back").string(), true);
    ASSERT_FALSE(down.isError) << text(down);
    expectSameTree(tree, local / "back");
    // A remote directory without recursion is the remote scp's refusal.
    CallToolResult notRecursive = copyFrom((remote / "tree").string(), (local / "again").string());
    // Only the beginning is compared, because the rest of the message depends on what the server's
    // scp says.
    EXPECT_TRUE(startsWith(text(notRecursive), "scp_copy_from failed: ")) << text(notRecursive);
}

// No shell stands between the test and the tool, so the tool has to expand the pattern itself.
TEST_F(ScpToolsTest, PatternsSendEveryMatchOrFail) {
    writeRandom(local / "a.log", 10, 1, 0644);
    writeRandom(local / "b.log", 20, 2, 0600);
    writeRandom(local / "c.txt", 30, 3, 0644);
    // "*.log" matches a.log and b.log. Their different modes, 0644 and 0600, show that each file
    // keeps its own, and c.txt has to stay behind.
    ASSERT_FALSE(copyTo((local / "*.log").string(), remote.string()).isError);
    expectSameTree(local / "a.log", remote / "a.log");
    expectSameTree(local / "b.log", remote / "b.log");
    EXPECT_FALSE(fs::exists(remote / "c.txt"));

    CallToolResult none = copyTo((local / "*.zip").string(), remote.string());
    EXPECT_TRUE(none.isError);
    EXPECT_TRUE(startsWith(text(none), "scp_copy_to failed: ")) << text(none);
    EXPECT_TRUE(text(none).ends_with("No file matches/File does not exist")) << text(none);
    // Here the parent directory itself is missing, which must fail like a pattern without matches
    // and not count as nothing to do.
    CallToolResult missingDirectory = copyTo((local / "nowhere" / "x").string(), remote.string());
    EXPECT_TRUE(startsWith(text(missingDirectory), "scp_copy_to failed: ")) << text(missingDirectory);
}

// Sets up every route into the two state directories, runs all the refused copies, and then checks
// both that each was refused and that no file on either side has changed.
TEST_F(ScpToolsTest, TheProgramsStateIsRefusedBeforeAnythingMoves) {
    fs::create_directories(homeDir / ".tolvane");
    fs::create_directories(homeDir / ".fernwick-mcp" / "srv");
    test_support::writeTextFile(homeDir / ".tolvane" / "known_hosts", "state");
    test_support::writeTextFile(homeDir / ".fernwick-mcp" / "srv" / "dpop-key.enc", "secret");
    // A link outside the home directory with a name that gives nothing away. Only by resolving it
    // can the check see that "innocent/srv/dpop-key.enc" is a state file.
    fs::create_directory_symlink(homeDir / ".fernwick-mcp", local / "innocent");
    const fs::path linked = local / "linked";
    fs::create_directories(linked);
    test_support::writeTextFile(linked / "plain.txt", "plain");
    // The named tree is harmless by its own path, and the state lies one link below it, so a
    // recursive upload has to be examined through its links before it starts.
    fs::create_directory_symlink(homeDir / ".tolvane", linked / "inside");
    // Links that loop are walked once.
    fs::create_directory_symlink(linked, linked / "loopA");
    // Two links back to the same directory, where one would already make a cycle. A walk without a
    // record of visited directories would branch at every level.
    fs::create_directory_symlink(linked, linked / "loopB");
    // A tree received into an existing directory goes where that directory's links lead.
    fs::create_directories(remote / "tree" / "inside");
    // Received into "dl", this file would go to dl/tree/inside/known_hosts, and through the local
    // link made below that is the known_hosts of the state directory.
    test_support::writeTextFile(remote / "tree" / "inside" / "known_hosts", "remote");
    fs::create_directories(local / "dl" / "tree");
    fs::create_directory_symlink(homeDir / ".tolvane", local / "dl" / "tree" / "inside");
    // A remote file whose own name is the danger: the call names only the home directory, but the
    // file would land on ".tolvane" inside it.
    test_support::writeTextFile(remote / ".tolvane", "remote");
    test_support::writeTextFile(remote / "known_hosts", "remote");

    // A braced list is evaluated from first to last, so all the copies have run before the first
    // check, and the checks after the loop judge their combined effect.
    const std::vector<std::pair<std::string, CallToolResult>> refused = {
        {"upload by absolute path", copyTo((homeDir / ".tolvane" / "known_hosts").string(), remote.string())},
        {"upload by relative path", copyTo(".fernwick-mcp/srv/dpop-key.enc", remote.string())},
        {"upload of the state directory", copyTo(".tolvane", remote.string(), true)},
        {"upload by a pattern that matches it", copyTo((homeDir / ".tol*").string(), remote.string(), true)},
        {"upload through a link", copyTo((local / "innocent" / "srv" / "dpop-key.enc").string(), remote.string())},
        {"recursive upload of the home directory", copyTo(homeDir.string(), remote.string(), true)},
        {"recursive upload of a tree with a link into it", copyTo(linked.string(), remote.string(), true)},
        {"download into it", copyFrom((remote / "known_hosts").string(), ".tolvane/known_hosts")},
        {"download into its directory", copyFrom((remote / "known_hosts").string(), (homeDir / ".tolvane").string())},
        {"download of a name that lands on it", copyFrom((remote / ".tolvane").string(), homeDir.string(), true)},
        {"download through a link", copyFrom((remote / "known_hosts").string(), (local / "innocent" / "x").string())},
        {"recursive download over a link into it", copyFrom((remote / "tree").string(), (local / "dl").string(), true)},
    };
    for (const auto& [what, result] : refused) {
        EXPECT_TRUE(result.isError) << what;
        // All cases share one message up to the bracket. What stands inside it may differ from
        // case to case and is not compared.
        EXPECT_TRUE(startsWith(text(result), "localPath names the program's own state ("))
            << what << ": " << text(result);
    }
    // The three entries are those made above: "tree", ".tolvane" and "known_hosts". One more would
    // mean that part of a refused upload got through before the refusal.
    EXPECT_EQ(std::distance(fs::directory_iterator(remote), fs::directory_iterator()), 3);
    // The remote files contain "remote", so a download that overwrote this one would show in its
    // content.
    EXPECT_EQ(test_support::readTextFile(homeDir / ".tolvane" / "known_hosts"), "state");
    EXPECT_FALSE(fs::exists(local / "innocent" / "x"));

    // Beside the state, and without recursion into it, copies go on as usual.
    EXPECT_FALSE(copyTo((linked / "plain.txt").string(), remote.string()).isError);
    // ".tolvanex" begins with the name of a state directory but is a different file. The check
    // must compare whole path components, not strings, or this copy would be refused.
    EXPECT_FALSE(copyFrom((remote / "known_hosts").string(), (homeDir / ".tolvanex").string()).isError);
}

// Covers a missing source, a missing target directory, and a transfer that breaks off in each
// direction.
TEST_F(ScpToolsTest, IncompleteTransfersFail) {
    CallToolResult absent = copyFrom((remote / "absent.bin").string(), (local / "absent.bin").string());
    EXPECT_TRUE(absent.isError);
    EXPECT_TRUE(startsWith(text(absent), "scp_copy_from failed: ")) << text(absent);
    // A failed download must not leave an empty file behind that could pass for the real one.
    EXPECT_FALSE(fs::exists(local / "absent.bin"));
    writeRandom(local / "up.bin", 1000, 1, 0644);
    // Appending the empty component gives the path a trailing slash, ".../missing/dir/", which
    // marks the target as a directory and not as a new file name.
    CallToolResult noDirectory = copyTo((local / "up.bin").string(), (remote / "missing" / "dir" / "").string());
    EXPECT_TRUE(startsWith(text(noDirectory), "scp_copy_to failed: ")) << text(noDirectory);

    // A peer that stops half-way, in each direction.
    const std::string halfWayId = registry.registerSsh(connect(*halfWay));
    // The script ends with status 0 here, so the exit status alone looks like success. The failure
    // has to come from receiving 10 of the 100 announced bytes. The remote path is not read at
    // all.
    CallToolResult shortDownload = copyFrom("/srv/short.bin", (local / "short.bin").string(), false, halfWayId);
    EXPECT_TRUE(shortDownload.isError);
    EXPECT_TRUE(startsWith(text(shortDownload), "scp_copy_from failed: ")) << text(shortDownload);
    // 1 MiB is far more than the 10 bytes the script takes, so the peer is gone while most of the
    // content is still to be sent.
    writeRandom(local / "big.bin", 1024 * 1024, 2, 0644);
    CallToolResult shortUpload = copyTo((local / "big.bin").string(), "/srv", false, halfWayId);
    EXPECT_TRUE(shortUpload.isError);
    EXPECT_TRUE(startsWith(text(shortUpload), "scp_copy_to failed: ")) << text(shortUpload);
}

// What an agent can get wrong: each case is answered with an error result or the argument
// reader's failure, never a crash or a hang.
TEST_F(ScpToolsTest, BadInputIsAnsweredNeverFatal) {
    // An SFTP client over the same connection, needed only for its handle: a valid handle of the
    // wrong kind must be answered like an unknown one.
    auto sftp = client::sftp::SftpClient::SftpClientBuilder::create().withClient(*registry.ssh(sshId)).build();
    const std::string sftpId = registry.registerSftp(std::move(sftp), sshId);
    const std::string file = (local / "f.txt").string();
    test_support::writeTextFile(file, "f");

    struct Case {
        std::string tool;
        Json arguments;
        std::string expected;
        // True when the handler lets an exception out, as for missing or malformed arguments.
        // False when it answers with an error result, as for unknown handles and failed copies.
        bool thrown;
    };
    // Several cases leave out later arguments on purpose and so fix the order of the checks. An
    // unknown handle is reported although the paths are missing too, and with a good handle
    // scp_copy_to asks for localPath first, scp_copy_from for remotePath. A null value counts as
    // missing.
    const std::vector<Case> cases = {
        {"scp_copy_to", {{"localPath", file}, {"remotePath", "/tmp"}}, "Missing required argument: sshHandle", true},
        {"scp_copy_from", {{"sshHandle", ""}}, "Blank argument: sshHandle", true},
        {"scp_copy_from", {{"sshHandle", "ssh-none"}}, "Unknown sshHandle: ssh-none", false},
        {"scp_copy_to", {{"sshHandle", sftpId}, {"localPath", file}}, "Unknown sshHandle: " + sftpId, false},
        {"scp_copy_to", {{"sshHandle", 7}}, "Argument must be a string: sshHandle", true},
        {"scp_copy_to", {{"sshHandle", sshId}}, "Missing required argument: localPath", true},
        {"scp_copy_to",
         {{"sshHandle", sshId}, {"localPath", file}, {"remotePath", " "}},
         "Blank argument: remotePath",
         true},
        {"scp_copy_from", {{"sshHandle", sshId}}, "Missing required argument: remotePath", true},
        {"scp_copy_from",
         {{"sshHandle", sshId}, {"remotePath", "/etc/hostname"}, {"localPath", nullptr}},
         "Missing required argument: localPath",
         true},
        {"scp_copy_to",
         {{"sshHandle", sshId}, {"localPath", (local / "[").string()}, {"remotePath", "/tmp"}},
         "scp_copy_to failed: ",
         false},
        {"scp_copy_from",
         {{"sshHandle", sshId}, {"remotePath", "/etc/hostname"}, {"localPath", "/dev/null"}},
         "scp_copy_from failed: ",
         false},
    };
    // Shared by the table and by the two calls after the disconnect. The trace names the tool and
    // its arguments, since a failure inside the lambda would otherwise not say which case it was.
    auto run = [&](const Case& c) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        auto [thrown, message] = test::refusalOf([&] { return call(c.tool, c.arguments); });
        EXPECT_EQ(thrown, c.thrown) << message;
        // An expected text that ends in a colon and a space is only the beginning of the message.
        // "Unknown sshHandle: ssh-none" does not end that way and is compared in full.
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(startsWith(message, c.expected)) << message;
        else
            EXPECT_EQ(message, c.expected);
    };
    for (const Case& c : cases)
        run(c);

    // A connection that is gone: the client is still registered, the copy fails.
    registry.ssh(sshId)->disconnect();
    run({"scp_copy_to",
         {{"sshHandle", sshId}, {"localPath", file}, {"remotePath", remote.string()}},
         "scp_copy_to failed: ",
         false});
    run({"scp_copy_from",
         {{"sshHandle", sshId}, {"remotePath", "/etc/hostname"}, {"localPath", file}},
         "scp_copy_from failed: ",
         false});
    // The failed download named this existing file as its target, so its content shows that the
    // target was not truncated before the connection proved dead.
    EXPECT_EQ(test_support::readTextFile(file), "f");
}

}  // namespace
}  // namespace mcp::toolset
