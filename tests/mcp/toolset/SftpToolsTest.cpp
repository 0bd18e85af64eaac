// The SFTP session, path, permission and ownership tools against OpenSSH's sftp-server (SFTP
// version 3) and asyncssh's SFTP server at version 6. Both serve this machine's file system as
// the test's own user, so every test lays out its fixture and checks the outcome locally.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpClient.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "support/AsyncsshPeer.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using client::SshClient;
using test_support::AsyncsshPeer;
using test_support::SshdPeer;

// The test parameter. It picks the peer that SetUp starts and, through version(), the protocol
// version whose results a test expects.
enum class Server { Sshd, Asyncssh6 };

// Reads the first content item; at(0) throws if a result has no content, which fails the test
// instead of reading past the end.
std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

// Keeps iteration order, so the comparisons below also pin the order in which a tool writes its
// keys.
std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Replaces what the file held before. ASSERT_TRUE leaves only this helper when the write fails, so
// the calling test is marked failed but keeps running.
void writeLocal(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out) << path;
}

// The path must exist. The mode comes without file-type bits but with the set-user-id bit, which
// is why the chmod test can compare it with 04755 as a whole.
unsigned localMode(const fs::path& path) {
    return platform::fileStatus(path, true)->mode;
}

// Drops the "." and ".." entries so that expectations need not depend on whether a server lists
// them, and returns a set because the listing order is the server's own.
std::set<std::string> entryNames(const Json& listing) {
    std::set<std::string> names;
    for (const Json& entry : listing["entries"]) {
        const std::string name = entry["filename"];
        if (name != "." && name != "..") names.insert(name);
    }
    return names;
}

// The servers are shared by the whole suite, while the directory, registry, connection and handles
// are new for each test. A test may therefore close its session or drop its connection without
// harming the next one.
class SftpToolsTest : public ::testing::TestWithParam<Server> {
protected:
    // The server pointers are static, so without these resets the peers would stay up until the
    // process ends.
    static void TearDownTestSuite() {
        sshd_.reset();
        asyncssh_.reset();
    }

    // The order matters: the server must be up before connect() asks for its port, the client must
    // be registered before sftp_open can find it by sshId_, and the canonical base must be known
    // before it is opened as the working directory.
    void SetUp() override {
        if (GetParam() == Server::Asyncssh6) {
            REQUIRE_ASYNCSSH_PEER();
            if (!asyncssh_)
                asyncssh_ = std::make_unique<AsyncsshPeer>(
                    AsyncsshPeer::Options{.hostKeys = {"ssh-ed25519"}, .sftp = true, .sftpVersion = 6});
        } else if (!sshd_) {
            SshdPeer::Options options;
            options.config = {"Subsystem sftp /usr/lib/openssh/sftp-server"};
            sshd_ = std::make_unique<SshdPeer>(options);
        }
        // Servers answer with canonical paths. If the temporary directory lay behind a symbolic
        // link, comparing its plain path with their answers would fail.
        base_ = fs::canonical(dir_.path());
        ssh_ = connect();
        sshId_ = registry_.registerSsh(ssh_);
        sftpId_ = open(base_.string());
        // Several tests branch on version(), so the version really negotiated is checked first;
        // otherwise a server that settled on another one would be judged by the wrong
        // expectations.
        ASSERT_EQ(registry_.sftp(sftpId_)->getSubsystemChannel().getVersion(), version());
    }

    // The version the chosen peer should negotiate, not one read from the session; SetUp compares
    // the two.
    int version() const { return GetParam() == Server::Sshd ? 3 : 6; }

    // Needs the peer of the current parameter to be running, since port, user name and key path
    // are read from it. The other peer's pointer may be null and is not touched.
    std::shared_ptr<SshClient> connect() const {
        const bool sshd = GetParam() == Server::Sshd;
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd ? sshd_->port() : asyncssh_->port())
            .withUsername(sshd ? sshd_->userName() : asyncssh_->userName())
            .withPrivateKeyFile(sshd ? sshd_->userKeyPath() : asyncssh_->userKeyPath())
            .withOnConfiguration([](client::SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            })
            .build();
    }

    // Runs the handler directly, with no MCP transport in between. Exceptions from the handler
    // pass through to the caller, which the bad-input test relies on; an unknown tool name makes
    // at() throw.
    CallToolResult call(const std::string& tool, const Json& arguments) {
        return McpToolset::handlers().at(tool)(arguments, registry_);
    }
    // The tool's success map; a failure fails the test with the tool's text.
    Json ok(const std::string& tool, Json arguments) {
        // Fills in the test's own session unless the caller names one. sftp_open is left out
        // because it takes an sshHandle and creates the SFTP handle itself.
        if (!arguments.contains("sftpHandle") && tool != "sftp_open") arguments["sftpHandle"] = sftpId_;
        CallToolResult result = call(tool, arguments);
        EXPECT_FALSE(result.isError) << tool << ": " << text(result);
        // A success is delivered twice, as text and as structured content, and both must hold the
        // same map.
        EXPECT_EQ(text(result), McpToolsetHelpers::asJson(*result.structuredContent));
        return result.structuredContent.value_or(Json::object());
    }
    // The tool's error text; a success fails the test.
    std::string failure(const std::string& tool, Json arguments) {
        if (!arguments.contains("sftpHandle") && tool != "sftp_open") arguments["sftpHandle"] = sftpId_;
        CallToolResult result = call(tool, arguments);
        // The text is returned even after an unexpected success, so the caller's comparison runs
        // as well and shows what came back.
        EXPECT_TRUE(result.isError) << tool << " succeeded: " << text(result);
        return text(result);
    }
    // Goes through ok(), so a failed open is reported with the tool's text. The returned handle is
    // separate from sftpId_ and has its own working directory.
    std::string open(const std::string& remotePath) {
        return ok("sftp_open", Json{{"sshHandle", sshId_}, {"remotePath", remotePath}})["sftpHandle"];
    }
    std::string pwd(const std::string& sftpId) { return ok("sftp_pwd", Json{{"sftpHandle", sftpId}})["pwd"]; }

    // Filled by the first SetUp that needs the server and reused by later tests, which saves a
    // server start for each test.
    static inline std::unique_ptr<SshdPeer> sshd_;
    static inline std::unique_ptr<AsyncsshPeer> asyncssh_;

    test_support::TempDir dir_{"sftp-tools"};
    // The canonical form of dir_, and the working directory in which each test's session starts.
    fs::path base_;
    // Declared after the directory, so every handle is closed before the directory goes.
    support::HandleRegistry registry_;
    // Kept beside the registry so that a test can build its own SFTP client on the connection or
    // disconnect it.
    std::shared_ptr<SshClient> ssh_;
    std::string sshId_;
    std::string sftpId_;
};

TEST_P(SftpToolsTest, OpenWorksInTheRemotePathAsGivenAndCdMovesToTheCanonicalDirectory) {
    // A blank remotePath counts as not given and falls back to "/", just like the call further
    // down that leaves the argument out.
    Json opened = ok("sftp_open", Json{{"sshHandle", sshId_}, {"remotePath", "   "}});
    EXPECT_EQ(keysOf(opened), (std::vector<std::string>{"sftpHandle", "sshHandle", "remotePath"}));
    const std::string rootId = opened["sftpHandle"];
    EXPECT_TRUE(rootId.starts_with("sftp-")) << rootId;
    EXPECT_EQ(opened["sshHandle"], sshId_);
    EXPECT_EQ(opened["remotePath"], "/");
    // The registry records which SSH connection an SFTP handle was opened on.
    EXPECT_EQ(registry_.sshHandleOf(rootId), sshId_);
    EXPECT_EQ(pwd(rootId), "/");
    EXPECT_EQ(ok("sftp_open", Json{{"sshHandle", sshId_}})["remotePath"], "/");

    // Not checked when opened: only using it fails.
    const std::string missingId = open((base_ / "missing").string());
    EXPECT_TRUE(failure("sftp_ls", Json{{"sftpHandle", missingId}}).starts_with("sftp_ls failed: "));

    fs::create_directories(base_ / "sub" / "deeper");
    writeLocal(base_ / "file.txt", "x");
    EXPECT_EQ(pwd(sftpId_), base_.string());
    // The path is resolved on the way: from the base, "sub/./deeper/.." enters sub, goes down to
    // deeper and back up, so the reported directory is base/sub with no dots left in it.
    Json moved = ok("sftp_cd", Json{{"path", "sub/./deeper/.."}});
    EXPECT_EQ(keysOf(moved), (std::vector<std::string>{"sftpHandle", "pwd"}));
    EXPECT_EQ(moved["pwd"], (base_ / "sub").string());
    // Run from sub, so "../file.txt" does reach the existing file. It is refused for not being a
    // directory, the message repeats the path as typed, and the checks that follow show that a
    // failed sftp_cd leaves the working directory alone.
    EXPECT_EQ(failure("sftp_cd", Json{{"path", "../file.txt"}}),
              "sftp_cd failed: Server responded with an unknown failure: ../file.txt is not a directory");
    EXPECT_EQ(pwd(sftpId_), (base_ / "sub").string());
    EXPECT_TRUE(failure("sftp_cd", Json{{"path", "nowhere"}}).starts_with("sftp_cd failed: "));
    EXPECT_EQ(pwd(sftpId_), (base_ / "sub").string());
}

TEST_P(SftpToolsTest, RelativePathsAreJoinedToTheWorkingDirectoryBySegments) {
    fs::create_directories(base_ / "data");
    ok("sftp_cd", Json{{"path", "data"}});
    // "data2" begins with the text "data" yet names an entry inside the working directory.
    ok("sftp_mkdir", Json{{"path", "data2"}});
    // Checked from both sides: the directory exists under data, and nothing was created beside it
    // in the base.
    EXPECT_TRUE(fs::is_directory(base_ / "data" / "data2"));
    EXPECT_FALSE(fs::exists(base_ / "data2"));

    // A relative working directory (as sftp_open keeps it) is resolved by the server each time;
    // listing it without a path must not join it to itself.
    auto client = client::sftp::SftpClient::SftpClientBuilder::create().withClient(*ssh_).build();
    // An empty path makes the server name the directory it starts in, the point from which it
    // resolves relative paths.
    const fs::path home = client->getAbsolutePath("");
    client->close();
    // Works on the text of the paths alone. With a home of /home/u and a base of /tmp/t the result
    // is ../../tmp/t. The two assertions stop the test if no relative form exists, since the rest
    // would then prove nothing.
    const fs::path relative = base_.lexically_relative(home);
    ASSERT_FALSE(relative.empty());
    ASSERT_TRUE(relative.is_relative());
    writeLocal(base_ / "data" / "note.txt", "hello");
    const std::string relId = open((relative / "data").string());
    // If the relative directory were joined to itself, the server would look for a second copy of
    // that path below data and fail. The entries found show that it was applied once.
    Json listing = ok("sftp_ls", Json{{"sftpHandle", relId}});
    EXPECT_EQ(listing["path"], ".");
    EXPECT_EQ(entryNames(listing), (std::set<std::string>{"data2", "note.txt"}));
    EXPECT_EQ(ok("sftp_stat", Json{{"sftpHandle", relId}, {"path", "note.txt"}})["attributes"]["size"], 5);
    // Although the handle was opened with a relative path, sftp_pwd answers with the absolute one.
    EXPECT_EQ(pwd(relId), (base_ / "data").string());
}

TEST_P(SftpToolsTest, ListsDirectoriesPlainAndFiltered) {
    writeLocal(base_ / "notes.txt", "hello");
    // The names abc and xabc differ only by a leading letter, which lets the regular expression
    // below show whether it is matched against the whole name or just a part.
    writeLocal(base_ / "abc", "");
    writeLocal(base_ / "xabc", "");
    fs::create_directory(base_ / "sub");
    writeLocal(base_ / "sub" / "inner", "");

    Json listing = ok("sftp_ls", Json::object());
    EXPECT_EQ(keysOf(listing), (std::vector<std::string>{"sftpHandle", "path", "entries"}));
    EXPECT_EQ(listing["path"], ".");
    EXPECT_EQ(entryNames(listing), (std::set<std::string>{"notes.txt", "abc", "xabc", "sub"}));
    // Looks for one entry and skips the others. The loop would pass silently if notes.txt were
    // missing, but the set comparison above has already covered that.
    for (const Json& entry : listing["entries"]) {
        if (entry["filename"] != "notes.txt") continue;
        EXPECT_EQ(entry["absolutePath"], (base_ / "notes.txt").string());
        EXPECT_EQ(entry["attributes"]["size"], 5);
        EXPECT_EQ(entry["attributes"]["file"], true);
        // Only version 3 sends long names.
        EXPECT_EQ(entry["longName"].is_string(), version() == 3) << entry.dump();
        if (version() == 3) {
            EXPECT_TRUE(entry["longName"].get<std::string>().ends_with("notes.txt"));
        }
    }
    // The path is echoed as it was given: "" stays "", while a call without a path reports ".".
    // Both list the working directory.
    EXPECT_EQ(ok("sftp_ls", Json{{"path", ""}})["path"], "");
    EXPECT_EQ(entryNames(ok("sftp_ls", Json{{"path", ""}})), entryNames(listing));
    EXPECT_EQ(entryNames(ok("sftp_ls", Json{{"path", "sub"}})), (std::set<std::string>{"inner"}));

    // A blank filter lists everything, and maximumFiles holds with or without a filter.
    EXPECT_EQ(entryNames(ok("sftp_ls", Json{{"filter", " "}, {"regexFilter", true}})), entryNames(listing));
    // Covers no filter, a blank one and one that matches everything. Four entries exist, so a
    // limit of 2 really cuts the listing in each case.
    for (const Json& filter : {Json(nullptr), Json(" "), Json("*")}) {
        Json arguments{{"maximumFiles", 2}};
        if (!filter.is_null()) arguments["filter"] = filter;
        EXPECT_EQ(ok("sftp_ls", arguments)["entries"].size(), 2u) << arguments.dump();
    }
    // A plain filter is a wildcard pattern that ignores case: "*.TXT" finds notes.txt.
    EXPECT_EQ(entryNames(ok("sftp_ls", Json{{"filter", "*.TXT"}})), (std::set<std::string>{"notes.txt"}));
    // The expression must match the entire name: "a.*" takes abc but not xabc, although xabc
    // contains a match.
    EXPECT_EQ(entryNames(ok("sftp_ls", Json{{"filter", "a.*"}, {"regexFilter", true}})),
              (std::set<std::string>{"abc"}));
    EXPECT_EQ(entryNames(ok("sftp_ls", Json{{"path", "sub"}, {"filter", "*"}, {"maximumFiles", 10}})),
              (std::set<std::string>{"inner"}));

    // The tool reports the absolute path here, not the relative one it was given.
    EXPECT_EQ(failure("sftp_ls", Json{{"path", "notes.txt"}}),
              "sftp_ls failed: Server responded with an unknown failure: " + (base_ / "notes.txt").string() +
                  " is not a directory");
}

TEST_P(SftpToolsTest, StatFollowsALinkUnlessToldNotTo) {
    writeLocal(base_ / "notes.txt", "hello");
    fs::permissions(base_ / "notes.txt", fs::perms(0640));
    // The link's target is relative and so resolves next to the link, in the base directory.
    fs::create_symlink("notes.txt", base_ / "link");

    Json followed = ok("sftp_stat", Json{{"path", "link"}});
    EXPECT_EQ(keysOf(followed), (std::vector<std::string>{"sftpHandle", "path", "attributes"}));
    EXPECT_EQ(followed["path"], "link");
    const Json& attributes = followed["attributes"];
    EXPECT_EQ(attributes["type"], 1);
    EXPECT_EQ(attributes["size"], 5);
    EXPECT_EQ(attributes["permissions"], "-rw-r-----");
    const auto local = platform::fileStatus(base_ / "notes.txt", true);
    // The map counts milliseconds and the local status seconds. Dividing drops any fraction of a
    // second that the server sent, so the comparison holds whether or not it sends one.
    EXPECT_EQ(attributes["lastModifiedTime"].get<std::int64_t>() / 1000, local->modifiedTime.seconds);
    // Version 3 attributes carry numeric ids, while later versions carry owner and group names, so
    // the owner has to be checked through different keys.
    if (version() == 3) {
        EXPECT_EQ(attributes["uid"], local->uid);
        EXPECT_EQ(attributes["gid"], local->gid);
    } else {
        EXPECT_EQ(attributes["username"], platform::userNameOf(local->uid).value());
    }

    // With followLink false the attributes are the link's own: type 3, and not a file even though
    // its target is one.
    Json own = ok("sftp_stat", Json{{"path", "link"}, {"followLink", false}})["attributes"];
    EXPECT_EQ(own["type"], 3);
    EXPECT_EQ(own["link"], true);
    EXPECT_EQ(own["file"], false);
    EXPECT_EQ(ok("sftp_stat", Json{{"path", base_.string()}})["attributes"]["directory"], true);
    // Only the start is compared, because the rest of the message may differ between servers.
    EXPECT_TRUE(failure("sftp_stat", Json{{"path", "missing"}}).starts_with("sftp_stat failed: No such file"));
}

TEST_P(SftpToolsTest, MkdirCreatesAndWithParentsSucceedsOnlyWhenTheDirectoryIsThere) {
    Json made = ok("sftp_mkdir", Json{{"path", "new"}});
    // Comparing dumps checks the key order too, and shows that parents is reported as false when
    // it was not given.
    EXPECT_EQ(made.dump(), Json({{"sftpHandle", sftpId_}, {"parents", false}, {"path", "new"}}).dump());
    EXPECT_TRUE(fs::is_directory(base_ / "new"));
    EXPECT_EQ(failure("sftp_mkdir", Json{{"path", "new"}}),
              "sftp_mkdir failed: Server responded with an unknown failure: Directory already exists named new");

    // None of a, b and c exists yet, so all three levels have to be created by the one call.
    EXPECT_EQ(ok("sftp_mkdir", Json{{"path", "a/b/c"}, {"parents", true}})["parents"], true);
    EXPECT_TRUE(fs::is_directory(base_ / "a" / "b" / "c"));
    // Repeating the call on directories that already exist succeeds with parents set, for an
    // absolute and for a relative path; without parents the same situation failed above.
    ok("sftp_mkdir", Json{{"path", (base_ / "a" / "b" / "c").string()}, {"parents", true}});
    ok("sftp_mkdir", Json{{"path", "new"}, {"parents", true}});

    // A file in the way: no directory results, so no success either.
    writeLocal(base_ / "plain", "x");
    EXPECT_EQ(failure("sftp_mkdir", Json{{"path", "plain"}, {"parents", true}}),
              "sftp_mkdir failed: Server responded with an unknown failure: File already exists named plain");
    EXPECT_TRUE(fs::is_regular_file(base_ / "plain"));
    // Here the file stands in the middle of the path, so no directory can be made below it. The
    // check after it makes sure the file was not replaced.
    EXPECT_TRUE(
        failure("sftp_mkdir", Json{{"path", "plain/x/y"}, {"parents", true}}).starts_with("sftp_mkdir failed: "));
    EXPECT_TRUE(fs::is_regular_file(base_ / "plain"));
}

TEST_P(SftpToolsTest, RmdirRemovesOnlyAnEmptyDirectory) {
    fs::create_directories(base_ / "full" / "inside");
    fs::create_directory(base_ / "empty");
    writeLocal(base_ / "plain", "x");

    // A plain file is refused with the same fixed text for both servers, so the whole message can
    // be compared.
    EXPECT_EQ(failure("sftp_rmdir", Json{{"path", "plain"}}),
              "sftp_rmdir failed: Not a directory: File is not a directory");
    EXPECT_TRUE(failure("sftp_rmdir", Json{{"path", "full"}}).starts_with("sftp_rmdir failed: "));
    // The refusal must leave the content in place as well, not just the outer directory.
    EXPECT_TRUE(fs::is_directory(base_ / "full" / "inside"));
    Json removed = ok("sftp_rmdir", Json{{"path", "empty"}});
    EXPECT_EQ(removed.dump(), Json({{"sftpHandle", sftpId_}, {"path", "empty"}}).dump());
    EXPECT_FALSE(fs::exists(base_ / "empty"));
}

TEST_P(SftpToolsTest, RmRemovesFilesLinksAndTreesAsForceAndRecursiveAllow) {
    writeLocal(base_ / "plain", "x");
    Json removed = ok("sftp_rm", Json{{"path", "plain"}});
    // Flags that were not given are reported with their defaults, both false.
    EXPECT_EQ(removed.dump(),
              Json({{"sftpHandle", sftpId_}, {"path", "plain"}, {"force", false}, {"recursive", false}}).dump());
    EXPECT_FALSE(fs::exists(base_ / "plain"));

    fs::create_directory(base_ / "empty");
    // An empty directory needs neither force nor recursive; the flags matter once there is
    // content.
    ok("sftp_rm", Json{{"path", "empty"}});
    EXPECT_FALSE(fs::exists(base_ / "empty"));

    fs::create_directories(base_ / "tree" / "sub");
    writeLocal(base_ / "tree" / "a.txt", "a");
    writeLocal(base_ / "tree" / "sub" / "b.txt", "b");
    fs::create_directory_symlink("tree", base_ / "treelink");

    // A link to a directory goes as a link, whatever the flags say.
    ok("sftp_rm", Json{{"path", "treelink"}, {"force", true}, {"recursive", true}});
    // symlink_status looks at the link itself. A plain exists(path) would follow the link and
    // could not tell a removed link from one whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "treelink")));
    EXPECT_TRUE(fs::exists(base_ / "tree" / "sub" / "b.txt"));

    // Removing a directory with content takes both flags. Without force it is refused with this
    // text; with force alone it is refused for lack of recursion. The tree is checked after each
    // attempt to show that nothing was deleted on the way.
    EXPECT_EQ(failure("sftp_rm", Json{{"path", "tree"}}),
              "sftp_rm failed: Server responded with an unknown failure: You cannot delete non-empty directory, use "
              "force=true to overide");
    EXPECT_TRUE(fs::exists(base_ / "tree" / "a.txt"));
    EXPECT_TRUE(failure("sftp_rm", Json{{"path", "tree"}, {"force", true}})
                    .ends_with("Directory has contents, cannot delete without recurse=true"));
    EXPECT_TRUE(fs::exists(base_ / "tree" / "sub" / "b.txt"));

    // Flags are also accepted as text in any case of letters: "TRUE" acts as true and comes back
    // as a JSON boolean.
    Json all = ok("sftp_rm", Json{{"path", "tree"}, {"force", "TRUE"}, {"recursive", true}});
    EXPECT_EQ(all["force"], true);
    EXPECT_EQ(all["recursive"], true);
    EXPECT_FALSE(fs::exists(base_ / "tree"));
}

TEST_P(SftpToolsTest, RenameMovesIntoDirectoriesAndRefusesToReplaceUnlessPosix) {
    writeLocal(base_ / "a.txt", "a");
    writeLocal(base_ / "b.txt", "b");
    fs::create_directory(base_ / "dir");

    Json renamed = ok("sftp_rename", Json{{"oldPath", "a.txt"}, {"newPath", "c.txt"}, {"posix", false}});
    EXPECT_EQ(renamed.dump(), Json({{"sftpHandle", sftpId_}, {"oldPath", "a.txt"}, {"newPath", "c.txt"}}).dump());
    EXPECT_TRUE(fs::exists(base_ / "c.txt"));
    EXPECT_FALSE(fs::exists(base_ / "a.txt"));

    // The new path is an existing directory, so the file keeps its name and moves inside: c.txt
    // becomes dir/c.txt.
    ok("sftp_rename", Json{{"oldPath", "c.txt"}, {"newPath", "dir"}});
    EXPECT_TRUE(fs::exists(base_ / "dir" / "c.txt"));

    EXPECT_EQ(failure("sftp_rename", Json{{"oldPath", "dir/c.txt"}, {"newPath", "b.txt"}}),
              "sftp_rename failed: File already exists: b.txt already exists on the remote filesystem");
    // The content tells the two files apart: "b" means that the refused rename left the target
    // untouched.
    EXPECT_EQ(test_support::readTextFile(base_ / "b.txt"), "b");

    // The extension's own semantics: the target is replaced.
    ok("sftp_rename", Json{{"oldPath", "dir/c.txt"}, {"newPath", "b.txt"}, {"posix", true}});
    // Now "a" is read, the content that began in a.txt and travelled through c.txt and dir/c.txt.
    EXPECT_EQ(test_support::readTextFile(base_ / "b.txt"), "a");
    EXPECT_FALSE(fs::exists(base_ / "dir" / "c.txt"));
    // A missing source must fail without costing the target, even in the mode that replaces files.
    EXPECT_TRUE(failure("sftp_rename", Json{{"oldPath", "gone"}, {"newPath", "b.txt"}, {"posix", true}})
                    .starts_with("sftp_rename failed: "));
    EXPECT_EQ(test_support::readTextFile(base_ / "b.txt"), "a");
}

TEST_P(SftpToolsTest, SymlinkResolvesBothPathsAgainstTheWorkingDirectory) {
    fs::create_directory(base_ / "data");
    writeLocal(base_ / "data" / "x", "x");
    Json linked = ok("sftp_symlink", Json{{"target", "data/x"}, {"linkPath", "lnk"}});
    EXPECT_EQ(linked.dump(), Json({{"sftpHandle", sftpId_}, {"target", "data/x"}, {"linkPath", "lnk"}}).dump());
    // The link stores the absolute path: the target "data/x" was joined to the working directory
    // before it was sent, not kept as typed.
    EXPECT_EQ(fs::read_symlink(base_ / "lnk"), base_ / "data" / "x");
    // An existing link is not overwritten; a second call with the same arguments fails.
    EXPECT_TRUE(
        failure("sftp_symlink", Json{{"target", "data/x"}, {"linkPath", "lnk"}}).starts_with("sftp_symlink failed: "));
}

TEST_P(SftpToolsTest, ChmodSetsExactlyTheNineBitsOfTheText) {
    writeLocal(base_ / "f", "x");
    Json changed = ok("sftp_chmod", Json{{"path", "f"}, {"permissions", "rwxr-x---"}});
    EXPECT_EQ(changed.dump(), Json({{"sftpHandle", sftpId_}, {"permissions", "rwxr-x---"}, {"path", "f"}}).dump());
    // Each group of three letters is one octal digit: rwx is 7, r-x is 5 and --- is 0, hence 0750.
    EXPECT_EQ(localMode(base_ / "f"), 0750u);

    // Starts from a file with the set-user-id bit on. The nine letters cannot express that bit,
    // and setting them clears it: 04755 becomes 0755, not 04755 again.
    fs::permissions(base_ / "f", fs::perms(04755));
    ASSERT_EQ(localMode(base_ / "f"), 04755u);
    ok("sftp_chmod", Json{{"path", "f"}, {"permissions", "rwxr-xr-x"}});
    EXPECT_EQ(localMode(base_ / "f"), 0755u);

    // Refused in turn: octal digits, ten characters with a type letter, capitals, an s or T for
    // the special bits, letters in the wrong position, and a text of eight characters. The mode is
    // read after each one to show that nothing was applied.
    for (const char* invalid : {"755", "-rwxr-xr-x", "RWXR-XR-X", "rwsr-xr-x", "rwxr-xr-T", "xwrr-xr-x", "rwxr-xr-"}) {
        EXPECT_EQ(failure("sftp_chmod", Json{{"path", "f"}, {"permissions", invalid}}),
                  "sftp_chmod failed: Invalid mode")
            << invalid;
        EXPECT_EQ(localMode(base_ / "f"), 0755u) << invalid;
    }
    EXPECT_TRUE(failure("sftp_chmod", Json{{"path", "missing"}, {"permissions", "rwx------"}})
                    .starts_with("sftp_chmod failed: No such file"));
}

TEST_P(SftpToolsTest, ChownChangesOwnerAndGroupAndRefusesWhatCannotTravel) {
    const fs::path f = base_ / "f";
    writeLocal(f, "x");
    // Starts from ids that differ from those set next, so an unchanged file cannot pass. Giving a
    // file to another user takes privilege on Linux, so the test process needs it, and so do the
    // servers running as the same user.
    platform::changeOwner(f, 2, 2);
    // Reads the file's status afresh on each call, so every comparison sees the state after the
    // latest change.
    auto ids = [&] {
        auto status = platform::fileStatus(f, true);
        return std::pair{status->uid, status->gid};
    };

    // Ids may be given as text or as a number, and the result reports both as text.
    Json both = ok("sftp_chown", Json{{"path", "f"}, {"owner", "1"}, {"group", 1}});
    EXPECT_EQ(both.dump(), Json({{"sftpHandle", sftpId_}, {"path", "f"}, {"owner", "1"}, {"group", "1"}}).dump());
    EXPECT_EQ(ids(), (std::pair{1u, 1u}));

    // With only an owner the group must survive: the file goes from 1:1 to 2:1. The result still
    // has the group key, set to null.
    Json ownerOnly = ok("sftp_chown", Json{{"path", "f"}, {"owner", 2}});
    EXPECT_EQ(keysOf(ownerOnly), (std::vector<std::string>{"sftpHandle", "path", "owner", "group"}));
    EXPECT_EQ(ownerOnly["owner"], "2");
    EXPECT_TRUE(ownerOnly["group"].is_null());
    EXPECT_EQ(ids(), (std::pair{2u, 1u}));

    // A group alone is refused without the usual "failed:" wording, and the ids stay at 2:1.
    EXPECT_EQ(failure("sftp_chown", Json{{"path", "f"}, {"group", "1"}}),
              "sftp_chown requires owner or both owner and group");
    EXPECT_EQ(ids(), (std::pair{2u, 1u}));

    if (version() == 3) {
        // Version 3 carries numeric ids only: a name is refused, never sent as id 0.
        EXPECT_EQ(failure("sftp_chown", Json{{"path", "f"}, {"owner", "daemon"}}),
                  "sftp_chown failed: The operation is unsupported: Owner daemon is not a numeric uid; this server "
                  "only takes numeric owners");
        // The owner here is valid and only the group is not. The ids checked below are still 2:1,
        // so the call did not apply the owner before refusing the group.
        EXPECT_EQ(failure("sftp_chown", Json{{"path", "f"}, {"owner", "1"}, {"group", "daemon"}}),
                  "sftp_chown failed: The operation is unsupported: Group daemon is not a numeric gid; this server "
                  "only takes numeric groups");
        EXPECT_TRUE(failure("sftp_chown", Json{{"path", "f"}, {"owner", ""}}).starts_with("sftp_chown failed: "));
        EXPECT_EQ(ids(), (std::pair{2u, 1u}));
    } else {
        // Names do travel at version 6. The expected ids rely on this machine's account files
        // giving daemon uid 1 and bin uid 2 and gid 2.
        ok("sftp_chown", Json{{"path", "f"}, {"owner", "daemon"}, {"group", "bin"}});
        EXPECT_EQ(ids(), (std::pair{1u, 2u}));
        // Changing the owner by name alone keeps the group as well, here 2 from the call before.
        ok("sftp_chown", Json{{"path", "f"}, {"owner", "bin"}});
        EXPECT_EQ(ids(), (std::pair{2u, 2u}));
    }
    EXPECT_TRUE(failure("sftp_chown", Json{{"path", "missing"}, {"owner", "1"}}).starts_with("sftp_chown failed: "));
}

// ---- Bad input

// What a call must end in: the argument reader's exception with this message, an error result
// with this text (or beginning with it, for texts that hold a server's words), or any result.
struct Expected {
    enum Kind { Thrown, Error, ErrorPrefix, Answered } kind;
    std::string text;
};

// Each tool with the arguments it needs besides its handle.
const std::vector<std::pair<std::string, Json>>& sftpTools() {
    // Paths such as "made" or "a" need not exist, because each call in the bad-input test ends
    // before it could act on them. The list is built once and handed out by reference.
    static const std::vector<std::pair<std::string, Json>> tools = {
        {"sftp_pwd", Json::object()},
        {"sftp_cd", Json{{"path", "."}}},
        {"sftp_ls", Json::object()},
        {"sftp_stat", Json{{"path", "."}}},
        {"sftp_mkdir", Json{{"path", "made"}}},
        {"sftp_rmdir", Json{{"path", "made"}}},
        {"sftp_rm", Json{{"path", "made"}}},
        {"sftp_rename", Json{{"oldPath", "a"}, {"newPath", "b"}}},
        {"sftp_symlink", Json{{"target", "a"}, {"linkPath", "b"}}},
        {"sftp_chmod", Json{{"path", "."}, {"permissions", "rwx------"}}},
        {"sftp_chown", Json{{"path", "."}, {"owner", "0"}}},
    };
    return tools;
}

TEST_P(SftpToolsTest, BadInputEndsInAnErrorOrTheReadersFailureNeverACrash) {
    // Compares both ways a call can end, a returned result or a thrown exception, with the one
    // expected. ASSERT macros leave just this lambda, so one bad case does not stop the remaining
    // ones.
    auto check = [&](const std::string& tool, const Json& arguments, const Expected& expected) {
        const std::string where = tool + " " + arguments.dump();
        try {
            CallToolResult result = call(tool, arguments);
            ASSERT_NE(expected.kind, Expected::Thrown) << where << " answered " << text(result);
            if (expected.kind == Expected::Answered) return;
            EXPECT_TRUE(result.isError) << where;
            if (expected.kind == Expected::Error)
                EXPECT_EQ(text(result), expected.text) << where;
            else
                EXPECT_TRUE(text(result).starts_with(expected.text)) << where << " answered " << text(result);
        } catch (const platform::IllegalArgumentException& e) {
            // Only the argument reader's exception type is caught. Any other exception escapes the
            // lambda and fails the test, which is what keeps unforeseen ones from passing as
            // handled.
            ASSERT_EQ(expected.kind, Expected::Thrown) << where << " threw " << e.what();
            EXPECT_EQ(std::string(e.what()), expected.text) << where;
        }
    };
    // Takes the arguments by value, so the shared table entry stays as it is. A nullptr value
    // stores a JSON null, which differs from leaving the key out.
    auto with = [](Json arguments, const std::string& key, Json value) {
        arguments[key] = std::move(value);
        return arguments;
    };

    for (const auto& [tool, rest] : sftpTools()) {
        // A missing handle and a null one give the same message, a blank one its own. These throw,
        // whereas a well-formed but unknown handle comes back as an error result.
        check(tool, rest, {Expected::Thrown, "Missing required argument: sftpHandle"});
        check(tool, with(rest, "sftpHandle", nullptr), {Expected::Thrown, "Missing required argument: sftpHandle"});
        check(tool, with(rest, "sftpHandle", " \t"), {Expected::Thrown, "Blank argument: sftpHandle"});
        check(tool, with(rest, "sftpHandle", "sftp-nope"), {Expected::Error, "Unknown sftpHandle: sftp-nope"});
        check(tool, with(rest, "sftpHandle", 7), {Expected::Thrown, "Argument must be a string: sftpHandle"});
        // Another kind's handle is no SFTP handle.
        check(tool, with(rest, "sftpHandle", sshId_), {Expected::Error, "Unknown sftpHandle: " + sshId_});
        // Every other required text, missing and blank; arguments are read before the handle is looked up.
        for (auto it = rest.begin(); it != rest.end(); ++it) {
            // Owner has a default of absent, so the missing-argument message checked here would
            // not apply to it.
            if (it.key() == "owner") continue;  // optional
            // The handle is deliberately unknown. If it were looked up first, the answer would be
            // "Unknown sftpHandle" and not the complaint about the argument.
            Json without = with(rest, "sftpHandle", "sftp-nope");
            without.erase(it.key());
            check(tool, without, {Expected::Thrown, "Missing required argument: " + it.key()});
            check(tool, with(with(rest, "sftpHandle", "sftp-nope"), it.key(), ""),
                  {Expected::Thrown, "Blank argument: " + it.key()});
            // A map where a text belongs would be opened by its text form ("{x=1}"); it is refused.
            check(tool, with(with(rest, "sftpHandle", sftpId_), it.key(), Json{{"x", 1}}),
                  {Expected::Thrown, "Argument must be a string: " + it.key()});
        }
    }
    check("sftp_chmod", Json{{"sftpHandle", sftpId_}, {"path", "."}, {"permissions", Json::array({1, 2})}},
          {Expected::Thrown, "Argument must be a string: permissions"});
    check("sftp_ls", Json{{"sftpHandle", sftpId_}, {"maximumFiles", "many"}},
          {Expected::Thrown, "maximumFiles must be an integer between 0 and 2147483647"});
    // An optional path may be left out, but once given it has to be a string; even an empty array
    // is refused.
    check("sftp_ls", Json{{"sftpHandle", sftpId_}, {"path", Json::array()}},
          {Expected::Thrown, "Argument must be a string: path"});

    check("sftp_open", Json::object(), {Expected::Thrown, "Missing required argument: sshHandle"});
    check("sftp_open", Json{{"sshHandle", ""}}, {Expected::Thrown, "Blank argument: sshHandle"});
    check("sftp_open", Json{{"sshHandle", "ssh-nope"}}, {Expected::Error, "Unknown sshHandle: ssh-nope"});
    // The mirror of the earlier check: a live SFTP handle does not pass as an SSH handle either.
    check("sftp_open", Json{{"sshHandle", sftpId_}}, {Expected::Error, "Unknown sshHandle: " + sftpId_});
    check("sftp_open", Json{{"sshHandle", sshId_}, {"remotePath", Json{{"a", 1}}}},
          {Expected::Thrown, "Argument must be a string: remotePath"});

    // A session whose channel has closed answers every tool with the client's failure.
    registry_.sftp(sftpId_)->close();
    // The handle is still registered after the close, so the answer is the tool's own failure and
    // not "Unknown sftpHandle". This has to come after the cases that use the open session.
    for (const auto& [tool, rest] : sftpTools())
        check(tool, with(rest, "sftpHandle", sftpId_),
              {Expected::Error, tool + " failed: The SFTP connection has been closed"});

    // And a dropped connection opens nothing and registers nothing.
    const std::size_t before = registry_.snapshot()["sftp"].size();
    // Comes last because it ends the connection the test depends on. The SSH handle is still found
    // afterwards, and the failure comes from the attempt to open a channel on it.
    ssh_->disconnect();
    check("sftp_open", Json{{"sshHandle", sshId_}}, {Expected::Error, "sftp_open failed: Not connected."});
    // A failed open must not leave an entry behind, so the count is compared with the one taken
    // before the disconnect.
    EXPECT_EQ(registry_.snapshot()["sftp"].size(), before);
}

// Runs each test of the fixture once per server; the generator gives readable name endings in
// place of index numbers.
INSTANTIATE_TEST_SUITE_P(Servers, SftpToolsTest, ::testing::Values(Server::Sshd, Server::Asyncssh6),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             return info.param == Server::Sshd ? std::string("Sshd") : std::string("Asyncssh6");
                         });

}  // namespace
}  // namespace mcp::toolset
