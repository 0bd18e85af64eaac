#include <gtest/gtest.h>

#include <string>

#include "common/sftp/SftpFile.h"
#include "common/sftp/SftpFileAttributes.h"

namespace common::sftp {
namespace {

using Builder = SftpFileAttributes::SftpFileAttributesBuilder;

struct PathCase {
    const char* path;
    const char* absolutePath;
    const char* filename;
};

class SftpFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SftpFilePathTest, DerivesAbsolutePathAndName) {
    const auto& c = GetParam();
    const SftpFile file(c.path, Builder().build());
    EXPECT_EQ(file.getAbsolutePath(), c.absolutePath);
    EXPECT_EQ(file.getFilename(), c.filename);
}

INSTANTIATE_TEST_SUITE_P(Paths, SftpFilePathTest,
                         ::testing::Values(PathCase{"/home/user/", "/home/user", "user"},
                                           PathCase{"/home/user//", "/home/user/", ""},  // only one "/" goes
                                           PathCase{"/", "/", ""}, PathCase{"//", "/", ""},
                                           PathCase{"name.txt", "name.txt", "name.txt"}, PathCase{"dir/", "dir", "dir"},
                                           PathCase{"/a/b.txt", "/a/b.txt", "b.txt"}, PathCase{"", "", ""}));

TEST(SftpFileTest, KeepsAttributesAsGivenAndHashesThePath) {
    const SftpFile file("/srv/data/", Builder().withType(SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY).build());
    EXPECT_EQ(file.getAttributes().getType(), SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY);
    EXPECT_FALSE(file.getAttributes().hasSize());
    // The hash follows the derived path alone, whatever the attributes.
    EXPECT_EQ(file.hashCode(), SftpFile("/srv/data", Builder().build()).hashCode());
    EXPECT_NE(file.hashCode(), SftpFile("/srv/data/x", Builder().build()).hashCode());
}

}  // namespace
}  // namespace common::sftp
