/*
 * Drives file operations, open files, streams and volumes through an unsandboxed factory whose
 * home is a temporary directory holding "f" with the text "hello". Names are resolved against that
 * home, so "f" in a call means tmp / "f" on disk. Tests act through the API and then look at the
 * disk with std::filesystem or readText(). Refusals are checked by exception type and, for moves
 * and copies, by files left unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "FilesTestSupport.h"
#include "common/events/Event.h"
#include "common/files/FileVolume.h"
#include "common/files/NioFile.h"
#include "common/files/NioFileFactory.h"
#include "common/files/OpenFile.h"
#include "platform/FileSystem.h"
#include "platform/Properties.h"
#include "support/TempDir.h"

namespace common::files {
namespace {

namespace fs = std::filesystem;
using common::util::UnsignedInteger32;
using files_test::readText;
using files_test::writeText;

class NioFileOperationsTest : public ::testing::Test {
protected:
    void SetUp() override { writeText(tmp / "f", "hello"); }

    std::unique_ptr<AbstractFile> file(const std::string& name) { return factory.getFile(name); }

    // Reads in pieces of up to 4 bytes until read() returns 0 or less, so longer text takes
    // several calls.
    static std::string readAll(OpenFile& open) {
        std::string text;
        std::uint8_t buffer[4];
        for (std::int64_t n; (n = open.read(buffer)) > 0;)
            text.append(reinterpret_cast<char*>(buffer), n);
        return text;
    }

    static void write(OpenFile& open, const std::string& text) {
        open.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

    std::unique_ptr<OpenFile> openWith(const std::string& name, std::int64_t flags) {
        // The handle {1, 2} is what getHandle() must return later. nullopt leaves out the second
        // flag argument, which open() refuses when it is given.
        return file(name)->open(UnsignedInteger32(flags), std::nullopt, {1, 2});
    }

    test_support::TempDir tmp{"files-ops"};
    NioFileFactory factory = files_test::factoryAt(tmp.path(), false);
};

TEST_F(NioFileOperationsTest, FactoryResolvesAgainstHome) {
    EXPECT_EQ(factory.getDefaultPath()->getAbsolutePath(), tmp.path().lexically_normal().string());
    EXPECT_EQ(file("d/../f")->getAbsolutePath(), (tmp / "f").string());
    EXPECT_EQ(file("/etc")->getAbsolutePath(), "/etc");
    EXPECT_EQ(file("f")->getName(), "f");
    EXPECT_EQ(file("/")->getName(), "");
    // Equality goes by the resolved path, so "./f" and "f" are the same file.
    EXPECT_TRUE(files_test::nio(*file("f")) == files_test::nio(*file("./f")));
    EXPECT_EQ(factory.getDefaultPath()->resolveFile("f")->getAbsolutePath(), (tmp / "f").string());

    // A builder without a home falls back to user.home, which is overridden here for the rest of
    // this test.
    platform::ScopedSystemProperty home("user.home", tmp.path().string());
    EXPECT_EQ(NioFileFactoryBuilder().build().getDefaultPath()->getAbsolutePath(), tmp.path().string());
}

TEST_F(NioFileOperationsTest, MoveNeverReplacesAnExistingTarget) {
    writeText(tmp / "g", "other");
    EXPECT_THROW(file("f")->moveTo(*file("g")), platform::FileAlreadyExistsException);
    EXPECT_EQ(readText(tmp / "f"), "hello");
    EXPECT_EQ(readText(tmp / "g"), "other");
    file("f")->moveTo(*file("h"));
    EXPECT_FALSE(fs::exists(tmp / "f"));
    EXPECT_EQ(readText(tmp / "h"), "hello");
    EXPECT_THROW(file("missing")->moveTo(*file("x")), platform::FileNotFoundException);
}

// The target's entry is swapped, never rewritten in place: another name for the old file keeps
// the old content, and a link at the target is itself replaced rather than followed.
TEST_F(NioFileOperationsTest, ReplacingMoveSwapsTheTargetEntry) {
    writeText(tmp / "g", "other");
    // "g-old" shares the old file's data. Writing "hello" into "g" in place would show up in
    // "g-old" too, while a swapped entry leaves "other" there.
    fs::create_hard_link(tmp / "g", tmp / "g-old");
    file("f")->moveToReplacing(*file("g"));
    EXPECT_FALSE(fs::exists(tmp / "f"));
    EXPECT_EQ(readText(tmp / "g"), "hello");
    EXPECT_EQ(readText(tmp / "g-old"), "other");

    writeText(tmp / "kept", "kept");
    fs::create_symlink("kept", tmp / "link");
    file("g")->moveToReplacing(*file("link"));
    EXPECT_FALSE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(readText(tmp / "link"), "hello");
    EXPECT_EQ(readText(tmp / "kept"), "kept");

    EXPECT_THROW(file("missing")->moveToReplacing(*file("x")), platform::FileNotFoundException);
    // symlink_status() looks at the entry itself, so a dangling link left at "x" would count as
    // existing too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "x")));
}

TEST_F(NioFileOperationsTest, ReplacingMoveOfDirectoriesFollowsRename) {
    fs::create_directories(tmp / "d1");
    writeText(tmp / "d1" / "inner", "1");
    fs::create_directories(tmp / "empty");
    // An empty target directory gives way. Once it holds "inner", the same target refuses d2
    // below.
    file("d1")->moveToReplacing(*file("empty"));
    EXPECT_EQ(readText(tmp / "empty" / "inner"), "1");
    EXPECT_FALSE(fs::exists(tmp / "d1"));

    fs::create_directories(tmp / "d2");
    EXPECT_THROW(file("d2")->moveToReplacing(*file("empty")), platform::DirectoryNotEmptyException);
    // A file never replaces a directory, nor a directory a file.
    EXPECT_THROW(file("f")->moveToReplacing(*file("empty")), platform::FileSystemException);
    EXPECT_THROW(file("d2")->moveToReplacing(*file("f")), platform::NotDirectoryException);
    EXPECT_TRUE(fs::is_directory(tmp / "d2"));
    EXPECT_EQ(readText(tmp / "empty" / "inner"), "1");
    EXPECT_EQ(readText(tmp / "f"), "hello");
}

TEST_F(NioFileOperationsTest, CopyNeverReplacesAndCopiesContent) {
    // The receiver is the new file and the argument is the source; symlinkFrom() and linkFrom()
    // take their arguments the same way round.
    file("copy")->copyFrom(*file("f"));
    EXPECT_EQ(readText(tmp / "copy"), "hello");
    writeText(tmp / "g", "other");
    EXPECT_THROW(file("g")->copyFrom(*file("f")), platform::FileAlreadyExistsException);
    EXPECT_EQ(readText(tmp / "g"), "other");
}

TEST_F(NioFileOperationsTest, SymbolicLinkTargetsAreStoredAsGiven) {
    fs::create_directory(tmp / "d");
    writeText(tmp / "d" / "t", "beside-link");
    file("d/rel")->symlinkFrom("t");
    EXPECT_EQ(file("d/rel")->readSymbolicLink(), "t");
    // A relative target resolves beside the link, where the system will look for it.
    EXPECT_EQ(readText(tmp / "d" / "rel"), "beside-link");
    file("d/abs")->symlinkFrom((tmp / "f").string());
    EXPECT_EQ(fs::read_symlink(tmp / "d" / "abs"), tmp / "f");
    EXPECT_THROW(file("f")->readSymbolicLink(), platform::IOException);
}

TEST_F(NioFileOperationsTest, HardLinkSharesContent) {
    file("hard")->linkFrom("f");
    // equivalent() is true for two names of one file, so a mere copy with the same content would
    // fail here.
    EXPECT_TRUE(fs::equivalent(tmp / "hard", tmp / "f"));
    EXPECT_THROW(file("hard2")->linkFrom("missing"), platform::FileNotFoundException);
}

TEST_F(NioFileOperationsTest, CreateFolderAndDelete) {
    auto deep = file("a/b/c");
    // True means that folders were made, here a, a/b and a/b/c. When the folder is already there
    // the call returns false without an error.
    EXPECT_TRUE(deep->createFolder());
    EXPECT_TRUE(deep->isDirectory());
    EXPECT_FALSE(deep->createFolder());
    EXPECT_THROW(file("a")->deleteFile(false), platform::DirectoryNotEmptyException);
    EXPECT_TRUE(deep->deleteFile(false));
    EXPECT_FALSE(deep->exists());
    EXPECT_THROW(file("missing")->deleteFile(false), platform::NoSuchFileException);
    // Deleting a link removes the link, not what it names.
    fs::create_symlink(tmp / "f", tmp / "l");
    EXPECT_TRUE(file("l")->deleteFile(false));
    EXPECT_TRUE(fs::exists(tmp / "f"));
}

TEST_F(NioFileOperationsTest, ListingHonoursTheMaximum) {
    fs::create_directory(tmp / "d");
    writeText(tmp / "d" / "1", "");
    writeText(tmp / "d" / "2", "");
    EXPECT_EQ(file("d")->getChildren(2).size(), 2u);
    writeText(tmp / "d" / "3", "");
    try {
        // Two entries fit a maximum of 2, but a third raises an error instead of shortening the
        // list, so a caller cannot take a partial listing for the whole one.
        file("d")->getChildren(2);
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Directory contains more than 2 supported entries");
    }
    fs::create_directory(tmp / "empty");
    EXPECT_TRUE(file("empty")->getChildren(0).empty());
}

TEST_F(NioFileOperationsTest, OpenFlagsMapToCreateTruncateAndAppend) {
    // The flags are sums of bits: WRITE 0x02, APPEND 0x04, CREAT 0x08, TRUNC 0x10, EXCL 0x20. So
    // 0x1A below is 0x02 + 0x08 + 0x10.
    EXPECT_THROW(openWith("f", 0x2A), platform::FileAlreadyExistsException);  // WRITE|CREAT|EXCL
    {
        auto open = openWith("f", 0x06);  // WRITE|APPEND
        write(*open, "!");
        // Closed before readText() looks, so that the written data is in the file by the time it
        // is compared.
        open->close();
    }
    EXPECT_EQ(readText(tmp / "f"), "hello!");
    {
        auto open = openWith("f", 0x1A);  // WRITE|CREAT|TRUNC
        write(*open, "ab");
        open->close();
    }
    EXPECT_EQ(readText(tmp / "f"), "ab");
    openWith("new", 0x1A)->close();
    EXPECT_TRUE(fs::exists(tmp / "new"));
    EXPECT_THROW(openWith("missing", 0x01), platform::NoSuchFileException);  // read needs the file
    EXPECT_THROW(openWith("f", 0x05), platform::IllegalArgumentException);   // READ|APPEND
    EXPECT_THROW(file("f")->open(UnsignedInteger32(1), UnsignedInteger32(1), {}),
                 platform::UnsupportedOperationException);
}

TEST_F(NioFileOperationsTest, OpenFileReadsSeeksAndReports) {
    auto open = openWith("f", 0x41);  // READ|TEXT
    EXPECT_TRUE(open->isTextMode());
    EXPECT_EQ(open->getHandle(), (std::vector<std::uint8_t>{1, 2}));
    open->seek(1);
    EXPECT_EQ(readAll(*open), "ello");
    // The seek put the pointer at 1 and four bytes were read since: 1 + 4 = 5.
    EXPECT_EQ(open->getFilePointer(), 5);
    EXPECT_EQ(open->getFile().getName(), "f");
    common::events::Event event(std::string("files-test"), 1, true);
    // The open file adds its own attributes to the event passed in, which starts without them.
    open->processEvent(event);
    EXPECT_TRUE(event.hasAttribute("ABSTRACT_FILE"));
    EXPECT_TRUE(event.hasAttribute("ABSTRACT_FILE_RAF"));
}

TEST_F(NioFileOperationsTest, StreamsReadAndReplaceContent) {
    auto in = file("f")->getInputStream();
    std::uint8_t buffer[16];
    EXPECT_EQ(in.read(buffer), 5);
    // The end of the stream is reported as -1, not 0. The first read returned 5, the bytes
    // available, although the buffer has room for 16.
    EXPECT_EQ(in.read(buffer), -1);
    // With false the old content is dropped: "hello" becomes "x", not "xello" or "hellox".
    auto out = file("f")->getOutputStream(false);
    out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1));
    out.close();
    EXPECT_EQ(readText(tmp / "f"), "x");
    EXPECT_THROW(file("missing")->getInputStream(), platform::FileNotFoundException);
}

TEST_F(NioFileOperationsTest, VolumeFigures) {
    auto volume = file("f")->getVolume();
    // One snapshot serves all the comparisons, since free counts can change between two calls on a
    // busy disk.
    const auto figures = volume->figures();
    EXPECT_GT(figures.blockSize, 0);
    EXPECT_EQ(figures.underlyingBlockSize, figures.blockSize);
    EXPECT_GE(figures.blocks, figures.freeBlocks);
    // Free blocks can include some reserved for root, so the count open to an ordinary user may be
    // lower.
    EXPECT_GE(figures.freeBlocks, figures.userFreeBlocks);
    EXPECT_EQ(figures.flags, 0);
    EXPECT_EQ(figures.id, volume->id());
    auto sandboxed = files_test::factoryAt(tmp.path(), true);
    // Both paths lie on the same filesystem, so the id must not depend on which of them is asked,
    // in a sandbox as well.
    EXPECT_EQ(sandboxed.getFile("f")->getVolume()->id(), sandboxed.getDefaultPath()->getVolume()->id());
}

}  // namespace
}  // namespace common::files
