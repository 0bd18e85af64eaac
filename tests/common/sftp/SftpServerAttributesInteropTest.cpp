// Our version-3 attribute codec against the ATTRS records that OpenSSH's sftp-server sends for
// real files, fetched over its stdin/stdout by a small Python client.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/sftp/SftpFileAttributes.h"
#include "common/util/ByteArrayReader.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace common::sftp {
namespace {

using A = SftpFileAttributes;
using test_support::runShell;
using test_support::shellQuote;

constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

int typeOfMode(std::uint32_t mode) {
    switch (mode & 0xF000) {
        case 0x8000:
            return A::SSH_FILEXFER_TYPE_REGULAR;
        case 0x4000:
            return A::SSH_FILEXFER_TYPE_DIRECTORY;
        case 0xA000:
            return A::SSH_FILEXFER_TYPE_SYMLINK;
        case 0x1000:
            return A::SSH_FILEXFER_TYPE_FIFO;
        default:
            return A::SSH_FILEXFER_TYPE_UNKNOWN;
    }
}

TEST(SftpServerAttributesInteropTest, Version3RecordsMatchOpenSshForRealFiles) {
    ASSERT_TRUE(std::filesystem::exists(kSftpServer)) << kSftpServer << " is missing";
    test_support::TempDir dir("sftp-attrs");
    const std::string d = shellQuote(dir.path().string());
    // Plain, set-user-id, set-group-id and sticky modes, a link and a fifo, with fixed times.
    const std::string setup = "cd " + d +
                              " && head -c 1234 /dev/zero > plain && chmod 0644 plain"
                              " && : > suid && chmod 04755 suid"
                              " && mkdir sgid && chmod 02750 sgid"
                              " && mkdir sticky && chmod 01777 sticky"
                              " && ln -s plain link && mkfifo fifo && chmod 0600 fifo"
                              " && touch -m -d @1700000000 plain suid sgid sticky fifo"
                              " && touch -a -d @1600000000 plain suid sgid sticky fifo";
    ASSERT_EQ(runShell(setup), 0);

    const std::vector<std::string> names = {"plain", "suid", "sgid", "sticky", "link", "fifo"};
    std::string command = "/usr/bin/python3 " +
                          shellQuote(std::string(TOLVANE_TEST_SCRIPTS) + "/sftp_server_lstat.py") + " " + kSftpServer;
    // Appended, not " " + a temporary: that trips g++ 12's -Wrestrict false positive at -O2.
    for (const auto& name : names) {
        command += ' ';
        command += shellQuote((dir.path() / name).string());
    }
    const auto out = dir / "attrs.txt";
    ASSERT_EQ(runShell(command + " >" + shellQuote(out.string())), 0) << test_support::readTextFile(out);

    std::istringstream lines(test_support::readTextFile(out));
    std::size_t seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
        ASSERT_LT(seen, names.size());
        SCOPED_TRACE(names[seen]);
        std::istringstream fields(line);
        std::string hex;
        std::uint32_t mode = 0;
        std::uint64_t size = 0;
        std::int64_t uid = 0, gid = 0, atime = 0, mtime = 0;
        fields >> hex >> mode >> size >> uid >> gid >> atime >> mtime;
        ASSERT_TRUE(fields) << line;
        const auto record = fromHex(hex);

        common::util::ByteArrayReader reader(record);
        const A got = SftpFileAttributesBuilder::of(reader, 3, std::nullopt).build();
        EXPECT_EQ(reader.available(), 0u);
        EXPECT_EQ(got.getFlags(), 0x0Fu);
        EXPECT_EQ(got.getType(), typeOfMode(mode));
        EXPECT_EQ(got.size()->value(), size);
        EXPECT_EQ(got.uid(), static_cast<std::int32_t>(uid));
        EXPECT_EQ(got.gid(), static_cast<std::int32_t>(gid));
        EXPECT_EQ(got.permissions()->asLong(), mode & 07777);
        EXPECT_EQ(got.lastAccessTime().getEpochSecond(), atime);
        EXPECT_EQ(got.lastModifiedTime().getEpochSecond(), mtime);
        EXPECT_EQ(got.toByteArray(3), record);

        // The same values built field by field must give sftp-server's bytes.
        const A built = SftpFileAttributesBuilder::ofType(typeOfMode(mode), std::nullopt)
                            .withSize(common::util::UnsignedInteger64::fromUint64(size))
                            .withUid(static_cast<std::int32_t>(uid))
                            .withGid(static_cast<std::int32_t>(gid))
                            .withPermissions(PosixPermissions::PosixPermissionsBuilder()
                                                 .withBitmaskFlags(static_cast<std::int32_t>(mode & 07777))
                                                 .build())
                            .withLastAccessTime(FileTime::ofEpochSecond(atime))
                            .withLastModifiedTime(FileTime::ofEpochSecond(mtime))
                            .build();
        EXPECT_EQ(built.toByteArray(3), record);
    }
    EXPECT_EQ(seen, names.size());
}

}  // namespace
}  // namespace common::sftp
