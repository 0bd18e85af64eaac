// REMOVE, RMDIR and RENAME as a client sees them: what each removes or moves and what it leaves
// alone, the status codes and texts of every refusal (the host's own verdict on permissions), the
// rename-into-directory switch, and the events with the paths they name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/EventCodes.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/FileSystemOperation.h"
#include "platform/FileSystem.h"
#include "platform/Properties.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::events::EventCodes;
using common::sftp::SftpStatusException;

// When the property holds "true" in either letter case, a rename onto an existing directory puts
// the source inside it. Unset or "yes", the same rename is refused.
constexpr const char* RENAME_INTO_DIRECTORY = "tolvane.enableRenameIntoDir";

// The stream closes when the function returns, so the content is on disk before a test sends its
// request.
void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file is there.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// symlink_status looks at the entry itself, so a dangling link counts as present. Following the
// link would report it as missing and hide a failed removal.
bool present(const fs::path& path) {
    return fs::exists(fs::symlink_status(path));
}

// Sets a process-wide property for one test and takes it away again.
class PropertyGuard {
public:
    // An empty optional removes the property, so the test really runs with it unset, whatever
    // value was there before.
    PropertyGuard(const char* name, std::optional<std::string> value) : name_(name) {
        if (value)
            platform::SystemProperties::set(name_, *value);
        else
            platform::SystemProperties::remove(name_);
    }
    // The property is removed, not set back to an earlier value, so a guard nested inside another
    // for the same name would leave it unset for the outer one.
    ~PropertyGuard() { platform::SystemProperties::remove(name_); }
    // A copy would remove the property at its own end while the first guard is still in scope.
    PropertyGuard(const PropertyGuard&) = delete;
    PropertyGuard& operator=(const PropertyGuard&) = delete;

private:
    std::string name_;
};

class RemoveRenameTest : public ::testing::Test {
protected:
    // Files "a", "b" and "inner" each hold their own name as content, so a later read tells which
    // file ended up under a path. The directory "d" starts empty and "full" does not, which rmdir
    // has to tell apart.
    explicit RemoveRenameTest(HarnessOptions options = {}) : h(std::move(options)) {
        fs::create_directories(h.root() / "d");
        fs::create_directories(h.root() / "full");
        writeFile(h.root() / "full" / "inner", "inner");
        writeFile(h.root() / "a", "a");
        writeFile(h.root() / "b", "b");
    }

    Status send(const Bytes& request) { return h.sendForStatus(request); }

    ServerHarness h;
};

TEST_F(RemoveRenameTest, RemoveTakesFilesAndLinksEvenToDirectoriesButNeverDirectories) {
    // Link targets are relative to the directory that holds the link, so "d" and "a" mean the
    // entries in the root.
    fs::create_directory_symlink("d", h.root() / "to-d");
    fs::create_symlink("a", h.root() / "to-a");
    fs::create_symlink("nowhere", h.root() / "dangling");
    // The escaped literal is the single name a\b. A server that took the backslash for a separator
    // would look for "b" below "a" instead.
    writeFile(h.root() / "a\\b", "backslash");

    // "a" is left out of the list because it is the target of "to-a" and has to survive for the
    // check after the loop.
    for (const char* path : {"to-a", "to-d", "dangling", "a\\b", "b"}) {
        Status s = send(h.requests().remove(h.nextId(), path));
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OK) << path << ": " << s.message;
        EXPECT_EQ(s.message, "The file was removed");
        EXPECT_FALSE(present(h.root() / path)) << path;
    }
    // A link is removed itself, never its target.
    EXPECT_EQ(readFile(h.root() / "a"), "a");
    EXPECT_TRUE(fs::is_directory(h.root() / "d"));

    // Also to a version 3 client, the code is 24.
    for (const char* path : {"d"}) {
        Status s = send(h.requests().remove(h.nextId(), path));
        // SSH_FX_FILE_IS_A_DIRECTORY at version 4 and above; version 3 has no such code.
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << path;
        // The text repeats the path as the client sent it, not an absolute one.
        EXPECT_EQ(s.message, std::string(path) + " is a directory, use remove directory command to remove");
        EXPECT_TRUE(present(h.root() / path)) << path;
    }
    Status missing = send(h.requests().remove(h.nextId(), "missing"));
    EXPECT_EQ(missing.code, SftpStatusException::SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(missing.message, "missing does not exist");
}

// The host's calls would stop reading a name at a NUL byte and act on another file.
TEST_F(RemoveRenameTest, APathWithANulByteNamesNoFile) {
    // The length 7 is needed: built from the literal alone, the string would end at the NUL and be
    // just "b". Cut at the NUL the path names "b", and with ".." resolved as text it names "a", so
    // both files are checked below.
    const std::string withNul("b\0/../a", 7);
    for (const Bytes& request : {h.requests().remove(h.nextId(), withNul), h.requests().rmdir(h.nextId(), withNul),
                                 h.requests().rename(h.nextId(), withNul, "c")}) {
        Status s = send(request);
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << s.message;
    }
    EXPECT_EQ(readFile(h.root() / "a"), "a");
    EXPECT_EQ(readFile(h.root() / "b"), "b");
    // The rename target must not appear either, whichever file the source could have been mistaken
    // for.
    EXPECT_FALSE(present(h.root() / "c"));
}

TEST_F(RemoveRenameTest, RemoveDirectoryTakesOnlyEmptyDirectories) {
    Status s = send(h.requests().rmdir(h.nextId(), "d"));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OK) << s.message;
    EXPECT_EQ(s.message, "The directory was removed");
    EXPECT_FALSE(present(h.root() / "d"));

    fs::create_directory(h.root() / "target");
    fs::create_directory_symlink("target", h.root() / "to-target");
    // Version 3 has neither SSH_FX_NO_SUCH_PATH nor SSH_FX_DIR_NOT_EMPTY: what is not there or
    // not a directory is no such file, a full directory the general failure.
    struct Refusal {
        const char* path;
        std::string message;
        std::int32_t code;
    };
    const std::vector<Refusal> refused = {
        {"missing", "missing does not exist", SftpStatusException::SSH_FX_NO_SUCH_FILE},
        {"a", "a is not a directory", SftpStatusException::SSH_FX_NO_SUCH_FILE},
        {"full", "full is not an empty directory", SftpStatusException::SSH_FX_FAILURE},
        // The host's rmdir does not take a link either, even to an empty directory.
        {"to-target", "to-target is not a directory", SftpStatusException::SSH_FX_NO_SUCH_FILE},
    };
    for (const Refusal& refusal : refused) {
        Status r = send(h.requests().rmdir(h.nextId(), refusal.path));
        EXPECT_EQ(r.code, refusal.code) << refusal.path;
        EXPECT_EQ(r.message, refusal.message);
    }
    // The refused rmdir must not have emptied the directory before giving up.
    EXPECT_EQ(readFile(h.root() / "full" / "inner"), "inner");
    EXPECT_TRUE(fs::is_directory(h.root() / "target"));
    EXPECT_TRUE(fs::is_symlink(h.root() / "to-target"));
}

// The fixture is not used here because its files would keep the root from being empty, and the
// last step needs an empty root. Only "d" is made, so that "d/.." has something to go through.
TEST(RemoveRenameSandboxRootTest, TheSandboxRootIsNeverRemoved) {
    ServerHarness h;
    fs::create_directories(h.root() / "d");
    // All four spellings lead to the root itself, so the refusal has to depend on the resolved
    // path and not on the text received.
    for (const char* alias : {"", ".", "./", "d/.."}) {
        Status s = h.sendForStatus(h.requests().rmdir(h.nextId(), alias));
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED) << '"' << alias << '"';
        EXPECT_EQ(s.message, "You cannot delete the sandbox root directory.");
    }
    // Empty, it stays all the same.
    fs::remove(h.root() / "d");
    // With "d" gone the host has no full directory to object to, so the refusal has to come from
    // the server's own rule.
    EXPECT_EQ(h.sendForStatus(h.requests().rmdir(h.nextId(), ".")).code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_TRUE(fs::is_directory(h.root()));
}

TEST_F(RemoveRenameTest, RenameMovesButNeverReplaces) {
    Status s = send(h.requests().rename(h.nextId(), "a", "d/moved"));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OK) << s.message;
    EXPECT_EQ(s.message, "The file was renamed");
    EXPECT_EQ(readFile(h.root() / "d" / "moved"), "a");
    EXPECT_FALSE(present(h.root() / "a"));

    // A dangling link is an entry like any other.
    fs::create_symlink("nowhere", h.root() / "dangling");
    EXPECT_EQ(send(h.requests().rename(h.nextId(), "dangling", "d/dangling")).code, SftpStatusException::SSH_FX_OK);
    // The link text is still "nowhere", so the link itself was moved and its target was not looked
    // up.
    EXPECT_EQ(fs::read_symlink(h.root() / "d" / "dangling"), "nowhere");

    // The targets are another file, the source itself, an empty directory and a full one. Renaming
    // "b" to "b" is refused too, although a plain POSIX rename would report success and do
    // nothing.
    for (const auto& [from, to] : std::vector<std::pair<const char*, const char*>>{
             {"b", "d/moved"}, {"b", "b"}, {"b", "d"}, {"d/moved", "full"}}) {
        Status r = send(h.requests().rename(h.nextId(), from, to));
        EXPECT_EQ(r.code, SftpStatusException::SSH_FX_FAILURE) << from << " -> " << to;
        EXPECT_EQ(r.message, std::string(to) + " already exists");
    }
    EXPECT_EQ(readFile(h.root() / "b"), "b");
    EXPECT_EQ(readFile(h.root() / "d" / "moved"), "a");

    Status missing = send(h.requests().rename(h.nextId(), "missing", "c"));
    EXPECT_EQ(missing.code, SftpStatusException::SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(missing.message, "missing does not exist");
    // The host's verdict: a missing parent directory is a missing file.
    EXPECT_EQ(send(h.requests().rename(h.nextId(), "b", "nodir/b")).code, SftpStatusException::SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(readFile(h.root() / "b"), "b");
}

TEST_F(RemoveRenameTest, RenameIntoADirectoryFollowsTheSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool moves;
    };
    for (const Case& c : {Case{std::nullopt, false}, Case{"yes", false}, Case{"TRUE", true}, Case{"true", true}}) {
        // The guard lives for one round, so each case starts without the value of the one before.
        PropertyGuard property(RENAME_INTO_DIRECTORY, c.value);
        // The file is written anew in each round because a round that moves it leaves no "x" in
        // the root.
        writeFile(h.root() / "x", "x");
        Status s = send(h.requests().rename(h.nextId(), "x", "d"));
        const std::string label = c.value.value_or("(unset)");
        if (c.moves) {
            EXPECT_EQ(s.code, SftpStatusException::SSH_FX_OK) << label << ": " << s.message;
            EXPECT_EQ(readFile(h.root() / "d" / "x"), "x") << label;
            // Without this, the "true" round would find the "d/x" left by the "TRUE" round and be
            // refused.
            fs::remove(h.root() / "d" / "x");
        } else {
            EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << label;
            EXPECT_EQ(s.message, "d already exists") << label;
            EXPECT_TRUE(present(h.root() / "x")) << label;
        }
    }
    // Never over an entry of that name in the directory.
    PropertyGuard property(RENAME_INTO_DIRECTORY, "true");
    // The content differs from that of "full/inner", so the last check shows whether that file was
    // replaced.
    writeFile(h.root() / "inner", "outer");
    Status s = send(h.requests().rename(h.nextId(), "inner", "full/"));
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
    // The text names the target as sent, with its slash, and not the "full/inner" that is really
    // in the way.
    EXPECT_EQ(s.message, "full/ already exists");
    EXPECT_EQ(readFile(h.root() / "full" / "inner"), "inner");
}

TEST_F(RemoveRenameTest, EventsNameThePathsAndCarryFailures) {
    // The listener is created before the first request, so the events of all the sends below can
    // be checked in their order.
    RecordingListener events;
    send(h.requests().remove(h.nextId(), "a"));
    send(h.requests().remove(h.nextId(), "missing"));
    // The remove events name the path after the empty string became the home directory...
    send(h.requests().remove(h.nextId(), ""));
    send(h.requests().rmdir(h.nextId(), "d"));
    // ...the rename event the paths as they were received.
    send(h.requests().rename(h.nextId(), "b", ""));

    auto removed = events.withCode(EventCodes::EVENT_SFTP_FILE_DELETED);
    // ASSERT stops the test here on a wrong count, since the lines below index into the vector.
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_TRUE(removed[0].success);
    EXPECT_EQ(removed[0].text("FILE_NAME"), "a");
    EXPECT_FALSE(removed[1].success);
    EXPECT_TRUE(removed[1].has("THROWABLE"));
    // The empty path shows up as the absolute root. canonical resolves links on the way to it, so
    // both sides are in the same form.
    EXPECT_EQ(removed[2].text("FILE_NAME"), fs::canonical(h.root()).string());

    auto rmdir = events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_DELETED);
    ASSERT_EQ(rmdir.size(), 1u);
    EXPECT_TRUE(rmdir[0].success);
    EXPECT_EQ(rmdir[0].text("FILE_NAME"), "d");

    auto renamed = events.withCode(EventCodes::EVENT_SFTP_FILE_RENAMED);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_FALSE(renamed[0].success);
    EXPECT_EQ(renamed[0].text("FILE_NAME"), "b");
    // This tells an empty new name that was recorded from a field that was never set.
    EXPECT_TRUE(renamed[0].has("FILE_NEW_NAME"));
    EXPECT_EQ(renamed[0].text("FILE_NEW_NAME"), "");
}

TEST_F(RemoveRenameTest, AVetoAnswersInsteadOfSuccessButTheChangeStands) {
    RecordingListener events;
    // The veto throws only for events whose state is true. Those report a finished change, so the
    // file is already gone or moved when the client gets the refusal.
    events.setVeto([](const common::events::Event& e) {
        if (e.getState())
            throw common::sftp::SftpStatusEventException(SftpStatusException::SSH_FX_PERMISSION_DENIED, "vetoed");
    });
    Bytes remove = h.requests().remove(h.nextId(), "a");
    Bytes rename = h.requests().rename(h.nextId(), "b", "c");
    for (const Bytes* request : {&remove, &rename}) {
        Status s = send(*request);
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
        EXPECT_NE(s.message.find("vetoed"), std::string::npos) << s.message;
    }
    EXPECT_FALSE(present(h.root() / "a"));
    EXPECT_EQ(readFile(h.root() / "c"), "b");
    // One event for each request: the veto does not bring about a second one that reports a
    // failure.
    EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(RemoveRenameTest, RequestsCutShortAreAnsweredWithAFailure) {
    // Three bytes are too few for the four-byte request id, so the answer has to carry the
    // placeholder id.
    for (std::uint8_t type : {fxp::REMOVE, fxp::RMDIR, fxp::RENAME}) {
        Status s = send(rawMessage(type, Bytes{0, 0, 1}));
        EXPECT_EQ(s.id, FileSystemOperation::UNKNOWN_REQUEST_ID) << int(type);
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE) << int(type);
    }
    // RENAME with only its old path: the id is known and nothing moves.
    Bytes full = h.requests().rename(77, "a", "c");
    // Skips the old four-byte length, then keeps 1 byte of type, 4 of id, 4 of string length and
    // the 1 byte "a", ten in all. frame adds a length that fits, so only the new path is missing.
    Bytes cut(full.begin() + 4, full.begin() + 4 + 1 + 4 + 4 + 1);
    Status s = send(frame(cut));
    EXPECT_EQ(s.id, 77u);
    EXPECT_EQ(s.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_TRUE(present(h.root() / "a"));
}

// Permissions are the host's verdict on the removal or move itself. Root passes every check, so
// under root the test runs again in a child as "nobody".
TEST(RemoveRenamePermissionsTest, TheHostDecidesWhoMayRemoveAndRename) {
    ServerHarness h;
    // The harness has just made the root directory, so its owner is the user this process runs as.
    if (platform::fileStatus(h.root(), false)->uid == 0) {
        fs::path self = fs::read_symlink("/proc/self/exe");
        // Supplementary groups are dropped too, as one of them could still grant access. The
        // filter limits the child to this test, and as its user is not root it goes on to the
        // checks below instead of starting another child.
        std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + self.string() +
                              "' --gtest_filter=RemoveRenamePermissionsTest.* > /dev/null 2>&1";
        // A failed check in the child, or a setpriv that cannot run, gives a nonzero status and
        // fails the test here.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return;
    }
    fs::create_directories(h.root() / "open");
    fs::create_directories(h.root() / "locked" / "empty");
    writeFile(h.root() / "open" / "readonly", "r");
    writeFile(h.root() / "locked" / "f", "f");
    fs::permissions(h.root() / "open" / "readonly", fs::perms::owner_read | fs::perms::group_read);
    // Mode 0500 lets the owner enter and list "locked" but not add or remove entries. It is set
    // last because "f" and "empty" could not be created under it.
    fs::permissions(h.root() / "locked", fs::perms::owner_read | fs::perms::owner_exec);

    // A read-only file in a writable directory may go.
    EXPECT_EQ(h.sendForStatus(h.requests().remove(h.nextId(), "open/readonly")).code, SftpStatusException::SSH_FX_OK);

    Status remove = h.sendForStatus(h.requests().remove(h.nextId(), "locked/f"));
    EXPECT_EQ(remove.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(remove.message, "User does not have the permission to delete.");
    Status rmdir = h.sendForStatus(h.requests().rmdir(h.nextId(), "locked/empty"));
    EXPECT_EQ(rmdir.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(rmdir.message, "User does not have the permission to write.");
    // "open" is writable, so the refusal can only be due to the source directory.
    Status rename = h.sendForStatus(h.requests().rename(h.nextId(), "locked/f", "open/f"));
    EXPECT_EQ(rename.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(rename.message, "User does not have permission to change locked/f");
    EXPECT_TRUE(present(h.root() / "locked" / "f"));
    EXPECT_TRUE(present(h.root() / "locked" / "empty"));

    // Gives write permission back so that the entries under "locked" can be deleted again.
    fs::permissions(h.root() / "locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace common::sftp::server::test
