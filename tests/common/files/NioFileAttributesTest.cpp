/*
 * Checks how file attributes are read from and written to real files in a temporary directory.
 * Values go in through setAttributes() on a sandboxed factory's file, and the results are mostly
 * read back with platform::fileStatus(), apart from the class under test. Changes of owner depend
 * on privilege: as root they are applied, otherwise they are refused, and one test starts the
 * binary again as another user to cover the second case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FilesTestSupport.h"
#include "common/files/NioFile.h"
#include "common/files/NioFileFactory.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace common::files {
namespace {

namespace fs = std::filesystem;
using common::sftp::FileTime;
using common::sftp::PosixPermissions;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpFileAttributesBuilder;
using common::util::UnsignedInteger64;
using files_test::readText;
using files_test::writeText;

class NioFileAttributesTest : public ::testing::Test {
protected:
    void SetUp() override {
        writeText(tmp / "f", "0123456789");
        // A new file belongs to the effective user, so its owner id tells whether the tests run
        // with root's rights.
        runningAsRoot = platform::fileStatus(tmp / "f", false)->uid == 0;
    }

    std::unique_ptr<AbstractFile> file(const std::string& name = "f") { return factory.getFile(name); }
    unsigned modeOf(const std::string& name = "f") { return platform::fileStatus(tmp / name, false)->mode; }

    // The attributes built here carry a mode and nothing else, so setAttributes() has no size,
    // time or owner to apply.
    static SftpFileAttributes withMode(std::int32_t mode) {
        return SftpFileAttributesBuilder()
            .withPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(mode).build())
            .build();
    }

    // Declared before factory, whose initialiser reads tmp.path().
    test_support::TempDir tmp{"files-attrs"};
    NioFileFactory factory = files_test::factoryAt(tmp.path(), true);
    bool runningAsRoot = false;
};

TEST_F(NioFileAttributesTest, ReportsTypeSizePermissionsOwnerAndTimes) {
    fs::create_directory(tmp / "d");
    fs::create_symlink(tmp / "f", tmp / "l");
    fs::permissions(tmp / "f", fs::perms(0640));
    auto attrs = file()->getAttributes();
    EXPECT_EQ(attrs.getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_EQ(attrs.size()->longValue(), 10);
    // The permission bits alone are expected, without the file type bits that a raw mode carries:
    // 0640, not 0100640.
    EXPECT_EQ(attrs.permissions()->asLong(), 0640);
    auto status = platform::fileStatus(tmp / "f", false);
    EXPECT_EQ(attrs.uid(), static_cast<std::int32_t>(status->uid));
    EXPECT_EQ(attrs.username(), platform::userNameOf(status->uid));
    EXPECT_EQ(attrs.modifiedTime()->getEpochSecond(), status->modifiedTime.seconds);
    EXPECT_EQ(file("d")->getAttributes().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
    // Both variants describe the link itself.
    EXPECT_EQ(file("l")->getAttributes().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
    EXPECT_EQ(file("l")->getAttributesNoFollowLinks().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
}

TEST_F(NioFileAttributesTest, MissingPathsAreFileNotFound) {
    fs::create_symlink(tmp / "gone", tmp / "dangling");
    try {
        file("missing")->getAttributes();
        FAIL();
    } catch (const platform::FileNotFoundException& e) {
        EXPECT_STREQ(e.what(), "");
    }
    // A dangling link counts as missing for getAttributes(), although for a live link that call
    // describes the link itself. The no-follow variant needs no target.
    EXPECT_THROW(file("dangling")->getAttributes(), platform::FileNotFoundException);
    EXPECT_EQ(file("dangling")->getAttributesNoFollowLinks().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK);
    try {
        file("missing")->length();
        FAIL();
    } catch (const platform::FileNotFoundException& e) {
        // Named as the client named it, not by its place on the host.
        EXPECT_EQ(std::string(e.what()), "missing");
    }
}

struct ModeCase {
    const char* name;
    std::int32_t mode;
};

// One base brings the files and helpers, the other brings GetParam(); TEST_P needs both.
class PermissionChangeTest : public NioFileAttributesTest, public ::testing::WithParamInterface<ModeCase> {};

// Special bits survive, and an all-clear mask is applied rather than ignored.
TEST_P(PermissionChangeTest, AppliesTheWholeMask) {
    file()->setAttributes(withMode(GetParam().mode));
    // The mode is read twice, from the system and through the class, so an error in setting or in
    // reporting shows. A mask of 04755 must come back with its set-user-id bit and not as 0755.
    EXPECT_EQ(modeOf(), static_cast<unsigned>(GetParam().mode));
    EXPECT_EQ(file()->getAttributes().permissions()->asLong(), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, PermissionChangeTest,
                         ::testing::Values(ModeCase{"none", 0}, ModeCase{"ownerOnly", 0600},
                                           ModeCase{"setUserId", 04755}, ModeCase{"setGroupId", 02750},
                                           ModeCase{"sticky", 01777}, ModeCase{"allSpecial", 07777}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NioFileAttributesTest, SizeShortensAndExtends) {
    file()->setAttributes(SftpFileAttributesBuilder().withSize(UnsignedInteger64(4)).build());
    EXPECT_EQ(readText(tmp / "f"), "0123");
    file()->setAttributes(SftpFileAttributesBuilder().withSize(UnsignedInteger64(6)).build());
    // Growing from 4 to 6 bytes adds two zero bytes. The explicit length is needed, since a string
    // built from the literal alone would stop at the first zero byte and hold 4 characters.
    EXPECT_EQ(readText(tmp / "f"), std::string("0123\0\0", 6));
    // Zero is a real size that empties the file; it is not taken for an absent one.
    file()->setAttributes(SftpFileAttributesBuilder().withSize(UnsignedInteger64(0)).build());
    EXPECT_EQ(file()->length(), 0);
}

TEST_F(NioFileAttributesTest, TimesAreSetAndAbsentOnesKept) {
    // Taken before the change, because setting one time must leave the other as it was.
    auto before = platform::fileStatus(tmp / "f", false)->accessTime;
    file()->setAttributes(
        SftpFileAttributesBuilder().withLastModifiedTime(FileTime::ofEpochSecond(1000000000, 500)).build());
    auto after = platform::fileStatus(tmp / "f", false);
    EXPECT_EQ(after->modifiedTime.seconds, 1000000000);
    EXPECT_EQ(after->modifiedTime.nanos, 500);
    EXPECT_EQ(after->accessTime.seconds, before.seconds);
}

// An owner that cannot be applied is reported; the times, size and permissions still are.
TEST_F(NioFileAttributesTest, UnknownOwnerIsReportedAfterTheRestIsApplied) {
    auto attrs = SftpFileAttributesBuilder()
                     .withUsername(std::string("no-such-user-tolvane"))
                     .withSize(UnsignedInteger64(3))
                     .withLastModifiedTime(FileTime::ofEpochSecond(1200000000))
                     .withPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(0604).build())
                     .build();
    EXPECT_THROW(file()->setAttributes(attrs), platform::FileSystemException);
    EXPECT_EQ(readText(tmp / "f"), "012");
    // This holds only if the times are applied after the size, since truncating a file itself sets
    // the modified time to now.
    EXPECT_EQ(platform::fileStatus(tmp / "f", false)->modifiedTime.seconds, 1200000000);
    EXPECT_EQ(modeOf(), 0604u);
    auto group = SftpFileAttributesBuilder().withGroup(std::string("no-such-group-tolvane")).build();
    EXPECT_THROW(file()->setAttributes(group), platform::FileSystemException);
}

TEST_F(NioFileAttributesTest, NumericOwnerAndGroupAreAppliedAsIds) {
    // 54321 has no name on the test machines, so only an id-based change can apply it.
    auto attrs = SftpFileAttributesBuilder().withUid(54321).withGid(54322).build();
    if (runningAsRoot) {
        file()->setAttributes(attrs);
        auto status = platform::fileStatus(tmp / "f", false);
        EXPECT_EQ(status->uid, 54321u);
        EXPECT_EQ(status->gid, 54322u);
        file()->setAttributes(SftpFileAttributesBuilder().withUsername(std::string("nobody")).build());
        EXPECT_EQ(platform::fileStatus(tmp / "f", false)->uid, *platform::userIdOf("nobody"));
        // From version 4 on owners travel as text; a number that names nobody is the id.
        common::util::ByteArrayWriter record;
        // The record is read back in the order written: the flag word that says which fields
        // follow, the type byte, the owner text, the group text. The flag word names owner and
        // group alone, so no other optional field may be written.
        record.writeInt(SftpFileAttributes::SSH_FILEXFER_ATTR_OWNERGROUP);
        record.write(static_cast<std::uint8_t>(SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR));
        record.writeString("54323");
        record.writeString("54324");
        common::util::ByteArrayReader reader(record.toByteArray());
        file()->setAttributes(SftpFileAttributesBuilder::of(reader, 4, std::string("UTF-8")).build());
        EXPECT_EQ(platform::fileStatus(tmp / "f", false)->uid, 54323u);
        EXPECT_EQ(platform::fileStatus(tmp / "f", false)->gid, 54324u);
    } else {
        // Unprivileged: giving the file away is refused, and the refusal is reported.
        auto original = platform::fileStatus(tmp / "f", false);
        EXPECT_THROW(file()->setAttributes(attrs), platform::AccessDeniedException);
        // The refusal must also leave the owner as it was, not just raise an error.
        EXPECT_EQ(platform::fileStatus(tmp / "f", false)->uid, original->uid);
    }
}

// Root in CI: the unprivileged branch of the test above runs again in a child as "nobody".
TEST_F(NioFileAttributesTest, OwnerChangeIsRefusedForAnUnprivilegedUser) {
    if (!runningAsRoot) GTEST_SKIP() << "already unprivileged; the numeric-owner test covers it";
    // The link is resolved in this process. Left as /proc/self/exe in the command, it would name
    // the setpriv program that opens it.
    fs::path self = fs::read_symlink("/proc/self/exe");
    // The filter repeats the other test's name as text, so renaming that test means changing it
    // here too. The child builds its own fixture as "nobody", finds runningAsRoot false and takes
    // the other branch.
    std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + self.string() +
                          "' --gtest_filter=NioFileAttributesTest.NumericOwnerAndGroupAreAppliedAsIds > /dev/null 2>&1";
    // Zero means that setpriv ran and the child reported no failure. The child's output is
    // discarded, so the command is printed for a run by hand.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

// The mode is set after the owner: a change of owner clears set-user-id, so the order matters.
TEST_F(NioFileAttributesTest, SetUserIdSurvivesAnOwnerChangeInTheSameCall) {
    if (!runningAsRoot) GTEST_SKIP() << "changing the owner needs root";
    auto attrs = SftpFileAttributesBuilder()
                     .withUid(54321)
                     .withPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(04755).build())
                     .build();
    file()->setAttributes(attrs);
    // With the owner set last this would read 0755, since Linux drops the set-user-id bit of an
    // executable file when its owner changes.
    EXPECT_EQ(modeOf(), 04755u);
}

}  // namespace
}  // namespace common::files
