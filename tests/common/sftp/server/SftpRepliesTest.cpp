// The four reply writers as they leave the subsystem, version by version; the NAME reply's size
// limit and its entry-by-entry building; the long name's columns and its recent/old date rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/sftp/FileTime.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpFile.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/LongnameFormat.h"
#include "common/sftp/server/NameReply.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace common::sftp::server::test {
namespace {

using common::sftp::FileTime;
using common::sftp::PosixPermissions;
using common::sftp::SftpFile;

// 2024-06-15 12:00:00 UTC.
constexpr std::int64_t NOW_SECONDS = 1718452800;
constexpr std::int64_t DAY_SECONDS = 86400;

// Pins the process's time zone to UTC for the life of the object, so that dates are predictable.
class UtcZone {
public:
    // The old value is copied into a string before setenv runs, because the pointer getenv returns
    // may stop being valid once the variable changes. tzset then makes the C library's local-time
    // functions take up the new zone.
    UtcZone() {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    ~UtcZone() {
        // An empty optional means TZ was not set at all. In that case it is removed again rather
        // than set to an empty string, since the C library treats an empty TZ differently from an
        // absent one.
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was unset at construction, which is a different state from a TZ holding an
    // empty string.
    std::optional<std::string> previous_;
};

// Options for a client that asks for this version, with the policy's ceiling raised to 6 so that
// the client's number decides the outcome. Under the default ceiling of 4, a client asking for 6
// would get 4 and the version 6 rows would test the wrong layout.
HarnessOptions atVersion(std::uint32_t version) {
    HarnessOptions options;
    options.clientVersion = version;
    options.configure = [](common::policy::FileSystemPolicyBuilder& b) { b.withSftpVersion(6); };
    return options;
}

// A regular file with mode rw-r--r--, so its long name starts with "-rw-r--r--". The time is in
// seconds, while the clocks in these tests take milliseconds.
SftpFileAttributes regularFile(std::int32_t uid, std::int32_t gid, std::uint64_t size, std::int64_t mtime) {
    return SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR, "UTF-8")
        .withPermissions(PosixPermissions::PosixPermissionsBuilder().fromFileModeString("rw-r--r--").build())
        .withUid(uid)
        .withGid(gid)
        .withSize(common::util::UnsignedInteger64(size))
        .withLastModifiedTime(FileTime::ofEpochSecond(mtime))
        .build();
}

// ---- SSH_FXP_STATUS.

struct StatusCase {
    const char* name;
    std::uint32_t version;
    std::string message;
    // Spelled out byte by byte instead of being built with the project's writer, so that an error
    // in the writer cannot hide in the expectation.
    Bytes tail;  // what follows the status code
};

class StatusLayoutTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLayoutTest, FieldsFollowTheVersion) {
    ServerHarness harness(atVersion(GetParam().version));
    ASSERT_EQ(harness.version(), static_cast<int>(GetParam().version));
    std::size_t before = harness.channel().replyCount();
    EXPECT_TRUE(harness.subsystem().sendStatusMessage(0x01020304, 2, GetParam().message));
    ASSERT_EQ(harness.channel().replyCount(), before + 1);

    // The type byte, the id 0x01020304 as 1 2 3 4, and the status code 2 as four bytes. The id has
    // four different bytes so that a wrong byte order would show.
    Bytes expected{fxp::STATUS, 1, 2, 3, 4, 0, 0, 0, 2};
    expected.insert(expected.end(), GetParam().tail.begin(), GetParam().tail.end());
    EXPECT_EQ(harness.channel().replies().back(), expected);
}

// Each tail is a four-byte length and the text, then the zero length of an empty language tag. An
// empty message keeps both length fields, which is why v3NoText expects eight zero bytes.
INSTANTIATE_TEST_SUITE_P(Versions, StatusLayoutTest,
                         ::testing::Values(
                             // Versions below 3 are never negotiated; the short form of a status
                             // answers only a request sent before INIT (SftpSubsystemStartupTest).
                             StatusCase{"v3", 3, "gone", {0, 0, 0, 4, 'g', 'o', 'n', 'e', 0, 0, 0, 0}},
                             StatusCase{"v3NoText", 3, "", {0, 0, 0, 0, 0, 0, 0, 0}},
                             StatusCase{"v4", 4, "gone", {0, 0, 0, 4, 'g', 'o', 'n', 'e', 0, 0, 0, 0}},
                             StatusCase{"v6", 6, "gone", {0, 0, 0, 4, 'g', 'o', 'n', 'e', 0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SftpRepliesTest, FailedStatusSendClosesTheChannelAndSaysSo) {
    ServerHarness harness;
    harness.channel().failSends(true);
    // Starts as true so that the check below passes only if the call really returned false.
    bool sent = true;
    EXPECT_NO_THROW(sent = harness.subsystem().sendStatusMessage(5, 0, "ok"));
    EXPECT_FALSE(sent);
    EXPECT_TRUE(harness.channel().isClosed());
    EXPECT_FALSE(harness.channel().wasForced());

    // A channel already gone: the same answer, and no second close.
    EXPECT_FALSE(harness.subsystem().sendStatusMessage(6, 0, "ok"));
    // The second failed status found the channel closed already, so the count stays at the one
    // close made by the first.
    EXPECT_EQ(harness.channel().closeCount(), 1);
}

// ---- SSH_FXP_HANDLE and SSH_FXP_ATTRS.

TEST(SftpRepliesTest, HandleAndAttributesRepliesCarryTheirPayloadUnchanged) {
    ServerHarness harness(atVersion(4));
    Bytes handle = bytesOf("0123456789abcdef0123456789abcdef0123");
    harness.subsystem().sendHandleMessage(9, handle);
    auto h = parseHandle(harness.channel().replies().back());
    EXPECT_EQ(h.id, 9u);
    EXPECT_EQ(h.handle, handle);

    auto attributes = regularFile(1000, 100, 1234, NOW_SECONDS);
    harness.subsystem().sendAttributesMessage(10, attributes);
    Bytes expected{fxp::ATTRS, 0, 0, 0, 10};
    // Encoded for version 4 because the harness negotiated 4. The two numbers must change
    // together, as the attribute layout depends on the version.
    auto encoded = attributes.toByteArray(4);
    expected.insert(expected.end(), encoded.begin(), encoded.end());
    EXPECT_EQ(harness.channel().replies().back(), expected);
}

// These two writers throw on a failed send, whereas sendStatusMessage catches the failure, closes
// the channel and returns false. Code that calls them has to be ready for the exception.
TEST(SftpRepliesTest, HandleAndAttributesSendFailuresReachTheCaller) {
    ServerHarness harness;
    harness.channel().failSends(true);
    EXPECT_THROW(harness.subsystem().sendHandleMessage(1, bytesOf("h")), platform::IOException);
    EXPECT_THROW(harness.subsystem().sendAttributesMessage(2, regularFile(1, 1, 1, 1)), platform::IOException);
}

// ---- SSH_FXP_NAME.

struct NameCase {
    const char* name;
    std::uint32_t version;
    bool realPath;
    bool absolute;
    // Whether the entry's name is expected to be the full path or just the last component. In the
    // table below it follows the absolute flag.
    bool nameIsPath;
    // What the long name should be: the path itself, an `ls -l` style line, or nothing because the
    // version has no such field.
    enum { PATH, FORMATTED, NONE } longname;
};

class NameLayoutTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameLayoutTest, NameAndLongNameFollowTheFlagsAndVersion) {
    const auto& c = GetParam();
    ServerHarness harness(atVersion(c.version));
    std::vector<SftpFile> files{SftpFile("/srv/data/report.txt", regularFile(1000, 1000, 1234, NOW_SECONDS))};
    std::size_t before = harness.channel().replyCount();
    std::int32_t size = harness.subsystem().sendFilenameMessage(77, files, c.realPath, c.absolute);
    ASSERT_EQ(harness.channel().replyCount(), before + 1);
    Bytes reply = harness.channel().replies().back();
    // replies() holds messages without their four-byte length field, while the returned size
    // includes it, hence the 4 added here.
    EXPECT_EQ(size, static_cast<std::int32_t>(reply.size() + 4)) << "the size counts the length field";

    auto name = parseName(reply, static_cast<int>(c.version));
    EXPECT_EQ(name.id, 77u);
    ASSERT_EQ(name.entries.size(), 1u);
    EXPECT_EQ(name.entries[0].name, c.nameIsPath ? "/srv/data/report.txt" : "report.txt");
    switch (c.longname) {
        case NameCase::PATH:
            EXPECT_EQ(name.entries[0].longname, "/srv/data/report.txt");
            break;
        case NameCase::FORMATTED:
            // The expected line comes from the subsystem itself because neither its clock nor the
            // time zone is pinned in this test, so the date column cannot be written as a literal.
            // Even when the name is a path, as in readlinkV3, the long name ends in the bare file
            // name.
            EXPECT_EQ(name.entries[0].longname,
                      harness.subsystem().formatLongnameInContext(files[0].getAttributes(), "report.txt"));
            // The first 13 characters do not depend on the clock: ten for type and permissions, a
            // space, the link count 1 and another space.
            EXPECT_EQ(name.entries[0].longname.substr(0, 13), "-rw-r--r-- 1 ");
            break;
        case NameCase::NONE:
            EXPECT_EQ(name.entries[0].longname, "");
            break;
    }
    EXPECT_EQ(name.entries[0].attributes.size()->longValue(), 1234);
}

// realPath matters for the long name at version 3: with it the path is repeated, without it a
// formatted line is written even if the name is absolute. Versions 4 and 6 have no long name in
// either case. A client asking for 2 is answered with 3, so listingV2 checks the version 3 layout
// as such a client receives it.
INSTANTIATE_TEST_SUITE_P(Writers, NameLayoutTest,
                         ::testing::Values(NameCase{"realPathV3", 3, true, true, true, NameCase::PATH},
                                           NameCase{"readlinkV3", 3, false, true, true, NameCase::FORMATTED},
                                           NameCase{"listingV3", 3, false, false, false, NameCase::FORMATTED},
                                           NameCase{"listingV2", 2, false, false, false, NameCase::FORMATTED},
                                           NameCase{"listingV4", 4, false, false, false, NameCase::NONE},
                                           NameCase{"realPathV6", 6, true, true, true, NameCase::NONE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SftpRepliesTest, NameReplyPastTheMaximumPacketIsRefusedBeforeAnythingIsSent) {
    ServerHarness harness;
    std::vector<SftpFile> files;
    // The names alone take more than 126,000 bytes (140 times 900 and the digits). The length
    // fields, the attributes and any long names bring the reply over the limit of 131328.
    for (int i = 0; i < 140; ++i)
        files.emplace_back("/d/" + std::string(900, 'a') + std::to_string(i), regularFile(1, 1, 1, NOW_SECONDS));
    std::size_t before = harness.channel().replyCount();
    try {
        harness.subsystem().sendFilenameMessage(3, files, false, false);
        FAIL() << "a reply over 131328 bytes was accepted";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "SFTP NAME response exceeds maximum packet size 131328");
    }
    // The size is checked before sending, so the client has received no part of the reply and the
    // channel stays open. The caller can still answer the request in another way.
    EXPECT_EQ(harness.channel().replyCount(), before);
    EXPECT_FALSE(harness.channel().isClosed());

    // The same entries in pages that fit are sent whole: more than the listing page limit too.
    std::vector<SftpFile> shorter;
    // Cutting the path to 20 characters leaves "/d/" and 17 letters, and the number keeps the
    // names distinct. With 120 entries the list is longer than NameReply::MAXIMUM_ENTRIES, which
    // shows that sendFilenameMessage is bound by the packet size and not by the page limit.
    for (int i = 0; i < 120; ++i)
        shorter.emplace_back(files[static_cast<std::size_t>(i)].getAbsolutePath().substr(0, 20) + std::to_string(i),
                             files[0].getAttributes());
    // The old list is replaced after the loop because the loop still reads paths and attributes
    // from it.
    files = std::move(shorter);
    harness.subsystem().sendFilenameMessage(4, files, false, false);
    EXPECT_EQ(parseName(harness.channel().replies().back()).entries.size(), 120u);
}

TEST(NameReplyTest, EntryThatDoesNotFitLeavesTheReplyAsItWas) {
    auto attributes = regularFile(1, 1, 1, NOW_SECONDS);
    // A fixed prefix in place of a real `ls -l` line keeps the entry's size easy to compute.
    auto longname = [](const SftpFile& f) { return "long " + f.getFilename(); };
    SftpFile small("/d/a", attributes);
    // One entry at version 3: name (4 + 1), long name (4 + 6), attributes.
    std::size_t entry = 5 + 10 + attributes.toByteArray(3).size();
    // The 13 bytes are the packet's head: four for the length, one for the type, four for the id
    // and four for the entry count. The rest is room for exactly two entries of the size worked
    // out above.
    NameReply reply(42, 3, "UTF-8", 13 + 2 * entry, longname);
    EXPECT_TRUE(reply.tryAdd(small));
    EXPECT_FALSE(reply.tryAdd(SftpFile("/d/bb", attributes))) << "one byte over the limit";
    // This entry is as large as the first and fills the limit to the last byte. It fits only
    // because the refused entry before it left no bytes behind, so tryAdd either writes an entry
    // whole or leaves the packet and the count unchanged.
    EXPECT_TRUE(reply.tryAdd(SftpFile("/d/c", attributes))) << "exactly at the limit";
    EXPECT_FALSE(reply.tryAdd(small));
    EXPECT_EQ(reply.count(), 2u);

    auto packet = reply.toPacket();
    EXPECT_EQ(packet.size(), 13 + 2 * entry);
    // Has to come before the bytes are read: the length field is checked below against the message
    // that follows it.
    packet.finish();
    // Skips the four-byte length field, since parseName expects a message that starts at the type
    // byte.
    Bytes message(packet.data().begin() + 4, packet.data().end());
    EXPECT_EQ(common::util::ByteArrayReader::readInt(packet.toByteArray(), 0), message.size());
    auto name = parseName(message, 3);
    EXPECT_EQ(name.id, 42u);
    ASSERT_EQ(name.entries.size(), 2u);
    EXPECT_EQ(name.entries[0].name, "a");
    EXPECT_EQ(name.entries[0].longname, "long a");
    EXPECT_EQ(name.entries[1].name, "c");
}

TEST(NameReplyTest, ListingPageStopsAtOneHundredEntries) {
    auto attributes = regularFile(1, 1, 1, NOW_SECONDS);
    // The long name function can be empty because version 4 entries carry no long name. The byte
    // limit is far above what 100 short entries need, so the count is what stops the page.
    NameReply reply(1, 4, "UTF-8", 131328, {});
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(reply.tryAdd(SftpFile("/d/f" + std::to_string(i), attributes)));
    EXPECT_FALSE(reply.tryAdd(SftpFile("/d/more", attributes)));
    EXPECT_EQ(reply.count(), NameReply::MAXIMUM_ENTRIES);
}

// ---- Long names.

class LongnameTest : public ::testing::Test {
protected:
    // Declared first, so the zone is UTC before the other members are built and is restored after
    // they are gone.
    UtcZone utc_;
    // In milliseconds, and declared before format_ because format_ is constructed with it.
    platform::ManualClock clock_{NOW_SECONDS * 1000};
    // The first pattern is for old files and shows the year; the second is for recent ones and
    // shows the time.
    LongnameFormat format_{"MMM dd  yyyy", "MMM dd HH:mm", clock_};
};

// The ids are left-aligned in 8 characters, the size is right-aligned in 11 and the date takes 12,
// with one space between columns. For 1234 this gives four spaces to fill the gid, one separator
// and seven before the size: twelve in a row.
TEST_F(LongnameTest, ColumnsOfARegularFile) {
    EXPECT_EQ(format_.format(regularFile(1000, 1000, 1234, NOW_SECONDS), "report.txt"),
              "-rw-r--r-- 1 1000     1000            1234 Jun 15 12:00 report.txt");
}

TEST_F(LongnameTest, WideValuesPushTheRestRightInsteadOfBeingCut) {
    // A nine-digit uid shifts everything after it by one character.
    EXPECT_EQ(format_.format(regularFile(123456789, 1000, 1234, NOW_SECONDS), "f"),
              "-rw-r--r-- 1 123456789 1000            1234 Jun 15 12:00 f");
    // A fourteen-digit size is written whole, with no filling before it.
    EXPECT_EQ(format_.format(regularFile(1000, 1000, 12345678901234ULL, NOW_SECONDS), "f"),
              "-rw-r--r-- 1 1000     1000     12345678901234 Jun 15 12:00 f");
}

// Set-user-id, set-group-id and sticky show as `ls -l` shows them: s or t over an execute bit,
// S or T without one.
TEST_F(LongnameTest, SpecialBitsShowAsLsShowsThem) {
    struct Case {
        std::int32_t mode;
        const char* column;
    };
    // The cases pair each special bit with and without its execute bit. 04755 has the owner's
    // execute bit and shows s, 04644 lacks it and shows S. In 02745 the group has read alone, so
    // its last character is S, and in 01776 the others lack execute, so the last one is T.
    for (const Case& c :
         {Case{04755, "-rwsr-xr-x"}, Case{04644, "-rwSr--r--"}, Case{02755, "-rwxr-sr-x"}, Case{02745, "-rwxr-Sr-x"},
          Case{01777, "-rwxrwxrwt"}, Case{01776, "-rwxrwxrwT"}, Case{07777, "-rwsrwsrwt"}, Case{0644, "-rw-r--r--"}}) {
        auto attributes =
            SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR, "UTF-8")
                .withPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(c.mode).build())
                .build();
        // The first ten characters are the type letter and the nine permission characters. The
        // mode is printed in octal if a case fails.
        EXPECT_EQ(format_.format(attributes, "f").substr(0, 10), c.column) << std::oct << c.mode;
    }
}

// A missing id is a 0 aligned to the right of its column, unlike a real id, which is aligned to
// the left. A missing time counts as second 0 and is old enough for the year form. The name is
// written as it is, spaces included.
TEST_F(LongnameTest, AbsentFieldsHaveTheirPlaceholders) {
    auto directory =
        SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY, "UTF-8")
            .withPermissions(PosixPermissions::PosixPermissionsBuilder().fromFileModeString("rwxr-x---").build())
            .build();
    // No uid, gid, size or time: zeros on the right of the id columns and the epoch's date.
    EXPECT_EQ(format_.format(directory, "sub dir"), "drwxr-x--- 1        0        0           0 Jan  1  1970 sub dir");
}

TEST_F(LongnameTest, RecentFilesShowTheTimeAndOlderOnesTheYear) {
    struct Case {
        const char* name;
        std::int64_t mtime;
        const char* text;
    };
    // A file of exactly 180 days still counts as recent, and 181 days is old. Times ahead of the
    // clock are recent however far ahead they are: the last case falls on 13 June 2034 but shows a
    // time and no year.
    for (const auto& c : {Case{"179 days ago", NOW_SECONDS - 179 * DAY_SECONDS, "Dec 19 12:00"},
                          Case{"181 days ago", NOW_SECONDS - 181 * DAY_SECONDS, "Dec 17  2023"},
                          Case{"exactly 180 days ago", NOW_SECONDS - 180 * DAY_SECONDS, "Dec 18 12:00"},
                          Case{"tomorrow", NOW_SECONDS + DAY_SECONDS, "Jun 16 12:00"},
                          Case{"ten years ahead", NOW_SECONDS + 3650 * DAY_SECONDS, "Jun 13 12:00"}}) {
        EXPECT_EQ(format_.modificationTime(FileTime::ofEpochSecond(c.mtime)), c.text) << c.name;
    }
    // One millisecond past 180 days is old.
    clock_.set((NOW_SECONDS - 180 * DAY_SECONDS) * 1000 + LongnameFormat::RECENT_MILLIS + 1);
    EXPECT_EQ(format_.modificationTime(FileTime::ofEpochSecond(NOW_SECONDS - 180 * DAY_SECONDS)), "Dec 18  2023");
}

// Text in single quotes is copied and a doubled quote inside it gives one quote, so 'o''clock'
// becomes o'clock. A single d has no padding, and dd keeps its zero as long as the third argument
// is left out. The results are local times and rely on the fixture's UTC zone.
TEST_F(LongnameTest, PolicyPatternsAreInterpretedLikeThePlatformDateFormat) {
    std::int64_t t = 1704164645;  // 2024-01-02 03:04:05 UTC
    EXPECT_EQ(LongnameFormat::formatDate("yyyy-MM-dd HH:mm:ss", t), "2024-01-02 03:04:05");
    EXPECT_EQ(LongnameFormat::formatDate("d MMMM yy", t), "2 January 24");
    EXPECT_EQ(LongnameFormat::formatDate("'at' HH 'o''clock'", t), "at 03 o'clock");
    EXPECT_EQ(LongnameFormat::formatDate("MMM dd  yyyy", t), "Jan 02  2024");
}

// `ls -l` pads a day of one digit with a space after the month name; numeric dates keep zeros.
TEST_F(LongnameTest, ADayOfOneDigitIsPaddedWithASpaceAsLsDoes) {
    const std::int64_t fifth = 1704423600;  // 2024-01-05 03:00:00 UTC
    EXPECT_EQ(LongnameFormat::formatDate("MMM dd  yyyy", fifth, true), "Jan  5  2024");
    EXPECT_EQ(LongnameFormat::formatDate("MMM dd HH:mm", fifth, true), "Jan  5 03:00");
    EXPECT_EQ(LongnameFormat::formatDate("MMMM dd", fifth, true), "January  5");
    EXPECT_EQ(LongnameFormat::formatDate("MMM dd", 1705114800, true), "Jan 13");  // two digits as they are
    EXPECT_EQ(LongnameFormat::formatDate("yyyy/MM/dd", fifth, true), "2024/01/05");
    EXPECT_EQ(LongnameFormat::formatDate("dd MMM", fifth, true), "05 Jan");
    // modificationTime takes no such argument and applies the space padding itself.
    EXPECT_EQ(format_.modificationTime(FileTime::ofEpochSecond(fifth)).substr(0, 6), "Jan  5");
}

TEST(SftpRepliesTest, SubsystemLongNamesUseThePolicyPatternsAndItsClock) {
    UtcZone utc;
    HarnessOptions options;
    options.configure = [](common::policy::FileSystemPolicyBuilder& b) {
        b.withSftpLongnameDateFormat("yyyy/MM/dd").withSftpLongnameDateFormatWithTime("HH:mm dd.MM");
    };
    ServerHarness harness(options);
    // Replaces the subsystem's clock so that recent and old are judged from a fixed moment rather
    // than from the day the test runs.
    harness.subsystem().setClock(std::make_shared<platform::ManualClock>(NOW_SECONDS * 1000));
    EXPECT_EQ(harness.subsystem().getModTimeStringInContext(FileTime::ofEpochSecond(NOW_SECONDS - DAY_SECONDS)),
              "12:00 14.06");
    // 400 days before 15 June 2024 is 12 May 2023, which is past the 180 days and so selects the
    // pattern without a time.
    EXPECT_EQ(harness.subsystem().getModTimeStringInContext(FileTime::ofEpochSecond(NOW_SECONDS - 400 * DAY_SECONDS)),
              "2023/05/12");
    // An absent time gives an empty string here, whereas a whole long name shows the epoch's date
    // for it.
    EXPECT_EQ(harness.subsystem().getModTimeStringInContext(std::nullopt), "");
    // "12:00 15.06" has 11 characters and is filled on the left to the 12 of the date column,
    // which explains the two spaces before it.
    EXPECT_EQ(harness.subsystem().formatLongnameInContext(regularFile(1, 2, 3, NOW_SECONDS), "x"),
              "-rw-r--r-- 1 1        2                  3  12:00 15.06 x");
}

// A single space and a path that could be normalised come back unchanged. The method replaces the
// empty string and leaves every other check of the path to later steps.
TEST(SftpRepliesTest, OnlyAnEmptyPathMeansTheDefaultDirectory) {
    ServerHarness harness;
    EXPECT_EQ(harness.subsystem().checkDefaultPath(" "), " ");
    EXPECT_EQ(harness.subsystem().checkDefaultPath("a/../b/"), "a/../b/");
    EXPECT_EQ(harness.subsystem().checkDefaultPath(""), harness.subsystem().getFileSystem()->getDefaultPath());
}

}  // namespace
}  // namespace common::sftp::server::test
