// Reading and changing attributes over the wire: links followed or not, the default directory,
// handles of files and directories, the events with the attributes before and after, and a
// listener's refusal on either side of the reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ServerTestSupport.h"
#include "common/events/EventCodes.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::events::EventCodes;
using common::sftp::PosixPermissions;
using common::sftp::SftpStatusException;

// Sends stat, lstat, fstat, setstat and fsetstat requests to a test server and compares the
// answers with the tree under the harness root. The parameterized fixture makes the same four
// entries for protocol versions 3, 4 and 6; a test encodes a request through h.requests(), sends
// it, and decodes an ATTRS reply or a status. Changes are checked both in the status and on disk,
// with the permission bits as the probe. Where events matter, a RecordingListener is created
// before the request that should fire them. The later tests build a default harness of their own
// for listener refusals, truncated bodies and the volume lookup.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Uses symlink_status, so a link's own mode would be read, not its target's. A missing path does
// not throw: its unknown permissions come out as 07777 after the mask, which equals no mode these
// tests expect.
unsigned modeOf(const fs::path& path) {
    return static_cast<unsigned>(fs::symlink_status(path).permissions()) & 07777;
}

// Fills in permissions and nothing else, so a request built from it asks for no change of size,
// and the event test can check that NEW_ATTR has none.
SftpFileAttributes withMode(std::int32_t mode) {
    return SftpFileAttributesBuilder()
        .withPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(mode).build())
        .build();
}

// Attributes kept in an event, however the firer stored them.
std::optional<SftpFileAttributes> attributesIn(const RecordedEvent& event, std::string_view name) {
    // The plain type is tried before the optional one. An entry that is absent and one that holds
    // an empty optional both end as nullopt, so callers have one condition to test.
    if (const auto* a = event.get<SftpFileAttributes>(name)) return *a;
    if (const auto* o = event.get<std::optional<SftpFileAttributes>>(name)) return *o;
    return std::nullopt;
}

// The parameter is the client's protocol version. The member h is constructed before SetUp runs,
// so the root exists by the time the entries are made in it.
class AttributesTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        writeText(h.root() / "file", "0123456789");
        fs::create_directory(h.root() / "dir");
        // The target is relative, so it resolves against the link's own directory and leads to the
        // ten-byte file made above.
        fs::create_symlink("file", h.root() / "link");
        fs::create_symlink("nowhere", h.root() / "dangling");
    }
    // Returns a value, so it cannot use ASSERT. On a reply of another type it records a failure
    // and returns empty attributes, which keeps the test from parsing a status as an ATTRS body.
    SftpFileAttributes attrsOf(const Bytes& request) {
        Bytes reply = h.sendOne(request);
        EXPECT_EQ(replyType(reply), fxp::ATTRS);
        if (replyType(reply) != fxp::ATTRS) return SftpFileAttributes(SftpFileAttributesBuilder());
        return *parseAttrs(reply, h.version()).attributes;
    }
    // The type as the version can tell it: the type byte from 4, the mode's type bits in 3.
    static bool isLink(const SftpFileAttributes& a, int version) {
        if (version >= 4) return a.getType() == SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK;
        return a.toPermissionsString().front() == 'l';
    }

    // Static because it runs in the initializer of h.
    static HarnessOptions options() {
        HarnessOptions o;
        o.clientVersion = static_cast<std::uint32_t>(GetParam());
        // Version 6 is the highest parameter, so the policy's ceiling does not get in the way and
        // the client's version is what changes between runs.
        o.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withSftpVersion(6); };
        return o;
    }

    ServerHarness h{options()};
};

// The size tells the two apart: the target holds 10 bytes, while the link itself would have the
// length of its text "file", which is 4.
TEST_P(AttributesTest, StatFollowsLinksAndLstatDoesNot) {
    auto followed = attrsOf(h.requests().stat(1, "link"));
    ASSERT_TRUE(followed.size());
    EXPECT_EQ(followed.size()->longValue(), 10);
    EXPECT_FALSE(isLink(followed, h.version()));

    auto itself = attrsOf(h.requests().lstat(2, "link"));
    EXPECT_TRUE(isLink(itself, h.version()));
    EXPECT_TRUE(isLink(attrsOf(h.requests().lstat(3, "dangling")), h.version())) << "a dangling link still lstat-s";

    // Following the dangling link fails, and the message names the path the client sent, not the
    // "nowhere" it points to.
    auto missing = h.sendForStatus(h.requests().stat(4, "dangling"));
    EXPECT_EQ(missing.id, 4u);
    EXPECT_EQ(missing.code, SftpStatusException::SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(missing.message, "dangling is not a valid file path");
}

// Compares the empty path with the root given by its full path. Nothing alters the root between
// the two requests, so the modification times must agree.
TEST_P(AttributesTest, AnEmptyPathIsTheDefaultDirectory) {
    auto home = attrsOf(h.requests().stat(1, ""));
    auto direct = attrsOf(h.requests().stat(2, h.root().string()));
    EXPECT_EQ(home.toPermissionsString().front(), 'd');
    EXPECT_EQ(home.lastModifiedTime().getEpochSecond(), direct.lastModifiedTime().getEpochSecond());
}

// The file is opened for reading only, and fsetstat through that handle must still change its
// mode.
TEST_P(AttributesTest, FstatAndFsetstatServeFileAndDirectoryHandles) {
    Bytes file = h.openHandle("file", 0x01);
    auto byFile = attrsOf(h.requests().fstat(1, file, 0x1));  // asks only for the size from version 4
    ASSERT_TRUE(byFile.size());
    EXPECT_EQ(byFile.size()->longValue(), 10);
    EXPECT_TRUE(byFile.permissions()) << "every attribute is sent, whatever was asked for";

    Bytes dir = parseHandle(h.sendOne(h.requests().opendir(2, "dir"))).handle;
    EXPECT_EQ(attrsOf(h.requests().fstat(3, dir)).toPermissionsString().front(), 'd');

    // Mode 0700 keeps the directory searchable for its owner, where 0600 would not. The same
    // handles served fstat above, so this also shows that they stay usable.
    for (const auto& [handle, path, mode] : {std::tuple{file, "file", 0600}, std::tuple{dir, "dir", 0700}}) {
        SCOPED_TRACE(path);
        auto status = h.sendForStatus(h.requests().fsetstat(4, handle, withMode(mode)));
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK);
        EXPECT_EQ(status.message, "The attributes were set");
        EXPECT_EQ(modeOf(h.root() / path), static_cast<unsigned>(mode));
    }
}

// No handle has been opened in this test, so the four bytes cannot match one. Both request types
// give the same text.
TEST_P(AttributesTest, AnUnknownHandleIsRefusedBeforeAnythingChanges) {
    for (const Bytes& request :
         {h.requests().fstat(5, bytesOf("0123")), h.requests().fsetstat(6, bytesOf("0123"), withMode(0600))}) {
        auto status = h.sendForStatus(request);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
        EXPECT_EQ(status.message, "The handle is invalid 1");
    }
}

TEST_P(AttributesTest, SetstatAppliesTheRecordAndReportsBeforeAndAfter) {
    // Sets a known starting mode, since the one the file was created with depends on the umask.
    // OLD_ATTR can then be compared with exactly 0644.
    fs::permissions(h.root() / "file", fs::perms(0644));
    RecordingListener events;
    auto status = h.sendForStatus(h.requests().setstat(7, "file", withMode(0640)));
    EXPECT_EQ(status.id, 7u);
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_OK);
    EXPECT_EQ(status.message, "The attributes were set");
    EXPECT_EQ(modeOf(h.root() / "file"), 0640u);

    auto set = events.withCode(EventCodes::EVENT_SFTP_SET_ATTRIBUTES);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(set[0].success);
    EXPECT_EQ(set[0].text("FILE_NAME"), "file");
    auto before = attributesIn(set[0], "OLD_ATTR");
    auto after = attributesIn(set[0], "NEW_ATTR");
    // These must be ASSERTs: the lines below dereference both optionals.
    ASSERT_TRUE(before && before->permissions());
    ASSERT_TRUE(after && after->permissions());
    EXPECT_EQ(before->permissions()->asLong(), 0644);
    EXPECT_EQ(after->permissions()->asLong(), 0640);
    EXPECT_FALSE(after->size()) << "the new record is the request's, not the file's";
}

// A failed change is still reported, as one event with success false, and the request must not
// create the path.
TEST_P(AttributesTest, SetstatOfAMissingPathChangesNothing) {
    RecordingListener events;
    auto status = h.sendForStatus(h.requests().setstat(8, "ghost", withMode(0600)));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_NO_SUCH_FILE);
    EXPECT_EQ(status.message, "");
    EXPECT_FALSE(fs::exists(h.root() / "ghost"));
    auto set = events.withCode(EventCodes::EVENT_SFTP_SET_ATTRIBUTES);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_FALSE(set[0].success);
}

TEST_P(AttributesTest, StatEventsCarryTheAttributesOrTheFailure) {
    RecordingListener events;
    // The attributes are not needed, but waiting for each reply keeps the order: stats[0] belongs
    // to the stat and stats[1] to the lstat. Both request types fire the same event code.
    attrsOf(h.requests().stat(1, "file"));
    h.sendForStatus(h.requests().lstat(2, "ghost"));
    auto stats = events.withCode(EventCodes::EVENT_SFTP_GET_ATTRIBUTES);
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_TRUE(stats[0].success);
    EXPECT_EQ(stats[0].text("FILE_NAME"), "file");
    auto seen = attributesIn(stats[0], "ATTR");
    ASSERT_TRUE(seen && seen->size());
    EXPECT_EQ(seen->size()->longValue(), 10);
    EXPECT_FALSE(stats[1].success);
    EXPECT_EQ(stats[1].text("FILE_NAME"), "ghost");
}

INSTANTIATE_TEST_SUITE_P(Versions, AttributesTest, ::testing::Values(3, 4, 6), [](const auto& info) {
    // Appended: "v" + a temporary trips g++ 12's -Wrestrict false positive at -O2.
    std::string name = "v";
    name += std::to_string(info.param);
    return name;
});

// ---- Refusals by a listener.

TEST(AttributesVetoTest, ARefusalAfterTheAttributesWentOutSendsNoSecondReply) {
    ServerHarness h;
    writeText(h.root() / "file", "x");
    RecordingListener events;
    events.setVeto([](const common::events::Event& e) {
        if (e.getCode() == EventCodes::EVENT_SFTP_GET_ATTRIBUTES)
            throw common::sftp::SftpStatusEventException(SftpStatusException::SSH_FX_PERMISSION_DENIED, "too late");
    });
    // Asks for up to two replies within 300 ms, so that a status sent after the ATTRS reply would
    // be collected and break the count of one.
    auto replies = h.send(h.requests().stat(1, "file"), 2, std::chrono::milliseconds(300));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replyType(replies[0]), fxp::ATTRS);
}

TEST(AttributesVetoTest, ARefusedSetstatAnswersWithTheRefusalAndKeepsWhatWasApplied) {
    ServerHarness h;
    writeText(h.root() / "file", "x");
    fs::permissions(h.root() / "file", fs::perms(0644));
    RecordingListener events;
    events.setVeto([](const common::events::Event& e) {
        // Refuses only the event that reports success. The failure event that follows has the same
        // code and must get through to be counted below.
        if (e.getCode() == EventCodes::EVENT_SFTP_SET_ATTRIBUTES && e.getState())
            throw common::sftp::SftpStatusEventException(SftpStatusException::SSH_FX_PERMISSION_DENIED, "no chmod");
    });
    auto status = h.sendForStatus(h.requests().setstat(3, "file", withMode(0600)));
    EXPECT_EQ(status.code, SftpStatusException::SSH_FX_PERMISSION_DENIED);
    EXPECT_NE(status.message.find("no chmod"), std::string::npos) << status.message;
    // The event comes after the change, and a refusal does not roll it back: the mode went from
    // 0644 to 0600 and stays there.
    EXPECT_EQ(modeOf(h.root() / "file"), 0600u);
    auto set = events.withCode(EventCodes::EVENT_SFTP_SET_ATTRIBUTES);
    ASSERT_EQ(set.size(), 2u) << "the refusal itself is reported";
    EXPECT_FALSE(set[1].success);
}

// ---- Requests cut short and the file system's volume lookup.

TEST(AttributesEdgeTest, RequestsCutShortGetOneFailureEach) {
    ServerHarness h;
    struct Case {
        std::uint8_t type;
        Bytes body;
        std::uint32_t id;
    };
    // The id is echoed when its four bytes arrived, otherwise the reply has 0xFFFFFFFF. STAT stops
    // right after id 9; LSTAT and FSETSTAT end inside the id; FSTAT and SETSTAT announce a string
    // of 40 bytes and supply none and one. One harness takes all five, so the session must survive
    // each.
    for (const Case& c : std::vector<Case>{{fxp::STAT, {0, 0, 0, 9}, 9},
                                           {fxp::LSTAT, {0, 0}, 0xFFFFFFFF},
                                           {fxp::FSTAT, {0, 0, 0, 10, 0, 0, 0, 40}, 10},
                                           {fxp::SETSTAT, {0, 0, 0, 11, 0, 0, 0, 40, 'f'}, 11},
                                           {fxp::FSETSTAT, {0, 0, 0}, 0xFFFFFFFF}}) {
        SCOPED_TRACE(static_cast<int>(c.type));
        auto status = h.sendForStatus(rawMessage(c.type, c.body));
        EXPECT_EQ(status.id, c.id);
        EXPECT_EQ(status.code, SftpStatusException::SSH_FX_FAILURE);
    }
}

TEST(AttributesEdgeTest, VolumeOfAMissingPathNamesThePath) {
    ServerHarness h;
    auto files = h.subsystem().getFileSystem();
    // An empty path stands for the default directory, which exists, so a volume is found.
    EXPECT_NE(files->getVolume(""), nullptr);
    try {
        files->getVolume("ghost");
        ADD_FAILURE() << "a volume for a missing path";
    } catch (const platform::FileNotFoundException& e) {
        EXPECT_STREQ(e.what(), "ghost does not exist");
    }
}

}  // namespace
}  // namespace common::sftp::server::test
