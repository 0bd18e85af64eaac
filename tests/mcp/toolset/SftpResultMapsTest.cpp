/*
 * Checks the JSON maps that tool results carry for SFTP attributes and files, by key, key order
 * and value. Attributes reach the tests by two routes: packed as a version 3 packet and decoded
 * again, so the type is worked out from the mode, or assembled in a builder with the type given
 * outright. The parameterised test covers types and permission text; the plain tests cover
 * optional keys, number limits, time rounding and the file map around the attribute map.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/sftp/FileTime.h"
#include "common/sftp/PosixPermissions.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/UnsignedInteger64.h"
#include "mcp/toolset/SftpResultMaps.h"

namespace mcp::toolset {
namespace {

using common::sftp::FileTime;
using common::sftp::PosixPermissions;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpFileAttributesBuilder;
using framework::Json;

// Version-3 attributes as a server sends them: the type comes only from the mode's file-type bits.
SftpFileAttributes version3(std::uint32_t mode, std::optional<std::pair<std::int32_t, std::int32_t>> ids = {}) {
    common::util::ByteArrayWriter writer;
    // The flag word tells the reader which fields follow, so a flag must be set exactly when its
    // field is written. The protocol puts the ids before the mode; swapped, the reader would take
    // a uid for the mode.
    writer.writeInt(SftpFileAttributes::SSH_FILEXFER_ATTR_PERMISSIONS |
                    (ids ? SftpFileAttributes::SSH_FILEXFER_ATTR_UIDGID : 0));
    if (ids) {
        writer.writeInt(ids->first);
        writer.writeInt(ids->second);
    }
    writer.writeInt(mode);
    common::util::ByteArrayReader reader(writer.toByteArray());
    return SftpFileAttributesBuilder::of(reader, 3, std::nullopt).build();
}

SftpFileAttributes ofType(int type) {
    return SftpFileAttributesBuilder::ofType(type, std::nullopt).build();
}

// Keys come back in iteration order, so comparing the vector checks order as well as presence.
// That works because Json keeps insertion order: a sorted map would yield "directory" before
// "type".
std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

struct TypeCase {
    const char* name;
    SftpFileAttributes attributes;
    // Type codes as the cases use them: 1 file, 2 directory, 3 link, 4 special, 5 unknown, 6
    // socket, 7 character device, 8 block device, 9 fifo.
    int type;
    bool directory, file, link;
    const char* permissions;  // nullptr: no "permissions" key
};

class SftpAttributesTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SftpAttributesTypeTest, ShowsTheTypeItsFlagsAndThePermissionText) {
    const TypeCase& c = GetParam();
    Json map = sftpAttributesToMap(c.attributes);
    EXPECT_EQ(map["type"], c.type);
    EXPECT_EQ(map["directory"], c.directory);
    EXPECT_EQ(map["file"], c.file);
    EXPECT_EQ(map["link"], c.link);
    if (c.permissions)
        EXPECT_EQ(map["permissions"], c.permissions);
    else
        EXPECT_FALSE(map.contains("permissions"));
}

// Modes are octal: 0104755 splits into 0100000 for a regular file, 04000 for set-user-id and 0755,
// which gives type 1 and "-rwxr-xr-x". With no type bits, as in 0644, the type is 5 and the text
// still starts with "-". The names end up in the test names, so they must be unique and hold no
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Types, SftpAttributesTypeTest,
    ::testing::Values(TypeCase{"directory755v3", version3(040755), 2, true, false, false, "drwxr-xr-x"},
                      TypeCase{"file644v3", version3(0100644), 1, false, true, false, "-rw-r--r--"},
                      // The set-user-id, set-group-id and sticky bits are never shown.
                      TypeCase{"setUserId4755", version3(0104755), 1, false, true, false, "-rwxr-xr-x"},
                      TypeCase{"stickyDirectory", version3(041777), 2, true, false, false, "drwxrwxrwx"},
                      TypeCase{"symlinkv3", version3(0120777), 3, false, false, true, "lrwxrwxrwx"},
                      TypeCase{"charDevice", version3(020666), 7, false, false, false, "crw-rw-rw-"},
                      TypeCase{"blockDevice", version3(060660), 8, false, false, false, "brw-rw----"},
                      TypeCase{"fifo", version3(010600), 9, false, false, false, "prw-------"},
                      TypeCase{"socket", version3(0140755), 6, false, false, false, "srwxr-xr-x"},
                      TypeCase{"noTypeBits", version3(0644), 5, false, false, false, "-rw-r--r--"},
                      TypeCase{"unknownV4", ofType(5), 5, false, false, false, nullptr},
                      TypeCase{"specialV4", ofType(4), 4, false, false, false, nullptr},
                      TypeCase{"linkV4", ofType(3), 3, false, false, true, nullptr}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

// Size, times, owner and permissions that were not set are left out altogether, not written as
// null or zero.
TEST(SftpResultMapsTest, AttributesWithNothingButATypeHoldExactlyTheFourTypeKeys) {
    EXPECT_EQ(keysOf(sftpAttributesToMap(ofType(1))), (std::vector<std::string>{"type", "directory", "file", "link"}));
}

TEST(SftpResultMapsTest, EveryValuePresentComesInTheFixedKeyOrder) {
    // Put in another order than the map's, to show the order is the map's own.
    auto attributes = SftpFileAttributesBuilder::ofType(1, std::nullopt)
                          .withLastAccessTime(FileTime::ofEpochSecond(20))
                          .withLastModifiedTime(FileTime::ofEpochSecond(10, 500'000'000))
                          .withGid(-2)
                          .withUid(1000)
                          .withGroup("staff")
                          .withUsername("alice")
                          .withPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0640).build())
                          .withSize(common::util::UnsignedInteger64::fromUint64(1024))
                          .build();
    Json map = sftpAttributesToMap(attributes);
    // Comparing the dumped text pins key order and number format together. The modified time is 10
    // s and 500,000,000 ns, so 10 * 1000 + 500 = 10500, and the gid of -2 stays signed.
    EXPECT_EQ(map.dump(),
              R"({"type":1,"directory":false,"file":true,"link":false,"size":1024,"permissions":"-rw-r-----",)"
              R"("username":"alice","group":"staff","uid":1000,"gid":-2,"lastModifiedTime":10500,)"
              R"("lastAccessTime":20000})");
}

// The size is an unsigned 64-bit value but a signed one in the map, so 2^63 wraps to the smallest
// signed value and 2^64 - 1 to -1. A consumer must reinterpret the bits as unsigned to get the
// size back.
TEST(SftpResultMapsTest, SizesAtOrAbove2To63ComeOutNegativeWithTheSameLowBits) {
    auto size = [](std::uint64_t bytes) {
        return sftpAttributesToMap(SftpFileAttributesBuilder::ofType(1, std::nullopt)
                                       .withSize(common::util::UnsignedInteger64::fromUint64(bytes))
                                       .build())["size"]
            .get<std::int64_t>();
    };
    EXPECT_EQ(size(0), 0);
    EXPECT_EQ(size(0x7fffffffffffffffULL), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(size(0x8000000000000000ULL), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(size(0xffffffffffffffffULL), -1);
}

TEST(SftpResultMapsTest, TimesAreWholeMillisecondsNeverAfterTheInstant) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t seconds, nanos, millis;
    };
    // Rounding goes towards minus infinity: -1 s plus 999,999 ns is -999.000001 ms and gives
    // -1000, where truncation would give -999. MAX / 1000 + 1 is the first whole second whose
    // product with 1000 no longer fits in 64 bits, so it checks the clamp right at its edge.
    for (const Case& c : std::vector<Case>{
             {1, 999'999'999, 1999},
             {-1, 0, -1000},
             {-1, 999'999, -1000},  // 0.999 ms before the epoch rounds down to a whole millisecond before
             {0, 0, 0},
             // Server-chosen seconds far outside the millisecond range are held at its ends.
             {MAX, 999'999'999, MAX},
             {MAX / 1000 + 1, 0, MAX},
             {MIN, 0, MIN},
         }) {
        auto attributes = SftpFileAttributesBuilder::ofType(1, std::nullopt)
                              .withLastModifiedTime(FileTime::ofEpochSecond(c.seconds, c.nanos))
                              .withLastAccessTime(FileTime::ofEpochSecond(c.seconds, c.nanos))
                              .build();
        Json map = sftpAttributesToMap(attributes);
        EXPECT_EQ(map["lastModifiedTime"].get<std::int64_t>(), c.millis) << c.seconds << "s " << c.nanos << "ns";
        EXPECT_EQ(map["lastAccessTime"].get<std::int64_t>(), c.millis) << c.seconds << "s " << c.nanos << "ns";
    }
}

TEST(SftpResultMapsTest, FileMapsHoldTheNamesAndTheAttributeMap) {
    // The root has no last segment to name it, so "/" serves as both filename and path; with no
    // listing line given, longName is present but null.
    client::sftp::SftpFile root("/", version3(040755));
    EXPECT_EQ(sftpFileToMap(root).dump(),
              R"({"filename":"/","absolutePath":"/","longName":null,"attributes":{"type":2,"directory":true,)"
              R"("file":false,"link":false,"permissions":"drwxr-xr-x"}})");

    const std::string line = "-rw-r--r--    1 alice    staff         5 May  1 10:15 notes.txt";
    client::sftp::SftpFile listed("/srv/data/notes.txt", version3(0100644, std::pair{1000, 50}), line);
    Json map = sftpFileToMap(listed);
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"filename", "absolutePath", "longName", "attributes"}));
    EXPECT_EQ(map["filename"], "notes.txt");
    EXPECT_EQ(map["absolutePath"], "/srv/data/notes.txt");
    EXPECT_EQ(map["longName"], line);
    // The nested map must equal the one made from the attributes alone, so the rules checked above
    // hold for files as well.
    EXPECT_EQ(map["attributes"], sftpAttributesToMap(listed.getAttributes()));
    EXPECT_EQ(map["attributes"]["uid"], 1000);
    EXPECT_EQ(map["attributes"]["gid"], 50);
}

}  // namespace
}  // namespace mcp::toolset
