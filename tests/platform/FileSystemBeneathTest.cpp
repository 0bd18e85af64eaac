// Lookups and calls confined beneath an open directory: the kernel's answer for paths with and
// without links, confined calls that refuse a way out through a link swapped in for a directory,
// and listings that look at entries through their own descriptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FileSystemBeneathTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::canonical(tmp.path());
        root = base / "root";
        fs::create_directories(root / "d" / "e");
        fs::create_directories(base / "outside");
        std::ofstream(root / "d" / "f") << "inside";
        std::ofstream(base / "outside" / "secret") << "outside";
        fs::create_directory_symlink("d", root / "rel-link");
        fs::create_directory_symlink(base / "outside", root / "out");
        fs::create_symlink("nowhere", root / "d" / "dangling");
        directory = std::make_shared<const DirectoryDescriptor>(DirectoryDescriptor::open(root));
    }

    test_support::TempDir tmp{"fs-beneath"};
    fs::path base;
    fs::path root;
    std::shared_ptr<const DirectoryDescriptor> directory;
};

TEST_F(FileSystemBeneathTest, LookupsAreFoundOnlyWithoutLinksAndInside) {
    struct Case {
        const char* path;
        BeneathLookup expected;
    };
    for (const Case& c : {Case{"", BeneathLookup::FOUND}, Case{".", BeneathLookup::FOUND},
                          Case{"d/f", BeneathLookup::FOUND}, Case{"d/e", BeneathLookup::FOUND},
                          Case{"d/missing", BeneathLookup::MISSING}, Case{"missing/x", BeneathLookup::MISSING},
                          Case{"rel-link/f", BeneathLookup::UNSURE}, Case{"out/secret", BeneathLookup::UNSURE},
                          Case{"out", BeneathLookup::UNSURE}, Case{"d/dangling", BeneathLookup::UNSURE},
                          Case{"d/dangling/x", BeneathLookup::UNSURE}, Case{"../outside/secret", BeneathLookup::UNSURE},
                          Case{"d/f/x", BeneathLookup::UNSURE}, Case{"/etc", BeneathLookup::UNSURE}}) {
        EXPECT_EQ(lookUpBeneath(*directory, c.path), c.expected) << c.path;
    }
    EXPECT_EQ(lookUpBeneath(DirectoryDescriptor(), "d"), BeneathLookup::UNSURE);
}

TEST_F(FileSystemBeneathTest, AFoundLookupReadsTheEntrysOwnStatus) {
    FileStatus status;
    ASSERT_EQ(lookUpBeneath(*directory, "d/f", &status), BeneathLookup::FOUND);
    EXPECT_EQ(status.type, FileType::REGULAR);
    EXPECT_EQ(status.size, 6);
    EXPECT_EQ(status.mode, fileStatus(root / "d" / "f", false)->mode);
    ASSERT_EQ(lookUpBeneath(*directory, "d/e", &status), BeneathLookup::FOUND);
    EXPECT_EQ(status.type, FileType::DIRECTORY);
    // A link is never described as what it leads to: the lookup refuses it.
    status = FileStatus{};
    EXPECT_EQ(lookUpBeneath(*directory, "out", &status), BeneathLookup::UNSURE);
    EXPECT_EQ(lookUpBeneath(*directory, "d/missing", &status), BeneathLookup::MISSING);
    EXPECT_EQ(status.type, FileType::OTHER);
}

TEST_F(FileSystemBeneathTest, RegisteredRootsKeepConfinedCallsInsideWhenADirectoryIsSwappedForALink) {
    confineBeneath(root, directory);
    EXPECT_TRUE(fileStatus(root / "d" / "f", false, &root).has_value());
    EXPECT_FALSE(fileStatus(root / "d" / "missing", false, &root).has_value());
    // A directory on the way replaced by a link to outside after the caller checked the path.
    fs::rename(root / "d", root / "d-old");
    fs::create_directory_symlink(base / "outside", root / "d");
    EXPECT_THROW(fileStatus(root / "d" / "secret", false, &root), AccessDeniedException);
    OpenOptions write;
    write.write = true;
    write.create = true;
    EXPECT_THROW(FileChannel::open(root / "d" / "planted", write, &root), AccessDeniedException);
    EXPECT_THROW(removeEntry(root / "d" / "secret", &root), AccessDeniedException);
    EXPECT_TRUE(fs::exists(base / "outside" / "secret"));
    EXPECT_FALSE(fs::exists(base / "outside" / "planted"));
}

TEST_F(FileSystemBeneathTest, ConfinedOpensBeneathARegisteredRootKeepEveryAnswerOfTheParentRoute) {
    confineBeneath(root, directory);
    fs::create_symlink(base / "outside" / "secret", root / "d" / "to-secret");
    auto contents = [](FileChannel channel) {
        std::array<std::uint8_t, 64> buffer{};
        std::int64_t n = channel.read(buffer);
        return std::string(reinterpret_cast<const char*>(buffer.data()), n < 0 ? 0 : static_cast<std::size_t>(n));
    };
    OpenOptions read;
    read.read = true;
    OpenOptions create;
    create.write = true;
    create.create = true;
    OpenOptions createNew;
    createNew.write = true;
    createNew.createNew = true;

    EXPECT_EQ(contents(FileChannel::open(root / "d" / "f", read, &root)), "inside");
    // A link within the root on the way is still allowed, as the parent route allows it.
    EXPECT_EQ(contents(FileChannel::open(root / "rel-link" / "f", read, &root)), "inside");
    FileChannel::open(root / "d" / "made", create, &root).close();
    EXPECT_TRUE(fs::is_regular_file(root / "d" / "made"));

    EXPECT_THROW(FileChannel::open(root / "out" / "secret", read, &root), AccessDeniedException);
    try {
        FileChannel::open(root / "d" / "to-secret", create, &root);
        ADD_FAILURE() << "a final link was followed";
    } catch (const AccessDeniedException& e) {
        EXPECT_EQ(e.getReason(), "a symbolic link appeared after the path was checked");
    }
    EXPECT_THROW(FileChannel::open(root / "nowhere" / "x", create, &root), NoSuchFileException);
    EXPECT_THROW(FileChannel::open(root / "d" / "f", createNew, &root), FileAlreadyExistsException);
    EXPECT_THROW(DirectoryListing::open(root / "out", &root), IOException);
    EXPECT_EQ(DirectoryListing::open(root / "d" / "e", &root).names().size(), 0u);

    std::ifstream secret(base / "outside" / "secret");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "outside");
}

// Paths not in normal form reach the same entries, and a neighbour whose name starts with the
// root's is not inside it.
TEST_F(FileSystemBeneathTest, ConfinedOpensReadEveryWayOfWritingAPath) {
    confineBeneath(root, directory);
    fs::create_directories(base / "rootx");
    std::ofstream(base / "rootx" / "f") << "neighbour";
    OpenOptions read;
    read.read = true;
    for (const std::string written : {"d/f", "d/./f", "d//f", "d/e/../f", "./d/f"}) {
        SCOPED_TRACE(written);
        auto channel = FileChannel::open(fs::path(root.string() + "/" + written), read, &root);
        std::array<std::uint8_t, 16> buffer{};
        EXPECT_EQ(channel.read(buffer), 6);
    }
    EXPECT_THROW(FileChannel::open(base / "rootx" / "f", read, &root), IOException);
    EXPECT_THROW(FileChannel::open(root / ".." / "rootx" / "f", read, &root), IOException);

    struct Case {
        const char* text;
        bool normal;
    };
    const Case cases[] = {{"/", true},    {"/a", true},    {"/a/b", true},   {"", false},       {"a/b", false},
                          {"/a/", false}, {"//a", false},  {"/a//b", false}, {"/a/./b", false}, {"/a/../b", false},
                          {"/..", false}, {"/a/.", false}, {"/a/...", true}, {"/.a/b.", true}};
    for (const auto& c : cases)
        EXPECT_EQ(isAbsoluteNormal(c.text), c.normal) << c.text;
    EXPECT_EQ(normalPathBelow("/srv/root/a/b", "/srv/root"), "a/b");
    EXPECT_EQ(normalPathBelow("/srv/root", "/srv/root"), "");
    EXPECT_EQ(normalPathBelow("/srv/a", "/"), "srv/a");
    EXPECT_EQ(normalPathBelow("/srv/rootx/a", "/srv/root"), std::nullopt);
    EXPECT_EQ(normalPathBelow("/srv", "/srv/root"), std::nullopt);
}

TEST_F(FileSystemBeneathTest, AListingLooksAtEntriesThroughItsOwnDescriptor) {
    DirectoryListing listing = DirectoryListing::open(root / "d", &root);
    std::vector<std::string> names = listing.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "e", "f"}));
    auto dangling = listing.entryStatus("dangling");
    ASSERT_TRUE(dangling.has_value());
    EXPECT_EQ(dangling->type, FileType::SYMLINK);
    auto f = listing.entryStatus("f");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->type, FileType::REGULAR);
    EXPECT_EQ(f->size, 6);
    // The directory renamed and its path taken by a link to outside: the listing still sees its own.
    fs::rename(root / "d", root / "moved");
    fs::create_directory_symlink(base / "outside", root / "d");
    EXPECT_TRUE(listing.entryStatus("f").has_value());
    EXPECT_FALSE(listing.entryStatus("secret").has_value());
    fs::remove(root / "moved" / "f");
    EXPECT_FALSE(listing.entryStatus("f").has_value());
    // A final link to a directory is not listed through.
    EXPECT_THROW(DirectoryListing::open(root / "out", &root), IOException);
}

}  // namespace
}  // namespace platform
