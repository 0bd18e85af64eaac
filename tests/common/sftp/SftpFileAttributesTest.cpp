#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "common/sftp/SftpFileAttributes.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace common::sftp {
namespace {

using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::UnsignedInteger32;
using common::util::UnsignedInteger64;
using A = SftpFileAttributes;
using Perms = PosixPermissions::PosixPermissionsBuilder;
using Bytes = std::vector<std::uint8_t>;

// Big-endian record assembly for hand-built cases.
struct Wire {
    ByteArrayWriter w;
    Wire& u32(std::uint32_t v) {
        w.writeInt(v);
        return *this;
    }
    Wire& u64(std::uint64_t v) {
        w.writeUINT64(UnsignedInteger64::fromUint64(v));
        return *this;
    }
    Wire& byte(std::uint8_t b) {
        w.write(b);
        return *this;
    }
    Wire& str(std::string_view s) {
        w.writeBinaryString({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
        return *this;
    }
    Wire& raw(const Bytes& b) {
        w.write(b);
        return *this;
    }
    Bytes bytes() const { return w.toByteArray(); }
};

A decode(const Bytes& bytes, int version, std::optional<std::string> charset = std::nullopt) {
    ByteArrayReader reader(bytes);
    return SftpFileAttributesBuilder::of(reader, version, std::move(charset)).build();
}

TEST(SftpFileAttributesTest, EmptyInputDecodesToUnknownTypeWithNothingPresent) {
    for (int version : {3, 4, 5, 6}) {
        SCOPED_TRACE(version);
        const A a = decode({}, version);
        EXPECT_EQ(a.getFlags(), 0u);
        EXPECT_EQ(a.getType(), A::SSH_FILEXFER_TYPE_UNKNOWN);
        EXPECT_FALSE(a.hasSize() || a.hasPermissions() || a.hasUid() || a.hasGid() || a.hasUsername() || a.hasGroup() ||
                     a.hasLastAccessTime() || a.hasLastModifiedTime());
        EXPECT_TRUE(a.acl().empty());
        EXPECT_TRUE(a.extendedAttributes().empty());
        EXPECT_EQ(a.toByteArray(3), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(a.toByteArray(version), (version == 3 ? Bytes{0, 0, 0, 0} : Bytes{0, 0, 0, 0, 5}));
    }
}

TEST(SftpFileAttributesTest, Version4RegularFileHasTheExactBytesAndDecodesBack) {
    const A a = SftpFileAttributesBuilder::ofType(A::SSH_FILEXFER_TYPE_REGULAR, std::nullopt)
                    .withSize(UnsignedInteger64(1024))
                    .withUsername("alice")
                    .withGroup("staff")
                    .withPermissions(Perms().withBitmaskFlags(0644).build())
                    .withLastModifiedTime(FileTime::ofEpochSecond(1700000000))
                    .build();
    EXPECT_EQ(a.getFlags(), 0xA5u);
    const Bytes expected = Wire()
                               .u32(0xA5)
                               .byte(1)
                               .u64(1024)
                               .str("alice")
                               .str("staff")
                               .u32(0x81A4)
                               .raw({0, 0, 0, 0, 0x65, 0x53, 0xF1, 0x00})
                               .bytes();
    ASSERT_EQ(expected.size(), 43u);
    EXPECT_EQ(a.toByteArray(4), expected);

    const A back = decode(expected, 4);
    EXPECT_EQ(back.getFlags(), 0xA5u);
    EXPECT_EQ(back.getType(), A::SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_EQ(back.size()->value(), 1024u);
    EXPECT_EQ(back.username(), "alice");
    EXPECT_EQ(back.group(), "staff");
    EXPECT_FALSE(back.hasUid());
    EXPECT_FALSE(back.hasGid());
    EXPECT_EQ(back.permissions()->asLong(), 0644);
    EXPECT_EQ(back.lastModifiedTime(), FileTime::ofEpochSecond(1700000000));
    EXPECT_FALSE(back.hasLastAccessTime());
    EXPECT_EQ(back.toLogString(),
              "[type=regular size=1024 perms=-rw-r--r-- owner=alice group=staff mtime=2023-11-14T22:13:20Z]");
    EXPECT_EQ(back.toByteArray(4), expected);
}

TEST(SftpFileAttributesTest, Version3DirectoryRecordRoundTripsByteForByte) {
    const Bytes record = Wire().u32(0x0D).u64(1024).u32(0x41ED).u32(1700000001).u32(1700000002).bytes();
    ASSERT_EQ(record.size(), 24u);
    const A a = decode(record, 3);
    EXPECT_EQ(a.getType(), A::SSH_FILEXFER_TYPE_DIRECTORY);
    EXPECT_EQ(a.permissions()->asLong(), 0755);
    EXPECT_EQ(a.toPermissionsString(), "drwxr-xr-x");
    EXPECT_EQ(a.lastAccessTime().getEpochSecond(), 1700000001);
    EXPECT_EQ(a.lastModifiedTime().getEpochSecond(), 1700000002);
    EXPECT_EQ(a.toByteArray(3), record);
}

TEST(SftpFileAttributesTest, Version3TypeComesFromThePermissionWord) {
    struct Case {
        std::uint32_t word;
        int type;
    };
    for (const Case& c : {Case{0x81A4, 1}, Case{0x41ED, 2}, Case{0xA1FF, 3}, Case{0xF1A4, 4}, Case{0x3000, 5},
                          Case{0xC1ED, 6}, Case{0x21B6, 7}, Case{0x61B0, 8}, Case{0x11A4, 9}, Case{0x01A4, 5}}) {
        SCOPED_TRACE(c.word);
        const A a = decode(Wire().u32(A::SSH_FILEXFER_ATTR_PERMISSIONS).u32(c.word).bytes(), 3);
        EXPECT_EQ(a.getType(), c.type);
    }
    // Version 4 takes the type byte and ignores the word's file-type bits.
    const A v4 = decode(Wire().u32(A::SSH_FILEXFER_ATTR_PERMISSIONS).byte(3).u32(0x81A4).bytes(), 4);
    EXPECT_EQ(v4.getType(), A::SSH_FILEXFER_TYPE_SYMLINK);
    EXPECT_EQ(v4.toPermissionsString(), "lrw-r--r--");
}

TEST(SftpFileAttributesTest, SpecialPermissionBitsSurviveDecodeAndEncodeInEveryVersion) {
    for (int version : {3, 4, 5, 6}) {
        for (std::uint32_t bits : {04755u, 02775u, 01777u, 07000u}) {
            SCOPED_TRACE(std::to_string(version) + " " + std::to_string(bits));
            Wire wire;
            wire.u32(A::SSH_FILEXFER_ATTR_PERMISSIONS);
            if (version >= 4) wire.byte(A::SSH_FILEXFER_TYPE_DIRECTORY);
            wire.u32(0x4000 | bits);
            const Bytes record = wire.bytes();
            const A a = decode(record, version);
            EXPECT_EQ(a.permissions()->asLong(), bits);
            EXPECT_EQ(a.toByteArray(version), record);
            // A stat-then-set cycle copies the permissions into new attributes.
            const A copy =
                SftpFileAttributesBuilder::ofType(a.getType(), std::nullopt).withPermissions(*a.permissions()).build();
            EXPECT_EQ(copy.toByteArray(version), record);
        }
    }
    const A suid = decode(Wire().u32(4).u32(0104755).bytes(), 3);
    EXPECT_EQ(suid.toPermissionsString(), "-rwxr-xr-x");
    EXPECT_EQ(suid.permissions()->asMaskString(), "4755");
}

TEST(SftpFileAttributesTest, OwnerAndGroupTexts) {
    const A numeric = decode(Wire().u32(0x80).byte(1).str("1000").str("staff").bytes(), 4);
    EXPECT_EQ(numeric.uid(), 1000);
    EXPECT_FALSE(numeric.hasGid());
    EXPECT_EQ(numeric.username(), "1000");
    EXPECT_EQ(numeric.bestUsername(), "1000");
    EXPECT_EQ(numeric.bestGroup(), "staff");

    // Numbers without names are written as decimal texts from version 4 on.
    const A ids = SftpFileAttributesBuilder().withUid(0).withGid(0).addFlags(A::SSH_FILEXFER_ATTR_OWNERGROUP).build();
    EXPECT_EQ(ids.toByteArray(4), Wire().u32(0x80).byte(0).str("0").str("0").bytes());
    // ...while version 4 has no uid/gid field: the bit is dropped and nothing follows.
    EXPECT_EQ(SftpFileAttributesBuilder().withUid(7).withGid(8).build().toByteArray(4), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(SftpFileAttributesBuilder().withUid(-2).withGid(8).build().toByteArray(3),
              Wire().u32(2).u32(0xFFFFFFFE).u32(8).bytes());

    const A none = SftpFileAttributesBuilder().build();
    EXPECT_EQ(none.bestUsername(), "nouser");
    EXPECT_EQ(none.bestGroup(), "nogroup");
    EXPECT_FALSE(none.bestUsernameOr().has_value());
}

TEST(SftpFileAttributesTest, UidOrUsernameParsesOnlySigned32BitDecimals) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> uid;
    };
    for (const Case& c : {Case{"1000", 1000}, Case{"+5", 5}, Case{"-1", -1}, Case{"2147483647", 2147483647},
                          Case{"-2147483648", INT32_MIN}, Case{"2147483648", std::nullopt},
                          Case{"99999999999999999999", std::nullopt}, Case{"12a", std::nullopt}, Case{"", std::nullopt},
                          Case{"+", std::nullopt}, Case{" 1", std::nullopt}, Case{"alice", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const A a = SftpFileAttributesBuilder().withUidOrUsername(c.text).withGidOrGroup(c.text).build();
        EXPECT_EQ(a.uid(), c.uid);
        EXPECT_EQ(a.gid(), c.uid);
        EXPECT_EQ(a.hasUsername(), !c.uid.has_value());
        EXPECT_EQ(a.hasGroup(), !c.uid.has_value());
        EXPECT_EQ(a.getFlags(), 0u);
    }
    const A cleared = SftpFileAttributesBuilder().withUidOrUsername("5").withUidOrUsername(std::nullopt).build();
    EXPECT_FALSE(cleared.hasUid() || cleared.hasUsername());

    // withGroup keeps the owner-and-group flag in step with the names present.
    EXPECT_EQ(SftpFileAttributesBuilder().withUsername("a").withGroup(std::nullopt).build().getFlags(), 0x80u);
    EXPECT_EQ(SftpFileAttributesBuilder().addFlags(0x80).withGroup(std::nullopt).build().getFlags(), 0u);
}

TEST(SftpFileAttributesTest, VersionFieldsAndMasks) {
    // Sub-second times: seconds then nanoseconds.
    const A halfSecond = SftpFileAttributesBuilder()
                             .withLastAccessTime(FileTime::ofEpochSecond(1, 500000000))
                             .addFlags(A::SSH_FILEXFER_ATTR_SUBSECOND_TIMES)
                             .build();
    const Bytes subsecond = Wire().u32(0x108).byte(0).u64(1).u32(500000000).bytes();
    EXPECT_EQ(halfSecond.toByteArray(6), subsecond);
    EXPECT_EQ(decode(subsecond, 6).lastAccessTime(), FileTime::ofEpochSecond(1, 500000000));
    EXPECT_EQ(halfSecond.toByteArray(3), Wire().u32(0x8).u32(1).u32(0).bytes());

    // A set bit with an absent value writes zero.
    const A noAllocation = SftpFileAttributesBuilder().withSize(UnsignedInteger64(10)).addFlags(0x400).build();
    EXPECT_EQ(noAllocation.toByteArray(6), Wire().u32(0x401).byte(0).u64(10).u64(0).bytes());
    EXPECT_EQ(noAllocation.toByteArray(5), Wire().u32(0x1).byte(0).u64(10).bytes());

    // Neither the ACL bit nor an acl string exists in version 3.
    const A withAcl = SftpFileAttributesBuilder().withAcl({ACL(0, 0, 1, "")}, UnsignedInteger32(0)).build();
    EXPECT_EQ(withAcl.toByteArray(3), (Bytes{0, 0, 0, 0}));

    // Nanosecond values of a second or more carry into the seconds.
    const A carried = decode(Wire().u32(0x120).byte(1).u64(10).u32(2500000000u).bytes(), 4);
    EXPECT_EQ(carried.lastModifiedTime(), FileTime::ofEpochSecond(12, 500000000));

    // Unknown bits are kept in the flags word but never written beyond the version's mask.
    const A unknown = decode(Wire().u32(0x00010000).bytes(), 6);
    EXPECT_EQ(unknown.getFlags(), 0x00010000u);
    EXPECT_EQ(unknown.toByteArray(6), (Bytes{0, 0, 0, 0, 5}));
}

TEST(SftpFileAttributesTest, AclEntriesOnTheWire) {
    const A a = SftpFileAttributesBuilder().withAcl({ACL(0, 0, 1, "")}, UnsignedInteger32(0)).build();
    const Bytes v6 = Wire().u32(0x40).byte(0).u32(24).u32(0).u32(1).u32(0).u32(0).u32(1).u32(0).bytes();
    EXPECT_EQ(a.toByteArray(6), v6);
    const A back = decode(v6, 6);
    ASSERT_EQ(back.acl().size(), 1u);
    EXPECT_EQ(back.acl()[0], ACL(0, 0, 1, ""));
    EXPECT_EQ(back.aclFlags(), UnsignedInteger32(0));

    // Version 4 has no acl-flags; top-bit values read back as negative ints.
    const A v4 =
        SftpFileAttributesBuilder()
            .withAcl({ACL(1, 2, static_cast<std::int32_t>(0x80000000u), "bob"), ACL(3, 4, 5, "OWNER@")}, std::nullopt)
            .build();
    const Bytes v4Bytes = v4.toByteArray(4);
    EXPECT_EQ(v4Bytes, Wire()
                           .u32(0x40)
                           .byte(0)
                           .u32(4 + 16 + 3 + 16 + 6)
                           .u32(2)
                           .u32(1)
                           .u32(2)
                           .u32(0x80000000u)
                           .str("bob")
                           .u32(3)
                           .u32(4)
                           .u32(5)
                           .str("OWNER@")
                           .bytes());
    EXPECT_EQ(decode(v4Bytes, 4).acl(), v4.acl());

    // A length beyond the data: no entries, and reading goes on after the length field.
    const A overlong = decode(Wire().u32(0x240).byte(1).u32(1000).u32(0x1234).bytes(), 5);
    EXPECT_TRUE(overlong.acl().empty());
    EXPECT_EQ(overlong.attributeBits(), UnsignedInteger32(0x1234));
    const A overlongLast = decode(Wire().u32(0x40 | 0x80000000u).byte(1).u32(1000).u32(0).bytes(), 4);
    EXPECT_TRUE(overlongLast.acl().empty());
    EXPECT_TRUE(overlongLast.extendedAttributes().empty());
}

TEST(SftpFileAttributesTest, ExtendedPairsRoundTrip) {
    const A a =
        SftpFileAttributesBuilder().withExtendedAttribute("alpha", {1, 2, 3}).withExtendedAttribute("beta", {}).build();
    for (int version : {3, 4, 5, 6}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(decode(a.toByteArray(version), version).extendedAttributes(), a.extendedAttributes());
    }
    // A later pair with the same name replaces the earlier one.
    const A dup = decode(Wire().u32(0x80000000u).u32(2).str("k").str("1").str("k").str("2").bytes(), 3);
    EXPECT_EQ(dup.extendedAttributes().at("k"), (Bytes{'2'}));
}

// Every field a version carries must come back from its own encoding, and the re-encoding
// must be identical; fields the version lacks must come back absent.
struct RoundTripCase {
    const char* name;
    int version;
    std::uint32_t extraFlags;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, EncodedFieldsDecodeBack) {
    const int v = GetParam().version;
    const A full = SftpFileAttributesBuilder::ofType(A::SSH_FILEXFER_TYPE_REGULAR, "UTF-8")
                       .withSize(UnsignedInteger64::fromUint64(0xFFFFFFFFFFFFFFFFull))
                       .withAllocationSize(UnsignedInteger64(4096))
                       .withUid(1001)
                       .withGid(1002)
                       .withUsername("zoë")
                       .withGroup("staff")
                       .withPermissions(Perms().withBitmaskFlags(06750).build())
                       .withLastAccessTime(FileTime::ofEpochSecond(1700000000, 123456789))
                       .withCreateTime(FileTime::ofEpochSecond(1600000000, 1000))
                       .withLastModifiedTime(FileTime::ofEpochSecond(1700000100, 5))
                       .withAttributeChangeTime(FileTime::ofEpochSecond(1700000200, 7))
                       .withAcl({ACL(0, 1, 2, "me"), ACL(1, 0, 0x1F, std::nullopt)}, UnsignedInteger32(3))
                       .withAttributeBits(UnsignedInteger32(0x80000001u), UnsignedInteger32(0xFFFF))
                       .withTextHint(2)
                       .withMimeType("text/plain")
                       .withLinkCount(3)
                       .withUntranslatedName("raw")
                       .withExtendedAttribute("x@example.com", {0, 255})
                       .addFlags(GetParam().extraFlags)
                       .build();
    const Bytes bytes = full.toByteArray(v);
    const A back = decode(bytes, v, "UTF-8");
    EXPECT_EQ(back.toByteArray(v), bytes);

    EXPECT_EQ(back.getType(), A::SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_EQ(back.size(), full.size());
    EXPECT_EQ(back.permissions()->asLong(), 06750);
    EXPECT_EQ(back.extendedAttributes(), full.extendedAttributes());
    const bool subsecond = (GetParam().extraFlags & A::SSH_FILEXFER_ATTR_SUBSECOND_TIMES) != 0 && v >= 4;
    auto seconds = [&](const FileTime& t) { return subsecond ? t : FileTime::ofEpochSecond(t.getEpochSecond()); };
    EXPECT_EQ(back.lastAccessTime(), seconds(full.lastAccessTime()));
    if (v == 3) {
        EXPECT_EQ(back.uid(), 1001);
        EXPECT_EQ(back.gid(), 1002);
        EXPECT_FALSE(back.hasUsername());
        // Version 3 writes both times under one bit; creation time has no field.
        EXPECT_EQ(back.lastModifiedTime(), seconds(full.lastModifiedTime()));
        EXPECT_FALSE(back.createTime().has_value());
        EXPECT_TRUE(back.acl().empty());
    } else {
        EXPECT_EQ(back.username(), "zoë");
        EXPECT_EQ(back.group(), "staff");
        EXPECT_FALSE(back.hasUid());
        EXPECT_EQ(back.createTime(), seconds(*full.createTime()));
        EXPECT_EQ(back.lastModifiedTime(), seconds(full.lastModifiedTime()));
        // An absent who is written as an empty text.
        EXPECT_EQ(back.acl(), (std::vector<ACL>{ACL(0, 1, 2, "me"), ACL(1, 0, 0x1F, "")}));
    }
    EXPECT_EQ(back.aclFlags().has_value(), v >= 6);
    EXPECT_EQ(back.attributeBits().has_value(), v >= 5);
    EXPECT_EQ(back.validAttributeBits().has_value(), v >= 6);
    EXPECT_EQ(back.allocationSize().has_value(), v >= 6);
    if (v >= 6) {
        EXPECT_EQ(back.aclFlags(), UnsignedInteger32(3));
        EXPECT_EQ(back.attributeBits(), UnsignedInteger32(0x80000001u));
        EXPECT_EQ(back.validAttributeBits(), UnsignedInteger32(0xFFFF));
        EXPECT_EQ(back.allocationSize(), UnsignedInteger64(4096));
        EXPECT_EQ(back.attributeChangeTime(), seconds(*full.attributeChangeTime()));
        EXPECT_EQ(back.textHint(), 2);
        EXPECT_EQ(back.mimeType(), "text/plain");
        EXPECT_EQ(back.linkCount(), 3);
        EXPECT_EQ(back.untranslatedName(), "raw");
    } else {
        EXPECT_FALSE(back.attributeChangeTime() || back.textHint() || back.mimeType() || back.linkCount() ||
                     back.untranslatedName());
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundTripTest,
                         ::testing::Values(RoundTripCase{"v3", 3, 0}, RoundTripCase{"v4", 4, 0},
                                           RoundTripCase{"v4_subsecond", 4, A::SSH_FILEXFER_ATTR_SUBSECOND_TIMES},
                                           RoundTripCase{"v5", 5, A::SSH_FILEXFER_ATTR_SUBSECOND_TIMES},
                                           RoundTripCase{"v6", 6, 0},
                                           RoundTripCase{"v6_subsecond", 6, A::SSH_FILEXFER_ATTR_SUBSECOND_TIMES},
                                           RoundTripCase{"v6_ownergroup", 6, A::SSH_FILEXFER_ATTR_OWNERGROUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SftpFileAttributesTest, ShortFixedFieldsStayAbsentWithoutFailing) {
    // Flags promise size, permissions and times; only 3 bytes follow.
    const A a = decode(Wire().u32(0x0D).raw({0, 0, 1}).bytes(), 3);
    EXPECT_EQ(a.getFlags(), 0x0Du);
    EXPECT_FALSE(a.hasSize() || a.hasPermissions() || a.hasLastAccessTime());
    EXPECT_EQ(decode({0, 0, 1}, 4).getFlags(), 0u);
}

TEST(SftpFileAttributesTest, MalformedRecordsFailClearly) {
    struct Case {
        const char* name;
        Bytes bytes;
        int version;
        const char* message;
        bool eof;
    };
    const Case cases[] = {
        {"owner length beyond data", Wire().u32(0x80).byte(1).u32(100).raw({'a'}).bytes(), 4,
         "Unexpected length of 100 bytes exceeds available data of 1 bytes", false},
        {"huge owner length", Wire().u32(0x80).byte(1).u32(0xFFFFFFF0u).bytes(), 4,
         "Unexpected length of 4294967280 bytes exceeds available data of 0 bytes", false},
        {"acl count beyond entries", Wire().u32(0x40).byte(0).u32(8).u32(0x7FFFFFFF).u32(0).bytes(), 4, "", true},
        {"acl entry cut short", Wire().u32(0x40).byte(0).u32(10).u32(1).u32(0).raw({0, 0}).bytes(), 4, "", true},
        {"acl flags missing in v6", Wire().u32(0x40).byte(0).u32(2).raw({0, 0}).bytes(), 6, "", true},
        {"extended count beyond pairs", Wire().u32(0x80000000u).u32(0x7FFFFFFF).str("a").str("b").bytes(), 3, "", true},
        {"extended value beyond data", Wire().u32(0x80000000u).u32(1).str("a").u32(50).bytes(), 3,
         "Unexpected length of 50 bytes exceeds available data of 0 bytes", false},
        {"mime type beyond data", Wire().u32(0x1000).byte(1).u32(9).bytes(), 6,
         "Unexpected length of 9 bytes exceeds available data of 0 bytes", false},
        // Seconds at the top of the range and nanoseconds that carry into them: no time has that
        // value, and the failure is the decoder's own kind, not an arithmetic one its callers
        // never expect.
        {"time past the range", Wire().u32(0x108).byte(1).u32(0x7FFFFFFF).u32(0xFFFFFFFF).u32(0xFFFFFFFF).bytes(), 4,
         "Time stamp out of range", false},
        {"creation time past the range",
         Wire().u32(0x110).byte(1).u32(0x7FFFFFFF).u32(0xFFFFFFFF).u32(1000000000).bytes(), 6,
         "Time stamp out of range", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteArrayReader reader(c.bytes);
        SftpFileAttributesBuilder builder;
        builder.asVersion(c.version);
        try {
            builder.fromPacket(reader);
            FAIL() << "decoded";
        } catch (const platform::EOFException&) {
            EXPECT_TRUE(c.eof);
        } catch (const platform::IOException& e) {
            EXPECT_FALSE(c.eof);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Counts below one read nothing.
    EXPECT_TRUE(decode(Wire().u32(0x80000000u).u32(0x80000000u).bytes(), 3).extendedAttributes().empty());
}

// A client's record in a request is read strictly: what the lenient read leaves absent is refused.
TEST(SftpFileAttributesTest, RequestRecordsRefuseWhatTheLenientReadPassesOver) {
    struct Case {
        const char* name;
        Bytes bytes;
        int version;
    };
    const Case cases[] = {
        {"no flags", {0, 0}, 3},
        {"size flagged, no bytes", Wire().u32(0x1).bytes(), 3},
        {"permissions cut short", Wire().u32(0x4).raw({0, 0}).bytes(), 3},
        {"type missing", Wire().u32(0x0).bytes(), 4},
        {"subsecond cut short", Wire().u32(0x108).byte(1).u32(0).u32(5).raw({0}).bytes(), 6},
        {"acl length past the end", Wire().u32(0x40).byte(1).u32(100).u32(0).bytes(), 6},
        {"negative extended count", Wire().u32(0x80000000u).u32(0x80000000u).bytes(), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteArrayReader lenient(c.bytes);
        EXPECT_NO_THROW(SftpFileAttributesBuilder::of(lenient, c.version, std::nullopt));
        ByteArrayReader strict(c.bytes);
        EXPECT_THROW(SftpFileAttributesBuilder::ofRequest(strict, c.version, std::nullopt), platform::IOException);
    }
    // A whole record reads the same both ways.
    const Bytes whole = Wire().u32(0x5).byte(1).u32(0).u32(10).u32(0644).bytes();
    ByteArrayReader reader(whole);
    const A a = SftpFileAttributesBuilder::ofRequest(reader, 4, std::nullopt).build();
    EXPECT_EQ(a.size()->longValue(), 10);
    EXPECT_EQ(a.permissions()->asLong(), 0644);
}

TEST(SftpFileAttributesTest, CharacterSetOfOwnerAndGroup) {
    const A latin = SftpFileAttributesBuilder().withUsername("zoë").withGroup("g").build();
    EXPECT_EQ(latin.getCharsetEncoding(), "ISO-8859-1");
    EXPECT_EQ(latin.toByteArray(4), Wire().u32(0x80).byte(0).u32(3).raw({'z', 'o', 0xEB}).str("g").bytes());
    const A unsupported =
        SftpFileAttributesBuilder().withCharsetEncoding("no-such-charset").withUsername("zoë").build();
    EXPECT_EQ(unsupported.getCharsetEncoding(), "ISO-8859-1");
    const A utf8 = SftpFileAttributesBuilder().withCharsetEncoding("UTF-8").withUsername("zoë").build();
    EXPECT_EQ(utf8.toByteArray(4), Wire().u32(0x80).byte(0).str("zoë").str("").bytes());
    EXPECT_EQ(decode(latin.toByteArray(4), 4).username(), "zoë");
}

TEST(SftpFileAttributesTest, TextForms) {
    const auto type = [](int t) { return SftpFileAttributesBuilder::ofType(t, std::nullopt).build(); };
    EXPECT_EQ(type(0).typeToLogString(), "type-0");
    EXPECT_EQ(type(12).typeToLogString(), "type-12");
    EXPECT_EQ(type(7).typeToLogString(), "char-device");
    EXPECT_EQ(type(3).toPermissionsString(), "l---------");
    EXPECT_EQ(type(9).toPermissionsString(), "p---------");
    EXPECT_EQ(type(4).toPermissionsString(), "----------");
    EXPECT_EQ(type(1).lastModifiedTime(), FileTime());
    EXPECT_EQ(type(2).toLogString(), "[type=directory]");

    const A times = SftpFileAttributesBuilder::ofType(1, std::nullopt)
                        .withUid(0)
                        .withLastModifiedTime(FileTime::ofEpochSecond(1714558530))
                        .withLastAccessTime(FileTime::ofEpochSecond(1714558530, 500000000))
                        .withCreateTime(FileTime::ofEpochSecond(-1, 1000))
                        .build();
    EXPECT_EQ(times.toLogString(),
              "[type=regular owner=0 mtime=2024-05-01T10:15:30Z atime=2024-05-01T10:15:30.500Z "
              "ctime=1969-12-31T23:59:59.000001Z]");
    EXPECT_EQ(FileTime::ofEpochSecond(0, 1).toString(), "1970-01-01T00:00:00.000000001Z");
    EXPECT_EQ(FileTime::ofEpochSecond(951782400).toString(), "2000-02-29T00:00:00Z");
}

TEST(SftpFileAttributesTest, TimesAtTheEndsOfTheRangeFormatWithoutOverflow) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (const Case& c :
         {Case{min, "-292277022657-01-27T08:29:52Z"}, Case{min + 30591, "-292277022657-01-27T16:59:43Z"},
          Case{min + 30592, "-292277022657-01-27T16:59:44Z"},
          Case{std::numeric_limits<std::int64_t>::max(), "+292277026596-12-04T15:30:07Z"},
          Case{-62135596800, "0001-01-01T00:00:00Z"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(FileTime::ofEpochSecond(c.seconds).toString(), c.text);
    }
    // The record a reply carries: access time INT64_MIN, logged when the reply is.
    for (int version : {4, 5, 6}) {
        const A a = decode(Wire().u32(0x8).byte(1).u64(0x8000000000000000ull).bytes(), version);
        EXPECT_EQ(a.toLogString(), "[type=regular atime=-292277022657-01-27T08:29:52Z]");
    }
}

TEST(SftpFileAttributesTest, Version6TextsKeepTheirTextWhenSentBack) {
    // Both fields travel in the negotiated set; read in one and written in another, a re-sent
    // record changed its text.
    for (const char* charset : {"ISO-8859-1", "UTF-8"}) {
        SCOPED_TRACE(charset);
        const A sent = SftpFileAttributesBuilder::ofType(A::SSH_FILEXFER_TYPE_REGULAR, charset)
                           .asVersion(6)
                           .withMimeType("text/plain; name=zoë")
                           .withUntranslatedName("café")
                           .build();
        const Bytes wire = sent.toByteArray(6);
        const A back = decode(wire, 6, charset);
        EXPECT_EQ(back.mimeType(), "text/plain; name=zoë");
        EXPECT_EQ(back.untranslatedName(), "café");
        EXPECT_EQ(back.toByteArray(6), wire);
    }
    const A latin = decode(Wire().u32(0x1000).byte(1).u32(3).raw({'z', 'o', 0xEB}).bytes(), 6, "ISO-8859-1");
    EXPECT_EQ(latin.mimeType(), "zoë");
}

}  // namespace
}  // namespace common::sftp
