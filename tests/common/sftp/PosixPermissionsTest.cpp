#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/sftp/ACL.h"
#include "common/sftp/PosixPermissions.h"
#include "platform/Errors.h"

namespace common::sftp {
namespace {

using Builder = PosixPermissions::PosixPermissionsBuilder;
using P = PosixPermission;

struct ModeCase {
    const char* mode;
    std::int64_t mask;
    const char* maskString;
};

class ModeStringTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeStringTest, ParsesByPositionAndPrintsBack) {
    const auto perms = Builder().fromFileModeString(GetParam().mode).build();
    EXPECT_EQ(perms.asLong(), GetParam().mask);
    EXPECT_EQ(perms.asMaskString(), GetParam().maskString);
    EXPECT_EQ(perms.asFileModesString(), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeStringTest,
                         ::testing::Values(ModeCase{"rwxr-xr-x", 0755, "0755"}, ModeCase{"---------", 0, "0000"},
                                           ModeCase{"r-xrw-rw-", 0566, "0566"}, ModeCase{"rw-r-----", 0640, "0640"},
                                           ModeCase{"rwxrwxrwx", 0777, "0777"}));

TEST(PosixPermissionsTest, MalformedModeStringsFailAndLeaveTheBuilderEmpty) {
    for (const char* mode : {"755", "rwxr-xr-", "rwxr-xr-xx", "RWXR-XR-X", "rwxrwxrwt", "rwsr-xr-x", "wrxr-xr-x", ""}) {
        SCOPED_TRACE(mode);
        Builder builder;
        builder.withAllRead().withSetUserId();
        try {
            builder.fromFileModeString(mode);
            FAIL() << "accepted";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), "Invalid mode");
        }
        EXPECT_EQ(builder.build().asLong(), 0);
        EXPECT_TRUE(builder.build().getPermissions().empty());
    }
}

TEST(PosixPermissionsTest, BitmaskKeepsSpecialBitsAndIgnoresFileTypeBits) {
    struct Case {
        std::int32_t word;
        std::int64_t mask;
        const char* maskString;
        const char* modes;
        bool setUid, setGid, sticky;
    };
    for (const Case& c : {
             Case{0100644, 0644, "0644", "rw-r--r--", false, false, false},  // regular file's mode word
             Case{04755, 04755, "4755", "rwxr-xr-x", true, false, false},
             Case{02750, 02750, "2750", "rwxr-x---", false, true, false},
             Case{041777, 01777, "1777", "rwxrwxrwx", false, false, true},  // /tmp-like directory
             Case{0177777, 07777, "7777", "rwxrwxrwx", true, true, true},
             Case{-1, 07777, "7777", "rwxrwxrwx", true, true, true},
         }) {
        SCOPED_TRACE(c.maskString);
        const auto perms = Builder().withBitmaskFlags(c.word).build();
        EXPECT_EQ(perms.asLong(), c.mask);
        EXPECT_EQ(perms.asMaskString(), c.maskString);
        EXPECT_EQ(perms.asFileModesString(), c.modes);
        EXPECT_EQ(perms.isSetUserId(), c.setUid);
        EXPECT_EQ(perms.isSetGroupId(), c.setGid);
        EXPECT_EQ(perms.isSticky(), c.sticky);
    }
    // A mode string replaces the special bits as well as the permissions.
    EXPECT_EQ(Builder().withBitmaskFlags(04755).fromFileModeString("rw-------").build().asLong(), 0600);
    // Adding is cumulative and never clears.
    EXPECT_EQ(Builder().withBitmaskFlags(0600).withBitmaskFlags(04044).build().asLong(), 04644);
}

TEST(PosixPermissionsTest, OrderOfInsertionIsKeptButDoesNotAffectEquality) {
    const auto a = Builder().withAllRead().withPermissions({P::OWNER_WRITE}).build();
    const auto b = Builder().withPermissions({P::OWNER_WRITE, P::OTHERS_READ, P::OWNER_READ, P::GROUP_READ}).build();
    EXPECT_EQ(a.getPermissions(), (std::vector<P>{P::OWNER_READ, P::GROUP_READ, P::OTHERS_READ, P::OWNER_WRITE}));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.asLong(), 0644);
    EXPECT_EQ(a.hashCode(), 451);
    EXPECT_EQ(b.hashCode(), 451);

    // Duplicates change nothing.
    const auto twice = Builder().withAllExecute().withAllExecute().withAllWrite().build();
    EXPECT_EQ(twice.getPermissions(), (std::vector<P>{P::OWNER_EXECUTE, P::GROUP_EXECUTE, P::OTHERS_EXECUTE,
                                                      P::OWNER_WRITE, P::GROUP_WRITE, P::OTHERS_WRITE}));
    EXPECT_EQ(twice.asLong(), 0333);

    // The special bits are part of the value.
    EXPECT_FALSE(Builder().withBitmaskFlags(0755).build() == Builder().withBitmaskFlags(04755).build());
    EXPECT_EQ(Builder().withBitmaskFlags(0755).withSetUserId().build(), Builder().withBitmaskFlags(04755).build());
    EXPECT_EQ(Builder().withSetGroupId().withSticky().build().asLong(), 03000);
}

TEST(PosixPermissionsTest, TextForms) {
    EXPECT_EQ(Builder().fromFileModeString("rwxr-x---").build().toString(),
              "PosixPermissions [asFileModesString()=rwxr-x---, asMaskString()=0750]");
    EXPECT_EQ(ACL(0, 0, static_cast<std::int32_t>(0x80000000u), std::nullopt).toString(),
              "ACL [type=0, flags=0, mask=-2147483648, who=null]");
    EXPECT_EQ(ACL(1, 2, 3, "alice@example").toString(), "ACL [type=1, flags=2, mask=3, who=alice@example]");
}

}  // namespace
}  // namespace common::sftp
