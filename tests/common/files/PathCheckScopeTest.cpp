// Path checks reused within one unit of work: what the reuse may decide (what is reported) and
// what it may not (every call that acts stays confined), and what ends it.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "FilesTestSupport.h"
#include "common/files/NioFile.h"
#include "common/files/NioFileFactory.h"
#include "common/files/PathCheckScope.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace common::files {
namespace {

namespace fs = std::filesystem;
using common::permissions::PermissionDeniedException;
using files_test::factoryAt;
using files_test::readText;
using files_test::writeText;

class PathCheckScopeTest : public files_test::SandboxedTreeTest {
protected:
    PathCheckScopeTest() : SandboxedTreeTest("files-scope") {}
    void SetUp() override {
        SandboxedTreeTest::SetUp();
        writeText(outside / "f", "outside-f");
    }

    void swapDirectoryForLinkOutside() {
        fs::remove_all(root / "a");
        fs::create_directory_symlink(outside, root / "a");
    }
};

TEST_F(PathCheckScopeTest, AReusedCheckNeverCarriesACallOutsideTheRoot) {
    std::unique_ptr<AbstractFile> file;
    {
        PathCheckScope scope;
        file = factory.getFile("a/f");
        ASSERT_TRUE(file->exists());
        swapDirectoryForLinkOutside();

        // What was found a moment ago is still reported so, but nothing reaches the outside file:
        // the calls that act refuse, confined as they act (or checked again once a change ended
        // the reuse).
        EXPECT_TRUE(file->exists());
        auto refused = [](auto call) {
            try {
                call();
            } catch (const platform::IOException&) {
                return true;
            } catch (const PermissionDeniedException&) {
                return true;
            }
            return false;
        };
        EXPECT_TRUE(refused([&] { file->getInputStream(); }));
        // The status is the one the check read inside, never the outside file's.
        EXPECT_EQ(file->getAttributesNoFollowLinks().size()->longValue(), 6);
        EXPECT_EQ(factory.getFile("a/f")->getAttributes().size()->longValue(), 6);
        EXPECT_TRUE(refused([&] { file->getOutputStream(false); }));
        EXPECT_TRUE(refused([&] { file->open(common::util::UnsignedInteger32(0x1a), std::nullopt, {}); }));
        auto empty = common::sftp::SftpFileAttributesBuilder().withSize(common::util::UnsignedInteger64(0)).build();
        EXPECT_TRUE(refused([&] { file->setAttributes(empty); }));
        EXPECT_TRUE(refused([&] { factory.getFile("a/f")->deleteFile(false); }));
    }
    EXPECT_EQ(readText(outside / "f"), "outside-f");
    // Once the unit is over, the file checks again and refuses.
    EXPECT_THROW(file->exists(), PermissionDeniedException);
    EXPECT_THROW(factory.getFile("a/f"), PermissionDeniedException);
}

TEST_F(PathCheckScopeTest, AChangeThroughTheFileLayerEndsTheReuse) {
    PathCheckScope scope;
    auto directory = factory.getFile("a/new");
    auto plain = factory.getFile("a/g");
    ASSERT_FALSE(directory->exists());
    ASSERT_FALSE(plain->isFile());

    ASSERT_TRUE(factory.getFile("a/new")->createFolder());
    EXPECT_TRUE(directory->exists());
    EXPECT_TRUE(directory->isDirectory());

    factory.getFile("a/g")->open(common::util::UnsignedInteger32(0x1a), std::nullopt, {})->close();
    EXPECT_TRUE(plain->isFile());
    EXPECT_TRUE(factory.getFile("a/g")->exists());

    factory.getFile("a/g")->deleteFile(false);
    EXPECT_FALSE(plain->exists());
}

TEST_F(PathCheckScopeTest, AWriteThroughAHandleEndsTheReuseOfAStatus) {
    auto handle = factory.getFile("a/f")->open(common::util::UnsignedInteger32(0x02), std::nullopt, {});
    PathCheckScope scope;
    ASSERT_EQ(factory.getFile("a/f")->getAttributes().size()->longValue(), 6);
    const std::string more = "-more";
    handle->writeAt(6, std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size()));
    EXPECT_EQ(factory.getFile("a/f")->getAttributes().size()->longValue(), 11);
    EXPECT_EQ(factory.getFile("a/f")->getAttributesNoFollowLinks().size()->longValue(), 11);
    handle->close();
}

TEST_F(PathCheckScopeTest, NothingIsReusedOutsideAScopeNorOnAnotherThread) {
    auto file = factory.getFile("a/f");
    ASSERT_TRUE(file->exists());
    fs::remove(root / "a" / "f");
    EXPECT_FALSE(file->exists());

    PathCheckScope scope;
    ASSERT_FALSE(factory.getFile("a/f")->exists());
    writeText(root / "a" / "f", "back");
    bool seen = false;
    std::thread other([&] { seen = factory.getFile("a/f")->exists(); });
    other.join();
    EXPECT_TRUE(seen);

    // A file built in this unit and used in another thread's unit checks again there.
    writeText(root / "a" / "h", "held");
    auto held = factory.getFile("a/h");
    ASSERT_TRUE(held->exists());
    fs::remove(root / "a" / "h");
    std::thread again([&] {
        PathCheckScope own;
        seen = held->exists();
    });
    again.join();
    EXPECT_FALSE(seen);
}

TEST_F(PathCheckScopeTest, MakingDirectoriesAnswersAsWithoutAScope) {
    // The same requests with and without a unit: results and failure texts agree.
    auto attempt = [&](const std::string& path) -> std::string {
        try {
            return factory.getFile(path)->createFolder() ? "made" : "exists";
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    };
    fs::create_directories(root / "u-a");
    writeText(root / "u-a" / "f", "file");
    std::vector<std::string> unscoped;
    for (const char* path : {"a/x/y/z", "a/x", "a/f/sub", "a/f/sub/deeper", "a/p"})
        unscoped.push_back(attempt(std::string("u-") + path));

    fs::create_directories(root / "s-a");
    writeText(root / "s-a" / "f", "file");
    PathCheckScope scope;
    std::vector<std::string> scoped;
    for (const char* path : {"a/x/y/z", "a/x", "a/f/sub", "a/f/sub/deeper", "a/p"})
        scoped.push_back(attempt(std::string("s-") + path));

    ASSERT_EQ(scoped.size(), unscoped.size());
    for (std::size_t i = 0; i < scoped.size(); ++i) {
        std::string expected = unscoped[i];
        for (std::size_t at; (at = expected.find("u-a")) != std::string::npos;)
            expected.replace(at, 3, "s-a");
        EXPECT_EQ(scoped[i], expected) << i;
    }
    EXPECT_EQ(scoped[0], "made");
    EXPECT_EQ(scoped[1], "exists");
    EXPECT_TRUE(fs::is_directory(root / "s-a" / "x" / "y" / "z"));
    EXPECT_TRUE(fs::is_directory(root / "s-a" / "p"));
}

}  // namespace
}  // namespace common::files
