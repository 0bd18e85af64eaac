// The file system's server-side copies and its replacing rename, called directly: what lands
// where, what is refused with which text, and that an existing file is only ever replaced whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/ServerExceptions.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "support/FakeConnection.h"
#include "support/SftpRootFileFactory.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace common::sftp::server::test {
namespace {

namespace fs = std::filesystem;
using common::permissions::PermissionDeniedException;
using common::util::UnsignedInteger32;
using common::util::UnsignedInteger64;

void writeFile(const fs::path& path, const std::string& content) {
    test_support::writeTextFile(path, content);
}
std::string readFile(const fs::path& path) {
    return test_support::readTextFile(path);
}

// Names in the directory (leftover temporary files would show up here).
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// A sandboxed file system over `root/home`, made directly rather than through a subsystem, with
// a sibling directory `root/outside` the sandbox must keep out.
class CopyingTest : public ::testing::Test {
protected:
    CopyingTest() : connection_(std::make_shared<test_support::FakeConnection>(&context_)) {
        home_ = fs::canonical(tmp_.path()) / "home";
        outside_ = fs::canonical(tmp_.path()) / "outside";
        fs::create_directories(home_ / "dir");
        fs::create_directories(outside_);
        writeFile(home_ / "f", "source");
        writeFile(outside_ / "secret", "secret");
        auto builder = common::policy::FileSystemPolicy::create();
        builder.withFileFactory(test_support::rootFileFactory(home_));
        context_.setPolicy(builder.build());
        fs_ = std::make_shared<AbstractFileSystem>(connection_, context_, "sftp");
    }

    Bytes open(const std::string& path, std::uint32_t flags) {
        return fs_->openFile(
            path, UnsignedInteger32(flags), std::nullopt,
            SftpFileAttributesBuilder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, std::nullopt).build());
    }
    static UnsignedInteger64 u64(std::uint64_t value) { return UnsignedInteger64::fromUint64(value); }

    static constexpr std::uint32_t READ = 0x01, WRITE = 0x02, CREATE = 0x08, APPEND = 0x04;

    test_support::TempDir tmp_{"sftp-copy-test"};
    fs::path home_;
    fs::path outside_;
    common::ssh::ProtocolContext context_;
    std::shared_ptr<test_support::FakeConnection> connection_;
    std::shared_ptr<AbstractFileSystem> fs_;
};

// ---- copyFile.

TEST_F(CopyingTest, CopiesToANewPathOrIntoAnExistingDirectory) {
    fs_->copyFile("f", "g", false);
    EXPECT_EQ(readFile(home_ / "g"), "source");
    EXPECT_EQ(readFile(home_ / "f"), "source");

    fs_->copyFile("f", "dir", false);
    EXPECT_EQ(readFile(home_ / "dir" / "f"), "source");
    // The name inside the directory exists now: the flag decides, and the refusal names the
    // destination as the caller sent it.
    writeFile(home_ / "f", "changed");
    EXPECT_EQ(messageOf([&] { fs_->copyFile("f", "dir/", false); }), "dir/");
    EXPECT_THROW(fs_->copyFile("f", "dir", false), FileExistsException);
    EXPECT_EQ(readFile(home_ / "dir" / "f"), "source");
    fs_->copyFile("f", "dir", true);
    EXPECT_EQ(readFile(home_ / "dir" / "f"), "changed");

    // A link as source is followed: its target's content is copied.
    fs::create_symlink("f", home_ / "link");
    fs_->copyFile("link", "from-link", false);
    EXPECT_FALSE(fs::is_symlink(home_ / "from-link"));
    EXPECT_EQ(readFile(home_ / "from-link"), "changed");
}

TEST_F(CopyingTest, RefusesWhatItCannotCopyAndCreatesNothing) {
    EXPECT_EQ(messageOf([&] { fs_->copyFile("missing", "g", true); }), "missing does not exist");
    EXPECT_THROW(fs_->copyFile("missing", "g", true), platform::NoSuchFileException);
    // No recursive copy, and no empty directory passed off as one.
    EXPECT_EQ(messageOf([&] { fs_->copyFile("dir", "g", true); }), "dir is a directory");
    EXPECT_THROW(fs_->copyFile("dir", "g", true), FileIsDirectoryException);
    // A pipe would block the session on open and a device has no end.
    ASSERT_EQ(std::system(("mkfifo '" + (home_ / "fifo").string() + "'").c_str()), 0);
    EXPECT_EQ(messageOf([&] { fs_->copyFile("fifo", "g", true); }), "fifo is not a regular file");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "g")));

    EXPECT_THROW(fs_->copyFile("../outside/secret", "g", false), PermissionDeniedException);
    EXPECT_THROW(fs_->copyFile("f", "../outside/new", false), PermissionDeniedException);
    fs::create_symlink(outside_, home_ / "escape");
    EXPECT_THROW(fs_->copyFile("f", "escape", true), PermissionDeniedException);
    EXPECT_THROW(fs_->copyFile("escape/secret", "g", true), PermissionDeniedException);
    EXPECT_EQ(entries(outside_), std::vector<std::string>{"secret"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "g")));
}

TEST_F(CopyingTest, OverwriteSwapsInAFreshFileAndLeavesNoTemporary) {
    writeFile(home_ / "g", "old content, longer than the new");
    fs::permissions(home_ / "g", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_hard_link(home_ / "g", home_ / "g-old");
    EXPECT_THROW(fs_->copyFile("f", "g", false), FileExistsException);
    EXPECT_EQ(readFile(home_ / "g"), "old content, longer than the new");

    fs_->copyFile("f", "g", true);
    EXPECT_EQ(readFile(home_ / "g"), "source");
    // Replaced, not rewritten in place: the old file is whole under its other name ...
    EXPECT_EQ(readFile(home_ / "g-old"), "old content, longer than the new");
    // ... and the new one carries none of its attributes (it is made like any new copy).
    fs_->copyFile("f", "fresh", false);
    EXPECT_EQ(fs::status(home_ / "g").permissions(), fs::status(home_ / "fresh").permissions());
    EXPECT_EQ(entries(home_), (std::vector<std::string>{"dir", "f", "fresh", "g", "g-old"}));

    // Onto itself, directly or through its directory: the content survives.
    fs_->copyFile("f", "f", true);
    fs_->copyFile("f", ".", true);
    EXPECT_EQ(readFile(home_ / "f"), "source");
}

TEST_F(CopyingTest, AFailedOverwriteKeepsTheOldFile) {
    // The copy is complete before the rename, and the rename cannot put a file over a directory.
    fs::create_directories(home_ / "dir" / "f" / "inner");
    EXPECT_THROW(fs_->copyFile("f", "dir", true), platform::IOException);
    EXPECT_TRUE(fs::is_directory(home_ / "dir" / "f" / "inner"));
    EXPECT_EQ(entries(home_ / "dir"), std::vector<std::string>{"f"});
}

TEST_F(CopyingTest, ALinkAtTheDestinationIsReplacedNeverWrittenThrough) {
    writeFile(home_ / "target", "target");
    fs::create_symlink("target", home_ / "link");
    fs::create_symlink("nowhere", home_ / "dangling");
    EXPECT_THROW(fs_->copyFile("f", "dangling", false), FileExistsException);
    fs_->copyFile("f", "link", true);
    fs_->copyFile("f", "dangling", true);
    for (const char* name : {"link", "dangling"}) {
        EXPECT_FALSE(fs::is_symlink(home_ / name)) << name;
        EXPECT_EQ(readFile(home_ / name), "source") << name;
    }
    EXPECT_EQ(readFile(home_ / "target"), "target");
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "nowhere")));
}

// Root passes every permission check, so under root the test runs again in a child as "nobody".
TEST(CopyingPermissionsTest, AnUnwritableTargetIsRefusedAndAnUnreadableSourceLeavesItWhole) {
    test_support::TempDir probe{"sftp-copy-perm"};
    if (platform::fileStatus(probe.path(), false)->uid == 0) {
        fs::path self = fs::read_symlink("/proc/self/exe");
        std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + self.string() +
                              "' --gtest_filter=CopyingPermissionsTest.* > /dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return;
    }
    ServerHarness h;
    fs::path home = h.root();
    writeFile(home / "f", "source");
    writeFile(home / "readonly", "keep");
    writeFile(home / "unreadable", "hidden");
    writeFile(home / "target", "keep");
    fs::permissions(home / "readonly", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(home / "unreadable", fs::perms::none);
    auto fileSystem = h.subsystem().getFileSystem();
    ASSERT_TRUE(fileSystem);

    EXPECT_EQ(messageOf([&] { fileSystem->copyFile("f", "readonly", true); }),
              "User does not have permission to write readonly");
    EXPECT_THROW(fileSystem->copyFile("f", "readonly", true), PermissionDeniedException);
    EXPECT_THROW(fileSystem->copyFile("unreadable", "target", true), platform::IOException);
    EXPECT_THROW(fileSystem->copyFile("unreadable", "new", false), platform::IOException);
    EXPECT_EQ(readFile(home / "readonly"), "keep");
    EXPECT_EQ(readFile(home / "target"), "keep");
    EXPECT_EQ(entries(home), (std::vector<std::string>{"f", "readonly", "target", "unreadable"}));
    fs::permissions(home / "unreadable", fs::perms::owner_all);
}

// ---- renameFileReplacing.

TEST_F(CopyingTest, ReplacingRenameSwapsTheTargetAndRefusesWhatRenameWouldNot) {
    writeFile(home_ / "g", "old");
    fs::create_hard_link(home_ / "g", home_ / "g-old");
    fs_->renameFileReplacing("f", "g");
    EXPECT_EQ(readFile(home_ / "g"), "source");
    EXPECT_EQ(readFile(home_ / "g-old"), "old");
    EXPECT_FALSE(fs::exists(home_ / "f"));

    // A dangling link is an entry like any other and can be renamed.
    fs::create_symlink("nowhere", home_ / "dangling");
    fs_->renameFileReplacing("dangling", "moved");
    EXPECT_TRUE(fs::is_symlink(home_ / "moved"));

    EXPECT_EQ(messageOf([&] { fs_->renameFileReplacing("f", "h"); }), "f does not exist");
    EXPECT_THROW(fs_->renameFileReplacing("f", "h"), platform::NoSuchFileException);
    EXPECT_THROW(fs_->renameFileReplacing("g", "../outside/secret"), PermissionDeniedException);
    EXPECT_THROW(fs_->renameFileReplacing("../outside/secret", "h"), PermissionDeniedException);
    // A file never replaces a directory: the directory and the file both stay.
    EXPECT_THROW(fs_->renameFileReplacing("g", "dir"), platform::IOException);
    EXPECT_EQ(readFile(outside_ / "secret"), "secret");
    EXPECT_EQ(readFile(home_ / "g"), "source");
    EXPECT_TRUE(fs::is_directory(home_ / "dir"));
}

// ---- copyData, copyLength, copyUntilEOF.

TEST_F(CopyingTest, CopyLengthCopiesChunksAndStopsAtTheEnd) {
    const std::string content = bytePattern(70000);
    writeFile(home_ / "src", content);
    Bytes in = open("src", READ);
    Bytes out = open("dst", WRITE | CREATE);

    EXPECT_EQ(messageOf([&] { fs_->copyLength(in, u64(0), u64(0), out, u64(0)); }),
              "copyLength requires a positive length value");
    EXPECT_THROW(fs_->copyLength(in, u64(0), u64(0), out, u64(0)), platform::IllegalArgumentException);

    // Past the end: what is there, and no failure.
    fs_->copyData(in, u64(69990), u64(1000), out, u64(5));
    EXPECT_EQ(readFile(home_ / "dst"), std::string(5, '\0') + content.substr(69990));
    // A length of 2^63 or more reads as negative: to the end, like 0.
    fs_->copyData(in, u64(0), u64(0x8000000000000000ull), out, u64(0));
    EXPECT_EQ(readFile(home_ / "dst"), content);
}

// With one handle on both sides, each chunk reads what the previous one wrote: shifting 65,526
// bytes by one position shows the copy went in a chunk of 65,525 bytes and then one of 1.
TEST_F(CopyingTest, ChunksAreTheBufferSizeReadBeforeWritten) {
    const std::string content = bytePattern(65527);
    writeFile(home_ / "same", content);
    Bytes both = open("same", READ | WRITE);
    fs_->copyLength(both, u64(0), u64(65526), both, u64(1));
    std::string expected = content.substr(0, 1) + content.substr(0, 65525) + content.substr(65524, 1);
    EXPECT_EQ(readFile(home_ / "same"), expected);
}

TEST_F(CopyingTest, CopyToTheEndUsesTheEndAsItWasWhenTheCopyBegan) {
    const std::string content = bytePattern(100000);
    writeFile(home_ / "same", content);
    Bytes both = open("same", READ | WRITE);
    // Appending the file to itself would chase its own output for ever; it copies once.
    fs_->copyData(both, u64(0), u64(0), both, u64(100000));
    EXPECT_EQ(readFile(home_ / "same"), content + content);
    // At or past the end: nothing to copy, and it still ends.
    fs_->copyUntilEOF(both, u64(200000), both, u64(200000));
    fs_->copyUntilEOF(both, u64(300000), both, u64(0));
    EXPECT_EQ(fs::file_size(home_ / "same"), 200000u);

    Bytes appending = open("log", WRITE | CREATE | APPEND);
    fs_->copyData(both, u64(199990), u64(0), appending, u64(0));
    fs_->copyData(both, u64(199995), u64(0), appending, u64(0));
    EXPECT_EQ(readFile(home_ / "log"), content.substr(99990) + content.substr(99995));
}

TEST_F(CopyingTest, HandlesMustBeOpenFilesForTheirSide) {
    Bytes in = open("f", READ);
    Bytes out = open("dst", WRITE | CREATE);
    Bytes directory = fs_->openDirectory("dir", nullptr);
    struct Case {
        const char* name;
        Bytes read;
        Bytes write;
        std::uint64_t length;
        std::string message;
    };
    const Case cases[] = {
        {"unknown read handle", Bytes{1, 2, 3}, out, 4, "The handle is invalid 2"},
        {"unknown read handle, to the end", Bytes{1, 2, 3}, out, 0, "Invalid handle passed to getFileForHandle"},
        {"directory as read handle", directory, out, 4, "The handle is invalid 2"},
        {"write-only read handle", out, out, 4, "The file handle was not opened for reading"},
        {"write-only read handle, nothing to copy", out, out, 0, "The file handle was not opened for reading"},
        {"unknown write handle", in, Bytes{9}, 4, "The handle is invalid 3"},
        {"read-only write handle", in, in, 0, "The file was not opened for writing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf([&] { fs_->copyData(c.read, u64(0), u64(c.length), c.write, u64(0)); }), c.message);
        EXPECT_THROW(fs_->copyData(c.read, u64(0), u64(c.length), c.write, u64(0)), InvalidHandleException);
    }
    EXPECT_EQ(fs::file_size(home_ / "dst"), 0u);
}

}  // namespace
}  // namespace common::sftp::server::test
