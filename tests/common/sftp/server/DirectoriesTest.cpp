// Listing and creating directories over the wire: the snapshot and its bounds, batches filled up
// to the packet limit without losing an entry, links listed as links, the open-directory limit
// and what a refused open leaves behind, and MKDIR's parents, permissions and attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/events/EventCodes.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpFileFilter.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "platform/FileSystem.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::events::EventCodes;
using common::sftp::SftpStatusException;

// Opens, reads, closes and creates directories through SFTP requests, and in a few tests through
// the file system object itself. A listing test fills a directory under the harness root, gets a
// handle from openDirectory, and has listAll send READDIR until a reply other than NAME arrives;
// namesOf then flattens the batches for comparison. Files must exist before the open, because the
// names are fixed at that moment. Tests about refusals also look at the handle table and the
// directory records, which must be empty again afterwards, and a RecordingListener captures or
// vetoes the events.
void touch(const fs::path& path) {
    std::ofstream(path) << "";
}

// Names run from prefix + "0" to prefix + (count - 1). A count of 0 still makes the directory,
// which the "empty" size case relies on.
void makeEntries(const fs::path& dir, int count, const std::string& prefix = "entry-") {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i)
        touch(dir / (prefix + std::to_string(i)));
}

// Every NAME reply of a listing until its STATUS, which `end` receives.
std::vector<Name> listAll(ServerHarness& h, const Bytes& handle, Status& end) {
    std::vector<Name> batches;
    // Bounds the loop, so a server that never sends its end fails the test instead of hanging it.
    // With batches of 100 entries this allows for 100,000, far above the 10,000 a directory may
    // hold.
    for (int guard = 0; guard < 1000; ++guard) {
        Bytes reply = h.sendOne(h.requests().readdir(h.nextId(), handle));
        if (replyType(reply) != fxp::NAME) {
            end = parseStatus(reply, h.version());
            return batches;
        }
        batches.push_back(parseName(reply, h.version()));
    }
    // Reached only when the guard runs out. `end` is then left as the caller passed it.
    ADD_FAILURE() << "the listing never ended";
    return batches;
}

// A multiset, not a set, so that an entry sent twice makes the comparison fail instead of
// vanishing.
std::multiset<std::string> namesOf(const std::vector<Name>& batches) {
    std::multiset<std::string> names;
    for (const auto& batch : batches)
        for (const auto& entry : batch.entries)
            names.insert(entry.name);
    return names;
}

// Harness options that differ from the defaults in one respect.
HarnessOptions atVersion(std::uint32_t version) {
    HarnessOptions options;
    options.clientVersion = version;
    return options;
}

// Holds back the start of the session, so a test can change the context, such as its packet limit,
// and then call start() itself.
HarnessOptions deferred() {
    HarnessOptions options;
    options.deferInit = true;
    return options;
}

// Returns an empty handle after recording a failure when the open is refused. Callers that expect
// success can therefore use the result directly, and some only check that it is not empty.
Bytes openDirectory(ServerHarness& h, std::string_view path) {
    Bytes reply = h.sendOne(h.requests().opendir(h.nextId(), path));
    if (replyType(reply) != fxp::HANDLE) {
        ADD_FAILURE() << "OPENDIR " << path << " answered type " << replyType(reply);
        return {};
    }
    return parseHandle(reply).handle;
}

// ---- Snapshot bounds.

struct SizeCase {
    const char* name;
    int entries;
    std::int32_t code;  // of the OPENDIR reply; -1: a handle
    // Compared only when the open is refused; the cases that expect a handle leave it empty.
    const char* message;
};

class DirectorySizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DirectorySizeTest, OpensUpToTenThousandEntries) {
    ServerHarness h;
    makeEntries(h.root() / "d", GetParam().entries);
    Bytes reply = h.sendOne(h.requests().opendir(7, "d"));
    // A negative code marks a case that must yield a handle, so there is no status to parse.
    if (GetParam().code < 0) {
        ASSERT_EQ(replyType(reply), fxp::HANDLE);
        EXPECT_EQ(parseHandle(reply).id, 7u);
        return;
    }
    auto status = parseStatus(reply);
    EXPECT_EQ(status.id, 7u);
    EXPECT_EQ(status.code, GetParam().code);
    EXPECT_EQ(status.message, GetParam().message);
    // A refused open must not leave an entry in the file system's table of open directories.
    EXPECT_EQ(h.subsystem().getFileSystem()->openDirectoryKeys().size(), 0u);
}

// 10000 entries is the last size accepted. One over and two over are separate cases because their
// messages differ. The names become part of the test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Bounds, DirectorySizeTest,
                         ::testing::Values(SizeCase{"empty", 0, -1, ""}, SizeCase{"atTheLimit", 10000, -1, ""},
                                           SizeCase{"oneOver", 10001, SftpStatusException::SSH_FX_FAILURE,
                                                    "Directory contains too many entries for an SFTP listing"},
                                           SizeCase{"twoOver", 10002, SftpStatusException::SSH_FX_FAILURE,
                                                    "Directory contains more than 10001 supported entries"}),
                         [](const auto& info) { return info.param.name; });

// Reaching the end does not invalidate the handle: the second READDIR, with id 41, gets the same
// status as the first, with id 40.
TEST(DirectoriesTest, AnEmptyDirectoryEndsAtOnceAndKeepsEnding) {
    ServerHarness h;
    fs::create_directory(h.root() / "empty");
    Bytes handle = openDirectory(h, "empty");
    for (int i = 0; i < 2; ++i) {
        auto status = h.sendForStatus(h.requests().readdir(40 + i, handle));
        EXPECT_EQ(status.id, 40u + i);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_EOF);
        EXPECT_EQ(status.message, "There are no more files");
    }
}

// ---- Listing.

TEST(DirectoriesTest, ListsEveryEntryOnceInBatchesOfAHundredThenEnds) {
    ServerHarness h;
    // 250 entries split into batches of 100, 100 and 50, which covers both full batches and a
    // partial last one.
    makeEntries(h.root() / "d", 250);
    Bytes handle = openDirectory(h, "d");
    Status end;
    auto batches = listAll(h, handle, end);

    std::vector<std::size_t> sizes;
    for (const auto& b : batches)
        sizes.push_back(b.entries.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
    auto names = namesOf(batches);
    std::multiset<std::string> expected;
    for (int i = 0; i < 250; ++i)
        expected.insert("entry-" + std::to_string(i));
    EXPECT_EQ(names, expected) << "no \".\" or \"..\", nothing twice, nothing lost";
    EXPECT_EQ(end.code, SftpStatusException::SSH_FX_EOF);
    // Version 3 entries carry the listing line, ending in the name.
    const auto& first = batches.front().entries.front();
    // The first column of the listing line is the file type, "-" for a regular file.
    EXPECT_EQ(first.longname.substr(0, 1), "-");
    // Compares the tail of the line: for "entry-7", the last 7 characters must be the name itself.
    EXPECT_EQ(first.longname.substr(first.longname.size() - first.name.size()), first.name);
    // Still the end after the end.
    EXPECT_EQ(h.sendForStatus(h.requests().readdir(h.nextId(), handle)).code, SftpStatusException::SSH_FX_EOF);
}

TEST(DirectoriesTest, VersionFourEntriesHaveNoLongName) {
    ServerHarness h(atVersion(4));
    makeEntries(h.root() / "d", 3);
    Bytes handle = openDirectory(h, "d");
    Bytes reply = h.sendOne(h.requests().readdir(1, handle));
    // parseName at version 4 reads no long name: a long name on the wire would misalign it.
    auto name = parseName(reply, 4);
    // Must hold before the loop, since an empty batch would let the type checks pass without
    // testing anything.
    ASSERT_EQ(name.entries.size(), 3u);
    for (const auto& e : name.entries)
        EXPECT_EQ(e.attributes.getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR) << e.name;
}

// Long names near the file-name limit under a small packet limit: each reply is filled until the
// next entry would not fit, and the entry that did not fit opens the next reply.
TEST(DirectoriesTest, BatchesAreFilledBySizeWithoutLosingAnEntry) {
    const std::uint32_t limit = 4096;
    ServerHarness h(deferred());
    // The limit is set between construction and start(), so it is in force for the whole session.
    h.context().setMaximumPacketLength(limit);
    h.start();
    fs::create_directory(h.root() / "long");
    std::set<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        // Each name is 4 digits and 200 letters, 204 bytes. A version 3 entry carries it twice, as
        // the name and at the end of the long name, so an entry takes at least 408 bytes.
        std::string name = std::to_string(1000 + i) + std::string(200, 'n');
        touch(h.root() / "long" / name);
        expected.insert(name);
    }
    Bytes handle = openDirectory(h, "long");
    std::multiset<std::string> seen;
    Status end;
    std::size_t batches = 0;
    for (int guard = 0; guard < 100; ++guard) {
        Bytes reply = h.sendOne(h.requests().readdir(h.nextId(), handle));
        if (replyType(reply) != fxp::NAME) {
            end = parseStatus(reply);
            break;
        }
        ++batches;
        // The reply bytes do not include the four-byte length field in front of the packet, which
        // counts towards the limit.
        EXPECT_LE(reply.size() + 4, limit) << "a reply passed the packet limit";
        for (const auto& e : parseName(reply).entries)
            seen.insert(e.name);
    }
    EXPECT_EQ(end.code, SftpStatusException::SSH_FX_EOF);
    // At 408 bytes or more per entry, no more than 10 fit into 4096 bytes, so 60 entries need at
    // least 6 replies.
    EXPECT_GT(batches, 5u) << "the limit did not cut the listing";
    // The expected names are distinct, so turning the set into a multiset demands each of them
    // exactly once.
    EXPECT_EQ(seen, std::multiset<std::string>(expected.begin(), expected.end()));
}

// An entry too large for any reply is reported once and passed over; the listing goes on.
TEST(DirectoriesTest, AnEntryThatFitsNoReplyFailsOnceAndIsPassedOver) {
    // Too small for the one huge entry's listing line.
    ServerHarness h(deferred());
    // The 250-byte name appears twice in a version 3 entry, which makes at least 500 bytes against
    // a limit of 300. The HANDLE reply to the open still fits.
    h.context().setMaximumPacketLength(300);
    h.start();
    fs::create_directory(h.root() / "d");
    std::string huge(250, 'h');
    touch(h.root() / "d" / huge);
    Bytes handle = openDirectory(h, "d");
    touch(h.root() / "d" / "late");  // after the snapshot: never listed

    // The failed read uses up the entry. If it stayed in place, the next READDIR would fail again
    // and the client could never reach the end.
    auto failure = h.sendForStatus(h.requests().readdir(5, handle));
    EXPECT_EQ(failure.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(failure.message, "SFTP NAME response exceeds maximum packet size 300");
    EXPECT_EQ(h.sendForStatus(h.requests().readdir(6, handle)).code, SftpStatusException::SSH_FX_EOF);
}

// The names are taken at the open, but an entry is looked at again when it is read. One that has
// gone by then is dropped without failing the batch or ending the listing early.
TEST(DirectoriesTest, AnEntryRemovedAfterTheOpenIsLeftOut) {
    ServerHarness h;
    makeEntries(h.root() / "d", 3);
    Bytes handle = openDirectory(h, "d");
    fs::remove(h.root() / "d" / "entry-1");
    Status end;
    EXPECT_EQ(namesOf(listAll(h, handle, end)), (std::multiset<std::string>{"entry-0", "entry-2"}));
    EXPECT_EQ(end.code, SftpStatusException::SSH_FX_EOF);
}

// Entries are looked at without following links: a dangling link and a link to a directory are
// both listed, as links.
TEST(DirectoriesTest, LinksAreListedAsLinksEvenWhenDangling) {
    // The two versions show the type in different places: version 3 in the first letter of the
    // long name, version 4 in the type of the attributes.
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        ServerHarness h(atVersion(static_cast<std::uint32_t>(version)));
        fs::create_directories(h.root() / "d" / "sub");
        fs::create_symlink("sub", h.root() / "d" / "to-dir");
        fs::create_symlink("missing", h.root() / "d" / "dangling");
        // Resolved from "d", this climbs through "sub" and "d" to the root and comes back down to
        // d/sub. It passes through ".." but stays within the sandbox.
        fs::create_symlink("sub/../../d/sub", h.root() / "d" / "inside");
        Bytes handle = openDirectory(h, "d");
        Status end;
        auto batches = listAll(h, handle, end);
        std::map<std::string, NameEntry> byName;
        for (const auto& b : batches)
            for (const auto& e : b.entries)
                byName.emplace(e.name, e);
        // The directory "sub" and the three links. The check must stop the test on a mismatch,
        // because the lookups with at() below would throw.
        ASSERT_EQ(byName.size(), 4u);
        for (const char* link : {"to-dir", "dangling", "inside"}) {
            SCOPED_TRACE(link);
            ASSERT_TRUE(byName.count(link));
            const auto& entry = byName.at(link);
            if (version >= 4) {
                EXPECT_EQ(entry.attributes.getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
            } else {
                EXPECT_EQ(entry.longname.substr(0, 1), "l");
            }
        }
        const auto& sub = byName.at("sub");
        if (version >= 4)
            EXPECT_EQ(sub.attributes.getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
        else
            EXPECT_EQ(sub.longname.substr(0, 1), "d");
    }
}

// The file layer refuses a listing that holds a link leading out of the sandbox as a whole, so
// nothing about the outside (not even the link's own attributes) is told.
// A link that leads out of the sandbox is an entry of its directory like any other: the listing
// shows it as a link, and the link itself can be looked at, read, renamed and removed. Only what
// follows it is refused, and nothing outside is touched.
TEST(DirectoriesTest, ALinkLeadingOutOfTheSandboxIsListedAndHandledAsALink) {
    ServerHarness h;
    test_support::TempDir outsideDir("sftp-dirs-outside");
    // Made canonical so that the searches for this path in replies compare against its resolved
    // form.
    const fs::path outside = fs::canonical(outsideDir.path());
    touch(outside / "secret");
    fs::create_directory(h.root() / "d");
    touch(h.root() / "d" / "ordinary");
    fs::create_symlink(outside, h.root() / "d" / "escape");

    Bytes handle = openDirectory(h, "d");
    Status end;
    auto batches = listAll(h, handle, end);
    EXPECT_EQ(namesOf(batches), (std::multiset<std::string>{"escape", "ordinary"}));
    for (const Name& batch : batches)
        for (const NameEntry& entry : batch.entries)
            if (entry.name == "escape") {
                EXPECT_EQ(entry.longname.front(), 'l') << entry.longname;
                // The listing line must not show the link's target, for example by appending it to
                // the name.
                EXPECT_EQ(entry.longname.find(outside.string()), std::string::npos);
            }
    // Closed here so that the count of open directories at the end of the test can be 0.
    h.sendForStatus(h.requests().close(h.nextId(), handle));

    Bytes lstat = h.sendOne(h.requests().lstat(h.nextId(), "d/escape"));
    ASSERT_EQ(replyType(lstat), fxp::ATTRS);
    EXPECT_EQ(parseAttrs(lstat, h.version()).attributes->toPermissionsString().front(), 'l');
    Bytes link = h.sendOne(h.requests().readlink(h.nextId(), "d/escape"));
    ASSERT_EQ(replyType(link), fxp::NAME);
    // READLINK reads the link itself, so it does return the target's path, unlike the listing line
    // and the refusals below.
    EXPECT_EQ(parseName(link, h.version()).entries.at(0).name, outside.string());

    // Following it is refused, without naming where it leads.
    for (const Bytes& request :
         {h.requests().stat(h.nextId(), "d/escape"), h.requests().opendir(h.nextId(), "d/escape"),
          h.requests().stat(h.nextId(), "d/escape/secret"), h.requests().open(h.nextId(), "d/escape/secret", 0x01),
          h.requests().realpath(h.nextId(), "d/escape"), h.requests().remove(h.nextId(), "d/escape/secret")}) {
        // Some of these paths end at the link and others pass through it to "secret"; both forms
        // must be refused with the same code.
        Status s = h.sendForStatus(request);
        EXPECT_EQ(s.code, SftpStatusException::SSH_FX_PERMISSION_DENIED) << s.message;
        EXPECT_EQ(s.message.find(outside.string()), std::string::npos) << s.message;
    }
    // Renamed onto a way out: refused; renamed within the root and removed: done, as a link.
    EXPECT_EQ(h.sendForStatus(h.requests().rename(h.nextId(), "d/escape", "d/escape/moved")).code,
              SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_EQ(h.sendForStatus(h.requests().rename(h.nextId(), "d/escape", "renamed")).code,
              SftpStatusException::SSH_FX_OK);
    // The rename moved the link and not what it points to, so the entry under the new name is
    // still a link.
    EXPECT_TRUE(fs::is_symlink(h.root() / "renamed"));
    EXPECT_EQ(h.sendForStatus(h.requests().remove(h.nextId(), "renamed")).code, SftpStatusException::SSH_FX_OK);
    EXPECT_FALSE(fs::exists(fs::symlink_status(h.root() / "renamed")));
    // Removing the link must leave its target's content alone.
    EXPECT_TRUE(fs::exists(outside / "secret"));
    EXPECT_EQ(h.subsystem().getFileSystem()->openDirectoryKeys().size(), 0u);
}

// A name holding "\" is one ordinary name on POSIX, listed and created as such.
TEST(DirectoriesTest, BackslashIsAnOrdinaryCharacterOfAName) {
    ServerHarness h;
    fs::create_directory(h.root() / "d");
    EXPECT_EQ(h.sendForStatus(h.requests().mkdir(1, "d/a\\b")).code, SftpStatusException::SSH_FX_OK);
    EXPECT_TRUE(fs::is_directory(h.root() / "d" / "a\\b"));
    // If "\" were taken as a separator, "d/a\b" would need or create a directory "a". Its absence
    // shows that the name was kept whole.
    EXPECT_FALSE(fs::exists(h.root() / "d" / "a"));
    Bytes handle = openDirectory(h, "d");
    Status end;
    EXPECT_EQ(namesOf(listAll(h, handle, end)), (std::multiset<std::string>{"a\\b"}));
}

// ---- Opening: refusals, the default directory, handle kinds.

TEST(DirectoriesTest, OpenRefusesWhatIsNoReadableDirectory) {
    ServerHarness h;
    touch(h.root() / "plain");
    struct Case {
        std::string path;
        std::int32_t code;
        std::string message;
    };
    // An empty message means that the text is not compared, only the code. "/" lies above the
    // sandbox root, hence the denial.
    for (const Case& c : std::vector<Case>{
             {"plain", SftpStatusException::SSH_FX_FAILURE, "plain is not a directory"},
             {"missing", SftpStatusException::SSH_FX_NO_SUCH_FILE, "missing does not exist"},
             {"/", SftpStatusException::SSH_FX_PERMISSION_DENIED, ""},
         }) {
        SCOPED_TRACE(c.path);
        // Created anew for each case, so the count of one below covers just that case's open.
        RecordingListener events;
        auto status = h.sendForStatus(h.requests().opendir(9, c.path));
        EXPECT_EQ(status.id, 9u);
        EXPECT_EQ(status.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(status.message, c.message);
        }
        auto opened = events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_OPENED);
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_FALSE(opened[0].success);
        EXPECT_EQ(opened[0].text("FILE_NAME"), c.path);
        // No handle was made, so the failure event must not carry one.
        EXPECT_FALSE(opened[0].has("HANDLE"));
    }
    EXPECT_EQ(h.subsystem().directoryRecordCount(), 0u);
}

// The empty path must lead to the harness root, which is recognized by the one file in it.
TEST(DirectoriesTest, AnEmptyPathOpensTheDefaultDirectory) {
    ServerHarness h;
    touch(h.root() / "at-home");
    Bytes handle = openDirectory(h, "");
    Status end;
    EXPECT_EQ(namesOf(listAll(h, handle, end)), (std::multiset<std::string>{"at-home"}));
}

TEST(DirectoriesTest, ReadingAFileOrUnknownHandleIsRefused) {
    ServerHarness h;
    touch(h.root() / "f");
    Bytes fileHandle = h.openHandle("f", 0x01);
    // A handle of an open file, one that was never issued and one of no bytes get the same answer,
    // so the reply does not tell the client which case it was.
    for (const Bytes& handle : {fileHandle, bytesOf("not-a-handle"), Bytes{}}) {
        auto status = h.sendForStatus(h.requests().readdir(3, handle));
        EXPECT_EQ(status.id, 3u);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
        EXPECT_EQ(status.message, "Handle is not an open directory");
    }
}

TEST(DirectoriesTest, ARequestCutShortGetsOneFailure) {
    ServerHarness h;
    // OPENDIR with its id but no path; READDIR without an id.
    auto cut = h.sendForStatus(rawMessage(fxp::OPENDIR, Bytes{0, 0, 0, 12}));
    // Four bytes are enough for the id, so it is echoed. The second request has only two bytes,
    // and its reply uses 0xFFFFFFFF instead.
    EXPECT_EQ(cut.id, 12u);
    EXPECT_EQ(cut.code, SftpStatusException::SSH_FX_FAILURE);
    auto noId = h.sendForStatus(rawMessage(fxp::READDIR, Bytes{0, 0}));
    EXPECT_EQ(noId.id, 0xFFFFFFFFu);
    EXPECT_EQ(noId.code, SftpStatusException::SSH_FX_FAILURE);
}

// ---- The open-directory limit and its records.

TEST(DirectoriesTest, FiftyOpenDirectoriesAtMostUntilOneIsClosed) {
    ServerHarness h;
    fs::create_directory(h.root() / "d");
    std::vector<Bytes> handles;
    for (int i = 0; i < 50; ++i)
        handles.push_back(openDirectory(h, "d"));
    // The same directory was opened 50 times, and each open has a record of its own: the limit
    // counts handles, not distinct paths.
    ASSERT_EQ(h.subsystem().directoryRecordCount(), 50u);

    // Created after the 50 successful opens, so an empty event list says something about the
    // refused one alone.
    RecordingListener events;
    auto refused = h.sendForStatus(h.requests().opendir(77, "d"));
    EXPECT_EQ(refused.id, 77u);
    // SSH_FX_QUOTA_EXCEEDED is not a version 3 code.
    EXPECT_EQ(refused.code, SftpStatusException::SSH_FX_FAILURE);
    EXPECT_EQ(refused.message, "Maximum concurrent directory handles exceeded");
    EXPECT_TRUE(events.events().empty()) << "a refused open fires nothing";

    // Closing one handle drops the count to 49, and the next open must succeed again.
    EXPECT_EQ(h.sendForStatus(h.requests().close(h.nextId(), handles.back())).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(h.subsystem().directoryRecordCount(), 49u);
    EXPECT_FALSE(openDirectory(h, "d").empty());
}

TEST(DirectoriesTest, OpenAndCloseEventsCountTheNameRepliesSent) {
    ServerHarness h;
    makeEntries(h.root() / "d", 150);
    RecordingListener events;
    Bytes handle = openDirectory(h, "d");
    std::int64_t sent = 0;
    // 150 entries make exactly two NAME replies, of 100 and 50. Stopping here keeps the end status
    // out of the exchange, so the sum covers NAME replies only.
    for (int i = 0; i < 2; ++i) {
        Bytes reply = h.sendOne(h.requests().readdir(h.nextId(), handle));
        ASSERT_EQ(replyType(reply), fxp::NAME);
        // Adds the four-byte length field of each packet, which the reply bytes leave out but the
        // reported total includes.
        sent += static_cast<std::int64_t>(reply.size()) + 4;
    }
    EXPECT_EQ(h.sendForStatus(h.requests().close(h.nextId(), handle)).code, SftpStatusException::SSH_FX_OK);

    auto opened = events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_OPENED);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].success);
    EXPECT_EQ(opened[0].text("FILE_NAME"), "d");
    auto closed = events.withCode(EventCodes::EVENT_SFTP_DIR);
    ASSERT_EQ(closed.size(), 1u);
    const auto* bytes = closed[0].get<std::int64_t>("BYTES_TRANSFERED");
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(*bytes, sent);
}

// A listener's refusal of the open answers with its status and leaves neither a handle nor a
// record: many refused opens still leave room for the next one.
TEST(DirectoriesTest, ARefusedOpenLeavesNothingRegistered) {
    ServerHarness h;
    fs::create_directory(h.root() / "d");
    RecordingListener events;
    events.setVeto([](const common::events::Event& e) {
        // Only the success event is refused. The test of getState() leaves a failure event for the
        // same open unrefused, so it would show up in the count below.
        if (e.getCode() == EventCodes::EVENT_SFTP_DIRECTORY_OPENED && e.getState())
            throw common::sftp::SftpStatusEventException(SftpStatusException::SSH_FX_PERMISSION_DENIED, "not today");
    });
    // 60 is more than the 50 directories that may be open at once. If refused opens kept their
    // records, the 51st would get the limit's message instead of the listener's.
    for (int i = 0; i < 60; ++i) {
        auto status = h.sendForStatus(h.requests().opendir(100 + i, "d"));
        ASSERT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED) << i;
        EXPECT_NE(status.message.find("not today"), std::string::npos) << status.message;
    }
    EXPECT_EQ(events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_OPENED).size(), 60u) << "no second event per open";
    EXPECT_EQ(h.subsystem().getFileSystem()->openDirectoryKeys().size(), 0u);
    EXPECT_EQ(h.subsystem().directoryRecordCount(), 0u);
    // An empty function removes the veto, so the last open shows that the session still works
    // normally.
    events.setVeto({});
    EXPECT_FALSE(openDirectory(h, "d").empty());
}

// A handle that never reached the client is taken back: no record, no table entry, and the open
// is closed for listeners exactly once.
TEST(DirectoriesTest, AnOpenWhoseHandleCouldNotBeSentIsTakenBack) {
    ServerHarness h;
    fs::create_directory(h.root() / "d");
    RecordingListener events;
    // Switched on after the harness is up, so the version exchange has already gone through and
    // the reply with the handle is what gets lost.
    h.channel().failSends(true);
    EXPECT_TRUE(h.send(h.requests().opendir(1, "d"), 1, std::chrono::milliseconds(300)).empty());
    // No reply arrives to wait for, so the server's remaining work has to finish before the
    // records and events are examined.
    h.drain();
    EXPECT_EQ(h.subsystem().directoryRecordCount(), 0u);
    // The file system may be gone after the failed send, so the pointer is tested first.
    if (auto files = h.subsystem().getFileSystem()) {
        EXPECT_EQ(files->openDirectoryKeys().size(), 0u);
    }
    ASSERT_EQ(events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_OPENED).size(), 1u);
    auto closed = events.withCode(EventCodes::EVENT_SFTP_DIR);
    ASSERT_EQ(closed.size(), 1u);
    // The close event is marked as failed, which sets it apart from a close the client asked for.
    EXPECT_FALSE(closed[0].success);
}

// ---- The listing through the file system, with a filter.

class FailingFilter : public common::sftp::SftpFileFilter {
public:
    // Gives the three outcomes a listing must handle: an exception for "bad", a silent omission
    // for "skipped", and acceptance for other names.
    bool matches(std::string_view name) const override {
        if (name == "bad") throw platform::IOException("the filter gave up on bad");
        return name != "skipped";
    }
};

TEST(DirectoriesTest, AFilterFailureComesAfterTheEntriesBeforeItAndIsPassedOver) {
    ServerHarness h;
    fs::create_directory(h.root() / "d");
    for (const char* name : {"a", "bad", "skipped", "z"})
        touch(h.root() / "d" / name);
    auto files = h.subsystem().getFileSystem();
    // Opened directly on the file system, because an OPENDIR request has no way to pass a filter.
    auto handle = files->openDirectory("d", std::make_shared<FailingFilter>());

    // Whatever the listing order, each entry comes out once, the failure once, and then the end.
    std::multiset<std::string> names;
    int failures = 0;
    // If the order is a, bad, skipped, z, the calls return "a", throw, return "z" and then return
    // an empty batch. The bound of 10 stops a listing that keeps failing on the same entry.
    for (int guard = 0; guard < 10; ++guard) {
        try {
            auto batch = files->readDirectory(handle);
            // An empty batch is the end of the listing at this level; the wire tests see it as an
            // EOF status.
            if (batch.empty()) break;
            for (const auto& f : batch)
                names.insert(f.getFilename());
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), "the filter gave up on bad");
            ++failures;
        }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(names, (std::multiset<std::string>{"a", "z"}));
}

// ---- MKDIR.

TEST(DirectoriesTest, MakesDirectoriesByRelativeAndNestedPaths) {
    ServerHarness h;
    fs::create_directory(h.root() / "sub");
    RecordingListener events;
    // One path directly in the root, one inside an existing directory and one with a trailing
    // slash, which must not count as a further, empty name.
    for (const char* path : {"plain", "sub/nested", "sub/trailing/"}) {
        SCOPED_TRACE(path);
        auto status = h.sendForStatus(h.requests().mkdir(2, path));
        EXPECT_EQ(status.id, 2u);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK);
        // The text is compared exactly, spelling included.
        EXPECT_EQ(status.message, "The operation completed sucessfully");
        EXPECT_TRUE(fs::is_directory(h.root() / path));
    }
    auto made = events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_CREATED);
    ASSERT_EQ(made.size(), 3u);
    EXPECT_TRUE(made[0].success);
    EXPECT_EQ(made[0].text("FILE_NAME"), "plain");
}

TEST(DirectoriesTest, ARefusedMkdirAnswersWithTheRefusalAndKeepsTheDirectory) {
    ServerHarness h;
    RecordingListener events;
    events.setVeto([](const common::events::Event& e) {
        // Refuses the event whatever its state, so a failure event fired after the refusal would
        // be vetoed as well. The count of one below shows that none is fired.
        if (e.getCode() == EventCodes::EVENT_SFTP_DIRECTORY_CREATED)
            throw common::sftp::SftpStatusEventException(SftpStatusException::SSH_FX_QUOTA_EXCEEDED, "full");
    });
    auto status = h.sendForStatus(h.requests().mkdir(5, "made"));
    EXPECT_EQ(status.id, 5u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);  // the veto's code is not a version 3 one
    EXPECT_NE(status.message.find("full"), std::string::npos) << status.message;
    // The event comes after the directory has been made, and the refusal does not remove it again.
    EXPECT_TRUE(fs::is_directory(h.root() / "made"));
    EXPECT_EQ(events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_CREATED).size(), 1u) << "no further event";
}

TEST(DirectoriesTest, MakingWhatExistsAnswersAlreadyExists) {
    ServerHarness h;
    fs::create_directory(h.root() / "dir");
    touch(h.root() / "file");
    // The link itself occupies the name although its target does not exist, so MKDIR must treat
    // the path as taken.
    fs::create_symlink("nowhere", h.root() / "dangling");
    RecordingListener events;
    for (const char* path : {"dir", "file", "dangling"}) {
        SCOPED_TRACE(path);
        auto status = h.sendForStatus(h.requests().mkdir(4, path));
        // SSH_FX_FILE_ALREADY_EXISTS from version 4 (StatusCodesByVersionTest); version 3 lacks it.
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
        EXPECT_EQ(status.message, "The operation failed");
    }
    EXPECT_FALSE(fs::exists(h.root() / "nowhere")) << "nothing was made through the dangling link";
    auto made = events.withCode(EventCodes::EVENT_SFTP_DIRECTORY_CREATED);
    ASSERT_EQ(made.size(), 3u);
    EXPECT_FALSE(made[0].success);
}

TEST(DirectoriesTest, AMissingParentIsMadeOnlyWhenThePolicyAllows) {
    // Each setting gets a new harness and so a new root; the directory made under one policy
    // cannot affect the other.
    for (bool mustExist : {true, false}) {
        SCOPED_TRACE(mustExist);
        HarnessOptions options;
        options.configure = [mustExist](common::policy::FileSystemPolicyBuilder& b) {
            b.withMkdirParentMustExist(mustExist);
        };
        ServerHarness h(options);
        auto status = h.sendForStatus(h.requests().mkdir(6, "missing/child"));
        if (mustExist) {
            EXPECT_EQ(status.code, SftpStatusException::SSH_FX_NO_SUCH_FILE);
            EXPECT_EQ(status.message, "The parent folder does not exist!");
            EXPECT_FALSE(fs::exists(h.root() / "missing"));
        } else {
            EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK);
            EXPECT_TRUE(fs::is_directory(h.root() / "missing" / "child"));
        }
    }
}

// Follows links, which makes no difference for the plain directories it is used on. The mask keeps
// the permission bits together with the set-id and sticky bits.
unsigned modeOf(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 07777;
}

TEST(DirectoriesTest, RequestedPermissionsAreAppliedAsMkdirWould) {
    ServerHarness h;
    // The creation mask in force, seen through a directory made the ordinary way.
    fs::create_directory(h.root() / "probe");
    // Serves as the mask for the expectations below. With a umask of 022 it is 0755, so a request
    // for 0700 gives 0700, 0777 gives 0755 and 0750 gives 0750.
    const unsigned usual = modeOf(h.root() / "probe");
    auto withMode = [](std::int32_t mode) {
        return SftpFileAttributesBuilder()
            .withPermissions(common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(mode).build())
            .build();
    };
    EXPECT_EQ(h.sendForStatus(h.requests().mkdir(1, "private", withMode(0700))).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(modeOf(h.root() / "private"), 0700u & usual);
    // 0777 is what OpenSSH's client asks for: it must not make a world-writable directory.
    EXPECT_EQ(h.sendForStatus(h.requests().mkdir(2, "open", withMode(0777))).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(modeOf(h.root() / "open"), usual);
    // A size means nothing to a directory; it does not fail the request.
    auto sized =
        SftpFileAttributesBuilder()
            .withSize(common::util::UnsignedInteger64(100))
            .withPermissions(common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0750).build())
            .build();
    EXPECT_EQ(h.sendForStatus(h.requests().mkdir(4, "sized", sized)).code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(modeOf(h.root() / "sized"), 0750u & usual);

    // A request ending after the path makes the directory and applies nothing.
    common::util::ByteArrayWriter bare;
    // Written by hand as type, id and path, to stop before the attributes.
    bare.write(fxp::MKDIR);
    bare.writeInt(3);
    bare.writeString("bare");
    auto status = h.sendForStatus(frame(bare.data()));
    EXPECT_EQ(status.id, 3u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(modeOf(h.root() / "bare"), usual);
}

TEST(DirectoriesTest, TheRootCannotBeMade) {
    HarnessOptions options;
    // With the sandbox on, "/" would be refused for lying outside it. Turned off, the path gets as
    // far as the check for the root itself.
    options.sandbox = false;
    ServerHarness h(options);
    auto files = h.subsystem().getFileSystem();
    try {
        // Called directly, since the exception's own text is what is checked here.
        files->makeDirectory("/", std::nullopt);
        ADD_FAILURE() << "made the root";
    } catch (const common::permissions::PermissionDeniedException& e) {
        EXPECT_STREQ(e.what(), "Unable to create root file");
    }
}

// Root passes every permission test, so as root this runs again in a child as "nobody".
TEST(DirectoriesTest, AnUnwritableParentRefusesWithTheParentsPath) {
    test_support::TempDir probe("sftp-dirs-owner");
    touch(probe.path() / "f");
    // A file just created belongs to the user the process runs as, so its owner tells whether this
    // is root.
    if (platform::fileStatus(probe.path() / "f", false)->uid == 0) {
        // The link leads to the running test program, which is what the child has to execute.
        fs::path self = fs::read_symlink("/proc/self/exe");
        // The filter selects this test alone. In the child the owner check finds a user other than
        // root, so it runs the real test below and does not start another child.
        std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + self.string() +
                              "' --gtest_filter=DirectoriesTest.AnUnwritableParentRefusesWithTheParentsPath "
                              "> /dev/null 2>&1";
        // The child's output is discarded; exit status 0 is the sign that its run passed.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return;
    }
    ServerHarness h;
    fs::create_directory(h.root() / "locked");
    fs::permissions(h.root() / "locked", fs::perms(0555));
    auto status = h.sendForStatus(h.requests().mkdir(8, "locked/x"));
    // Write permission is restored before the checks, so the tree can be cleaned up even if "x"
    // was made by mistake.
    fs::permissions(h.root() / "locked", fs::perms(0755));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    // Names the parent, with a trailing slash, and not the requested "locked/x": the missing
    // permission is the parent's.
    EXPECT_EQ(status.message, "The user does not have permission to write/create in locked/");
    EXPECT_FALSE(fs::exists(h.root() / "locked" / "x"));
}

}  // namespace
}  // namespace common::sftp::server::test
