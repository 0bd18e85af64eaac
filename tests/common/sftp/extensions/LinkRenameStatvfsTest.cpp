// The published extensions "hardlink@openssh.com", "posix-rename@openssh.com" and
// "statvfs@openssh.com" over the wire: what each does to the files, the one reply it sends, and
// the status of each kind of failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/ExtensionTestSupport.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/ServerExceptions.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace common::sftp::extensions::test {
namespace {

namespace fs = std::filesystem;
using common::sftp::SftpStatusException;
using common::sftp::server::test::parseStatus;
using common::sftp::server::test::replyType;
using test_support::readTextFile;
using test_support::writeTextFile;

// Frames an extended request whose body is two length-prefixed strings after the extension name,
// and decodes the answer as a STATUS. Both hardlink and posix-rename take the existing path first
// and the new one second, so swapping the arguments at a call site would compile and ask for the
// opposite operation.
Status sendTwoPaths(ServerHarness& server, std::string_view name, std::string_view first, std::string_view second) {
    return parseStatus(sendExtended(server, server.nextId(), name, [&](auto& w) {
        w.writeString(first);
        w.writeString(second);
    }));
}

// ---- hardlink@openssh.com

TEST(HardLinkExtensionTest, BothNamesAreTheSameFileAfterwards) {
    // The new name goes into a subdirectory so the test also shows that a relative new path is
    // resolved from the served root and not from the directory of the old path.
    ServerHarness server(withExtensions());
    writeTextFile(server.root() / "original", "shared content");
    fs::create_directory(server.root() / "sub");

    auto status = sendTwoPaths(server, HARDLINK, "original", "sub/linked");
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(status.message, "The hard link operation completed.");
    ASSERT_TRUE(fs::exists(server.root() / "sub" / "linked"));
    EXPECT_TRUE(fs::equivalent(server.root() / "original", server.root() / "sub" / "linked"));
    // Two is the original name plus the new one. A copy would leave the count at 1 even though the
    // contents matched.
    EXPECT_EQ(fs::hard_link_count(server.root() / "original"), 2u);
    // fs::equivalent follows symbolic links, so a symlink to the original would pass that check
    // too. Only this line and the link count tell a real hard link from one.
    EXPECT_FALSE(fs::is_symlink(server.root() / "sub" / "linked"));
}

// An absolute old path is a path of the host, inside the served root or refused.
TEST(HardLinkExtensionTest, AbsoluteOldPathMustLieInsideTheRoot) {
    ServerHarness server(withExtensions());
    writeTextFile(server.root() / "inside", "x");
    // The absolute form is built from the harness's root, so the old path goes out as a full host
    // path while the new path stays relative to the root. Both must end up naming one file in the
    // same directory.
    auto status = sendTwoPaths(server, HARDLINK, (server.root() / "inside").string(), "again");
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
    EXPECT_TRUE(fs::equivalent(server.root() / "inside", server.root() / "again"));

    status = sendTwoPaths(server, HARDLINK, "/etc/hostname", "host");
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    // The status alone would not show that nothing was created before the refusal, so the target
    // name is looked up as well.
    EXPECT_FALSE(fs::exists(server.root() / "host"));
}

TEST(HardLinkExtensionTest, FailuresAreAnsweredByKind) {
    ServerHarness server(withExtensions());
    test_support::TempDir outside("sftp-hardlink-outside");
    writeTextFile(outside / "secret", "not yours");
    writeTextFile(server.root() / "mine", "x");
    writeTextFile(server.root() / "taken", "y");
    // The link itself lies inside the root, but its target does not. A path such as
    // "escape/secret" therefore looks contained when read as text and is found to leave the root
    // only once links are resolved, unlike "../x", which leaves it by its spelling.
    fs::create_symlink(outside.path(), server.root() / "escape");

    struct Case {
        const char* what;
        const char* oldPath;
        const char* newPath;
        std::int32_t code;
    };
    // The codes split into two groups: a path that leads out of the root gives PERMISSION_DENIED,
    // whether it is the old or the new one, while an ordinary failure inside the root gives the
    // general FAILURE. A missing old path belongs to the second group and does not get
    // NO_SUCH_FILE.
    const Case cases[] = {
        {"old path missing", "absent", "link", SftpStatusException::SSH_FX_FAILURE},
        {"new path exists", "mine", "taken", SftpStatusException::SSH_FX_FAILURE},
        {"old path outside the root", "../x", "link", SftpStatusException::SSH_FX_PERMISSION_DENIED},
        {"old path through a link leading out", "escape/secret", "link", SftpStatusException::SSH_FX_PERMISSION_DENIED},
        {"new path through a link leading out", "mine", "escape/planted",
         SftpStatusException::SSH_FX_PERMISSION_DENIED},
    };
    // All cases share one server and one tree, so each request also shows that the refusals before
    // it left the session usable.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto status = sendTwoPaths(server, HARDLINK, c.oldPath, c.newPath);
        EXPECT_EQ(status.code, c.code);
        EXPECT_FALSE(status.message.empty()) << "a failure must say what went wrong";
    }
    // Three of the cases use "link" as their new path, so a single look after the loop covers them
    // all.
    EXPECT_FALSE(fs::exists(server.root() / "link"));
    EXPECT_FALSE(fs::exists(outside / "planted"));
    EXPECT_EQ(readTextFile(server.root() / "taken"), "y");
    // A count of 1 means the outside file gained no second name anywhere, which looking for "link"
    // alone could not show.
    EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u);
}

// ---- posix-rename@openssh.com
// These need AbstractFileSystem::renameFileReplacing; they fail until the file system has it.

TEST(PosixRenameExtensionTest, ReplacesAnExistingFile) {
    // Both names exist before the request, with different contents, so the final text tells which
    // file survived: "new" under "current" means the source took the target's place.
    ServerHarness server(withExtensions());
    writeTextFile(server.root() / "new-version", "new");
    writeTextFile(server.root() / "current", "old");

    auto status = sendTwoPaths(server, POSIX_RENAME, "new-version", "current");
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
    EXPECT_EQ(status.message, "Rename completed.");
    // The old name has to be gone as well; a copy over the target would give the right content but
    // leave this file behind.
    EXPECT_FALSE(fs::exists(server.root() / "new-version"));
    EXPECT_EQ(readTextFile(server.root() / "current"), "new");
}

TEST(PosixRenameExtensionTest, OntoAMissingPathIsAPlainRename) {
    ServerHarness server(withExtensions());
    writeTextFile(server.root() / "a", "content");
    fs::create_directory(server.root() / "d");
    // The target is in another directory, so the request has to move the file and not just change
    // its last path component.
    auto status = sendTwoPaths(server, POSIX_RENAME, "a", "d/b");
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
    EXPECT_FALSE(fs::exists(server.root() / "a"));
    EXPECT_EQ(readTextFile(server.root() / "d" / "b"), "content");

    // A directory moves as well, and may replace an empty one as rename(2) allows.
    fs::create_directory(server.root() / "src");
    writeTextFile(server.root() / "src" / "inner", "i");
    fs::create_directory(server.root() / "empty");
    status = sendTwoPaths(server, POSIX_RENAME, "src", "empty");
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK) << status.message;
    // The child is found under the new name, which shows that "src" took the place of "empty" with
    // its contents; had it been moved into that directory, the file would be at "empty/src/inner".
    EXPECT_EQ(readTextFile(server.root() / "empty" / "inner"), "i");
}

// A refused rename never costs the target: nothing is removed before the rename is known to
// work.
TEST(PosixRenameExtensionTest, FailuresLeaveBothNamesAsTheyWere) {
    ServerHarness server(withExtensions());
    test_support::TempDir outside("sftp-rename-outside");
    writeTextFile(outside / "kept", "outside");
    writeTextFile(server.root() / "file", "f");
    fs::create_directory(server.root() / "full");
    // The child is what makes "full" a non-empty directory. Without it, renaming "dir" onto "full"
    // would be the permitted replacement of an empty directory, and that case would succeed.
    writeTextFile(server.root() / "full" / "child", "c");
    fs::create_directory(server.root() / "dir");
    fs::create_symlink(outside.path(), server.root() / "escape");

    struct Case {
        const char* what;
        const char* oldPath;
        const char* newPath;
        std::int32_t code;
    };
    // The first four cases are refused because of what the names are: absent, or a mismatch of
    // file, directory and non-empty directory. The last three are refused because one end lies
    // outside the root, and both directions through the link are covered, since a rename removes a
    // name at one end and replaces one at the other.
    const Case cases[] = {
        {"source missing", "absent", "file", SftpStatusException::SSH_FX_FAILURE},
        {"file onto a directory", "file", "full", SftpStatusException::SSH_FX_FAILURE},
        {"directory onto a non-empty directory", "dir", "full", SftpStatusException::SSH_FX_FAILURE},
        {"directory onto a file", "dir", "file", SftpStatusException::SSH_FX_FAILURE},
        {"target outside the root", "file", "../elsewhere", SftpStatusException::SSH_FX_PERMISSION_DENIED},
        {"target through a link leading out", "file", "escape/kept", SftpStatusException::SSH_FX_PERMISSION_DENIED},
        {"source through a link leading out", "escape/kept", "stolen", SftpStatusException::SSH_FX_PERMISSION_DENIED},
    };
    // The cases run in order on the same files, and "file" appears in six of them, so a rename
    // that wrongly went through would also upset the cases after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto status = sendTwoPaths(server, POSIX_RENAME, c.oldPath, c.newPath);
        EXPECT_EQ(status.code, c.code) << status.message;
        EXPECT_FALSE(status.message.empty());
    }
    // Every name used as a source or target is checked once after the loop. "file" must still hold
    // "f" even though it was the target of two refused renames and the source of four.
    EXPECT_EQ(readTextFile(server.root() / "file"), "f");
    EXPECT_EQ(readTextFile(server.root() / "full" / "child"), "c");
    EXPECT_TRUE(fs::is_directory(server.root() / "dir"));
    EXPECT_EQ(readTextFile(outside / "kept"), "outside");
    EXPECT_FALSE(fs::exists(server.root() / "stolen"));
}

// The missing source is a plain failure carrying the file system's message, not "no such file".
TEST(PosixRenameExtensionTest, MissingSourceNamesThePath) {
    ServerHarness server(withExtensions());
    auto status = sendTwoPaths(server, POSIX_RENAME, "nowhere", "target");
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    // The search accepts the name anywhere in the message, so the test holds whether the text
    // carries the path as sent or a longer one ending in it.
    EXPECT_NE(status.message.find("nowhere"), std::string::npos) << status.message;
}

// ---- statvfs@openssh.com

struct StatvfsReply {
    // The request id comes from the envelope of the reply; the eleven figures below it are the
    // payload.
    std::uint32_t id = 0;
    std::uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0;
    std::uint64_t files = 0, ffree = 0, favail = 0, fsid = 0, flag = 0, namemax = 0;
    // Bytes left over once the eleven figures are read. Zero means the payload was exactly 11 * 8
    // = 88 bytes.
    std::size_t trailing = 0;
};
// Reads the fields purely by position, as the payload has no names or tags. The pointer list is
// therefore the wire order, and moving an entry would put one figure under another's name without
// any read failing.
StatvfsReply parseStatvfs(const Bytes& message) {
    auto reply = parseExtendedReply(message);
    common::util::ByteArrayReader r(reply.data);
    StatvfsReply s;
    s.id = reply.id;
    for (auto* field : {&s.bsize, &s.frsize, &s.blocks, &s.bfree, &s.bavail, &s.files, &s.ffree, &s.favail, &s.fsid,
                        &s.flag, &s.namemax})
        *field = r.readUINT64().value();
    s.trailing = r.available();
    return s;
}

// Holds only totals, not free counts: free counts shift with ordinary activity on the volume, so
// two readings would seldom be equal. The defaulted comparison is what lets the caller detect that
// the totals moved.
struct VolumeTotals {
    std::uint64_t fundamentalBlock = 0, blocks = 0, inodes = 0;
    bool operator==(const VolumeTotals&) const = default;
};

// What coreutils' stat(1) reads through statvfs(3) itself.
VolumeTotals totalsFromStat(const fs::path& where) {
    // The output goes to a scratch directory of its own because runShell is used here for its exit
    // status, and the figures are then read back from the file.
    test_support::TempDir scratch("sftp-statvfs");
    auto out = scratch / "stat.txt";
    VolumeTotals t;
    EXPECT_EQ(test_support::runShell("stat -f -c '%S %b %c' " + test_support::shellQuote(where.string()) + " >" +
                                     test_support::shellQuote(out.string())),
              0);
    std::istringstream fields(readTextFile(out));
    fields >> t.fundamentalBlock >> t.blocks >> t.inodes;
    // The stream is in a failed state if fewer than three numbers could be read, and the raw text
    // is then printed to show what stat wrote instead.
    EXPECT_TRUE(fields) << readTextFile(out);
    return t;
}

// The figures against those stat(1) reads. Some file systems (XFS, a container's overlay on it)
// move their totals as other processes fill and empty them, so the reply is compared with readings
// taken on either side of it, asked again until the two agree.
TEST(StatVFSExtensionTest, ReplyCarriesTheVolumeFiguresAndNothingElse) {
    ServerHarness server(withExtensions());
    fs::create_directory(server.root() / "dir");

    StatvfsReply s;
    VolumeTotals before, after;
    // Each round takes a reading, a reply and a second reading. Equal readings end the loop with
    // that round's reply in s; after twenty rounds without a match the loop ends anyway and the
    // assertion on before and after reports it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        before = totalsFromStat(server.root() / "dir");
        auto replies = server.send(server.requests().extended(41, STATVFS, [] {
            common::util::ByteArrayWriter w;
            w.writeString("dir");
            return w.toByteArray();
        }()));
        // The request goes through send, which returns a list, so that the number of replies can
        // be checked and not only the content of the first.
        ASSERT_EQ(replies.size(), 1u);
        ASSERT_EQ(replyType(replies[0]), SSH_FXP_EXTENDED_REPLY);
        s = parseStatvfs(replies[0]);
        after = totalsFromStat(server.root() / "dir");
        if (before == after) break;
    }
    EXPECT_EQ(s.id, 41u);
    EXPECT_EQ(s.trailing, 0u) << "the reply carries no extension name or other field";
    EXPECT_EQ(s.frsize, s.bsize);
    EXPECT_LE(s.favail, s.ffree);
    EXPECT_LE(s.ffree, s.files);
    EXPECT_EQ(s.flag, 0u);
    EXPECT_EQ(s.namemax, 255u);
    EXPECT_LE(s.bavail, s.bfree);
    EXPECT_LE(s.bfree, s.blocks);
    // An identifier with its top bit set shows the difference: 0x80000000 widened as a signed
    // value becomes 0xFFFFFFFF80000000 and fails here, while widened as unsigned it stays
    // 0x80000000 and passes.
    EXPECT_LE(s.fsid, 0xFFFFFFFFu) << "the 32-bit identifier is widened without its sign";

    // This must come before the three comparisons below, which mean something only if the volume
    // had the same totals on both sides of the reply.
    ASSERT_EQ(before, after) << "the volume's totals never held still across one request";
    EXPECT_EQ(s.frsize, before.fundamentalBlock);
    EXPECT_EQ(s.blocks, before.blocks);
    EXPECT_EQ(s.files, before.inodes) << "the real inode count, as df -i shows it";

    // Nothing more arrives for that request: the next one is answered next.
    auto next = parseStatus(server.sendOne(server.requests().remove(42, "absent")));
    // A second answer to request 41 would still be queued ahead of this one and would show up here
    // as id 41. The remove of an absent file serves only as a marker with a known single STATUS
    // reply.
    EXPECT_EQ(next.id, 42u);
    EXPECT_EQ(server.channel().pendingBytes(), 0u);
}

// Other processes move a store's free counts between any two readings of it; a reply that took
// its figures from separate readings could put more free inodes or blocks beside a smaller
// figure they belong under. Here another thread fills and empties the served store while the
// requests go in.
TEST(StatVFSExtensionTest, FreeCountsNeverExceedTheTotalsWhileTheStoreChanges) {
    ServerHarness server(withExtensions());
    fs::create_directory(server.root() / "churn");
    // Both atomics are shared with the churn thread, which holds them by reference. They are
    // declared before the thread so that they outlive it.
    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        const std::string block(8192, 'c');
        for (int i = 0; !stop.load(); ++i) {
            // The names repeat after 64 files, for instance i = 65 uses "1" again. Each file is
            // removed before the next is written, so the store never fills up however long the
            // loop runs.
            const auto path = server.root() / "churn" / std::to_string(i % 64);
            writeTextFile(path, block);
            fs::remove(path);
            churned = i + 1;
        }
    });
    // Stops and joins the thread on every way out of the test, including the early return of a
    // failed ASSERT. Destroying a thread that is still joinable would terminate the program. As
    // the last of these locals it is destroyed first, while the server root the thread writes to
    // still exists.
    struct Stop {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Stop() {
            // The flag has to be set before the join, since the thread leaves its loop only when
            // it sees it.
            flag = true;
            thread.join();
        }
    } stopChurn{stop, churn};
    // Until the store has changed a thousand times under a thousand replies, or twenty
    // seconds on a machine too busy to let it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int replies = 0;
    // The two counts are joined by "or", so the loop goes on until both have reached 1000: with
    // 1000 replies but 400 changes it continues. Only the deadline ends it sooner.
    for (; (churned.load() < 1000 || replies < 1000) && std::chrono::steady_clock::now() < deadline; ++replies) {
        const auto id = server.nextId();
        const auto s = parseStatvfs(sendExtended(server, id, STATVFS, [](auto& w) { w.writeString("churn"); }));
        ASSERT_EQ(s.id, id);
        // The four checks form two chains, bavail <= bfree <= blocks and favail <= ffree <= files.
        // They are asserted on each reply because a mismatch would last only for the moment a
        // count was moving, and a look at the last reply would miss it.
        ASSERT_LE(s.bfree, s.blocks) << "reply " << replies;
        ASSERT_LE(s.bavail, s.bfree) << "reply " << replies;
        ASSERT_LE(s.ffree, s.files) << "reply " << replies;
        ASSERT_LE(s.favail, s.ffree) << "reply " << replies;
    }
    std::cerr << replies << " replies while the store changed " << churned.load() << " times\n";
    // The deadline can end the loop well before 1000 changes. This lower bound keeps the test from
    // passing when the store was in effect standing still.
    EXPECT_GE(churned.load(), 100) << "the store hardly changed while the replies were made";
}

TEST(StatVFSExtensionTest, FailuresAreStatuses) {
    ServerHarness server(withExtensions());
    test_support::TempDir outside("sftp-statvfs-outside");
    fs::create_symlink(outside.path(), server.root() / "escape");

    auto status = parseStatus(sendExtended(server, 5, STATVFS, [](auto& w) { w.writeString("missing/deeper"); }));
    EXPECT_EQ(status.id, 5u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_NO_SUCH_FILE);
    // The message repeats the path exactly as the client sent it, without the host directory of
    // the served root.
    EXPECT_EQ(status.message, "missing/deeper does not exist");

    // Here the link is the whole path, so asking about it would describe the volume of the
    // directory it points to. It is refused although its target exists, which separates this from
    // the missing path above.
    status = parseStatus(sendExtended(server, 6, STATVFS, [](auto& w) { w.writeString("escape"); }));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    status = parseStatus(sendExtended(server, 7, STATVFS, [](auto& w) { w.writeString("../.."); }));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
}

// ---- All three.

// A request that ends before its fields gets one failure status, whichever field is missing.
TEST(PublishedExtensionsTest, RequestCutShortIsAnsweredOnce) {
    ServerHarness server(withExtensions());
    writeTextFile(server.root() / "f", "x");
    struct Case {
        std::string_view name;
        Bytes payload;
    };
    // One complete string field, five bytes in all: the length word 0, 0, 0, 1 and then 'f'. For
    // the two-path extensions this ends the request exactly where the second path should begin.
    common::util::ByteArrayWriter onePath;
    onePath.writeString("f");
    const Case cases[] = {
        {HARDLINK, onePath.toByteArray()}, {HARDLINK, {}}, {POSIX_RENAME, onePath.toByteArray()}, {STATVFS, {}},
        {STATVFS, {0, 0, 0, 9, 'f'}},  // a length beyond the bytes there
    };
    // The table covers a missing second field, a missing first field and a field cut in the
    // middle: the last entry announces 9 bytes and supplies 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.payload.size()) + " bytes");
        auto id = server.nextId();
        auto status = parseStatus(server.sendOne(server.requests().extended(id, c.name, c.payload)));
        EXPECT_EQ(status.id, id);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    }
    // "f" was the old path of the shortened rename, so its presence shows that the request was not
    // carried out with an empty or made-up target.
    EXPECT_TRUE(fs::exists(server.root() / "f"));
}

// The one mapping behind all the statuses above, for the kinds a test cannot provoke through
// the local file layer (a layer without hard links, a listener's veto).
TEST(FileLayerStatusTest, EachKindGetsItsStatus) {
    using common::sftp::server::UnsupportedFileOperationException;
    // The failure is held as an exception_ptr, which keeps the concrete exception type. The
    // mapping can then be tried on each type without any file operation having to throw it.
    struct Case {
        const char* what;
        std::exception_ptr failure;
        FailureKinds kinds;
        std::int32_t code;
        std::string message;
    };
    // The two settings stand for callers that want different answers. With neither flag set, a
    // missing file and an unsupported operation both become the general FAILURE, as hardlink and
    // rename answer a missing path; with noSuchFile set, the missing file gets its own code, as
    // statvfs does.
    const FailureKinds plain{};
    const FailureKinds all{.noSuchFile = true, .unsupported = true};
    // Apart from the veto, each status carries the exception's own text. The end-of-data case
    // expects an empty message, and the veto case expects the code 7 it was constructed with to
    // come through unchanged.
    const Case cases[] = {
        {"sandbox refusal", std::make_exception_ptr(common::permissions::PermissionDeniedException("outside")), plain,
         SftpStatusException::SSH_FX_PERMISSION_DENIED, "outside"},
        {"EACCES", std::make_exception_ptr(platform::AccessDeniedException("/r/x")), plain,
         SftpStatusException::SSH_FX_PERMISSION_DENIED, "/r/x"},
        {"missing, plain", std::make_exception_ptr(platform::NoSuchFileException("/r/a")), plain,
         SftpStatusException::SSH_FX_FAILURE, "/r/a"},
        {"missing, asked for", std::make_exception_ptr(platform::FileNotFoundException("a does not exist")), all,
         SftpStatusException::SSH_FX_NO_SUCH_FILE, "a does not exist"},
        {"no hard links, asked for", std::make_exception_ptr(UnsupportedFileOperationException("no links")), all,
         SftpStatusException::SSH_FX_OP_UNSUPPORTED, "no links"},
        {"unsupported, plain", std::make_exception_ptr(platform::UnsupportedOperationException("no")), plain,
         SftpStatusException::SSH_FX_FAILURE, "no"},
        {"cut request", std::make_exception_ptr(platform::EOFException()), all, SftpStatusException::SSH_FX_FAILURE,
         ""},
        {"veto", std::make_exception_ptr(common::sftp::SftpStatusEventException(7, "vetoed")), plain, 7, ""},
        {"other", std::make_exception_ptr(platform::IOException("disk on fire")), all,
         SftpStatusException::SSH_FX_FAILURE, "disk on fire"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto status = fileLayerStatus(c.failure, c.kinds);
        EXPECT_EQ(status.code, c.code);
        // For the veto only the code is compared; the empty message in its row is a placeholder
        // and not an expected value.
        if (std::string_view(c.what) != "veto") {
            EXPECT_EQ(status.message, c.message);
        }
    }
    // A failure of no file-layer kind is not answered here.
    EXPECT_THROW(fileLayerStatus(std::make_exception_ptr(std::logic_error("bug")), all), std::logic_error);
}

}  // namespace
}  // namespace common::sftp::extensions::test
