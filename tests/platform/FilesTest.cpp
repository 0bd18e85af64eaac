#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

class FilesTest : public ::testing::Test {
protected:
    test_support::TempDir dir_{"platform-files"};
};

// Sets the umask for the life of a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask) : previous_(setFileCreationMask(mask)) {}
    ~ScopedUmask() { setFileCreationMask(previous_); }

private:
    unsigned previous_;
};

TEST_F(FilesTest, OwnerOnlyCreationIgnoresAPermissiveUmask) {
    ScopedUmask umask(0);
    RandomAccessFile::open(dir_ / "private", true).close();
    RandomAccessFile::open(dir_ / "shared", false).close();
    writeFileAtomically(dir_ / "atomic-private", "secret", true);
    writeFileAtomically(dir_ / "atomic-shared", "public", false);
    createDirectories(dir_ / "a" / "b", true);

    EXPECT_EQ(permissionBits(dir_ / "private"), 0600u);
    EXPECT_EQ(permissionBits(dir_ / "shared"), 0666u);
    EXPECT_EQ(permissionBits(dir_ / "atomic-private"), 0600u);
    EXPECT_EQ(permissionBits(dir_ / "atomic-shared"), 0666u);
    EXPECT_EQ(permissionBits(dir_ / "a"), 0700u);
    EXPECT_EQ(permissionBits(dir_ / "a" / "b"), 0700u);
}

TEST_F(FilesTest, OrdinaryCreationFollowsTheUmask) {
    ScopedUmask umask(027);
    RandomAccessFile::open(dir_ / "file", false).close();
    createDirectories(dir_ / "d", false);
    EXPECT_EQ(permissionBits(dir_ / "file"), 0640u);
    EXPECT_EQ(permissionBits(dir_ / "d"), 0750u);
}

TEST_F(FilesTest, AtomicWriteReplacesContentKeepsPermissionsAndLeavesNoTemporaries) {
    auto path = dir_ / "config.json";
    writeFileAtomically(path, "first version, longer than the second", true);
    writeFileAtomically(path, "second", false);
    EXPECT_EQ(readText(path), "second");
    // Rewriting a private file without asking for owner-only must not widen it.
    EXPECT_EQ(permissionBits(path), 0600u);

    std::vector<std::uint8_t> empty;
    writeFileAtomically(path, std::span<const std::uint8_t>(empty), false);
    EXPECT_TRUE(readFile(path).empty());

    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path()))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, AtomicWriteIntoAMissingDirectoryFailsNamingTheCall) {
    try {
        writeFileAtomically(dir_ / "missing" / "file", "x", false);
        FAIL() << "no failure";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("open ", 0), 0u) << e.what();
    }
}

TEST_F(FilesTest, RandomAccessReadsWritesAndSeeks) {
    auto path = dir_ / "data";
    auto file = RandomAccessFile::open(path, false);
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.path(), path);
    file.write("hello world");
    EXPECT_EQ(file.position(), 11);
    EXPECT_EQ(file.length(), 11);
    file.seek(6);
    std::uint8_t buf[16];
    ASSERT_EQ(file.read(buf), 5u);
    EXPECT_EQ(std::string(buf, buf + 5), "world");
    EXPECT_EQ(file.read(buf), 0u);
    file.seek(0);
    file.write("HELLO");
    file.sync();
    EXPECT_EQ(readText(path), "HELLO world");

    // Reopening an existing file keeps its content; the log appends by seeking to the end.
    RandomAccessFile again = RandomAccessFile::open(path, false);
    again.seek(again.length());
    again.write("!");
    again.close();
    EXPECT_FALSE(again.isOpen());
    again.close();  // closing twice is harmless
    EXPECT_EQ(readText(path), "HELLO world!");

    RandomAccessFile moved = std::move(file);
    EXPECT_TRUE(moved.isOpen());
    EXPECT_FALSE(file.isOpen());
    EXPECT_THROW(file.write("x"), IOException);
    EXPECT_THROW(file.length(), IOException);
}

TEST_F(FilesTest, OpenHandleLengthIsThatOfTheOpenFileNotOfThePath) {
    auto path = dir_ / "app.log";
    auto file = RandomAccessFile::open(path, false);
    file.write(std::string(100, 'x'));
    writeFileAtomically(path, "short", false);
    EXPECT_EQ(file.length(), 100);
    EXPECT_EQ(fs::file_size(path), 5u);

    fs::remove(path);
    file.write("more");
    EXPECT_EQ(file.length(), 104);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FilesTest, WritingToAFullDeviceFails) {
    ASSERT_TRUE(fs::exists("/dev/full"));
    auto file = RandomAccessFile::open("/dev/full", false);
    try {
        file.write("no room");
        FAIL() << "write to /dev/full succeeded";
    } catch (const IOException& e) {
        EXPECT_NE(std::string(e.what()).find("write /dev/full"), std::string::npos) << e.what();
    }
}

TEST_F(FilesTest, MissingFilesAndBadPathsFailWithTheCallAndErrno) {
    auto missing = dir_ / "missing";
    try {
        readFile(missing);
        FAIL() << "no failure";
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(std::string(e.what()), "open " + missing.string() + ": No such file or directory");
    }
    EXPECT_THROW(permissionBits(missing), FileNotFoundException);
    EXPECT_THROW(restrictToOwner(missing), FileNotFoundException);
    EXPECT_THROW(RandomAccessFile::open(dir_ / "no" / "such", false), FileNotFoundException);
    // A directory cannot be opened for writing.
    EXPECT_THROW(RandomAccessFile::open(dir_.path(), false), IOException);

    writeFileAtomically(dir_ / "plain", "x", false);
    EXPECT_THROW(createDirectories(dir_ / "plain" / "sub", false), IOException);
    EXPECT_THROW(createDirectories(dir_ / "plain", false), IOException);
}

TEST_F(FilesTest, RestrictToOwnerNarrowsFilesAndDirectories) {
    ScopedUmask umask(0);
    writeFileAtomically(dir_ / "f", "x", false);
    createDirectories(dir_ / "d", false);
    ASSERT_EQ(permissionBits(dir_ / "f"), 0666u);
    restrictToOwner(dir_ / "f");
    restrictToOwner(dir_ / "d");
    EXPECT_EQ(permissionBits(dir_ / "f"), 0600u);
    EXPECT_EQ(permissionBits(dir_ / "d"), 0700u);
}

TEST_F(FilesTest, CreateDirectoriesIsHarmlessOnExistingOnesAndHandlesRelativeForms) {
    auto nested = dir_ / "x" / "." / "y" / ".." / "z" / "";
    createDirectories(nested, false);
    createDirectories(nested, false);
    EXPECT_TRUE(fs::is_directory(dir_ / "x" / "z"));
    EXPECT_FALSE(fs::exists(dir_ / "x" / "y"));
}

TEST_F(FilesTest, ReadFileReadsLargeContentWhole) {
    std::string big(300'000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31);
    writeFileAtomically(dir_ / "big", big, false);
    EXPECT_EQ(readText(dir_ / "big"), big);
}

TEST_F(FilesTest, PrivateTemporaryDirectoriesAreFreshAndOwnerOnly) {
    ScopedUmask umask(0);
    const auto first = createPrivateTemporaryDirectory("files-test-");
    const auto second = createPrivateTemporaryDirectory("files-test-");
    const auto cleanup = [](const fs::path& p) {
        std::error_code ignored;
        fs::remove_all(p, ignored);
    };
    EXPECT_NE(first, second);
    for (const auto& d : {first, second}) {
        EXPECT_TRUE(fs::is_directory(d));
        EXPECT_TRUE(fs::is_empty(d));
        EXPECT_EQ(d.parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(d.filename().string().starts_with("files-test-")) << d;
        EXPECT_EQ(d.filename().string().size(), std::string("files-test-").size() + 6);
        EXPECT_EQ(permissionBits(d), 0700u) << "a permissive umask must not open it up";
    }
    cleanup(first);
    cleanup(second);
    EXPECT_THROW(createPrivateTemporaryDirectory("nested/"), IllegalArgumentException);
}

TEST_F(FilesTest, PrivateTemporaryDirectoryInAMissingTempDirFails) {
    const char* saved = std::getenv("TMPDIR");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TMPDIR", (dir_ / "gone").c_str(), 1);
    EXPECT_THROW(createPrivateTemporaryDirectory("files-test-"), IOException);
    if (previous) {
        ::setenv("TMPDIR", previous->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

int entriesIn(const fs::path& dir) {
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
        ++entries;
    return entries;
}

TEST_F(FilesTest, CreateIfAbsentWritesOwnerOnlyOnceAndNeverReplaces) {
    ScopedUmask umask(0);
    const auto path = dir_ / "keystore.p12";
    EXPECT_TRUE(writeOwnerOnlyFileIfAbsent(path, bytesOf("first key")));
    EXPECT_EQ(permissionBits(path), 0600u) << "a permissive umask must not open it up";
    EXPECT_EQ(readText(path), "first key");

    EXPECT_FALSE(writeOwnerOnlyFileIfAbsent(path, bytesOf("second key")));
    EXPECT_EQ(readText(path), "first key");
    EXPECT_EQ(entriesIn(dir_.path()), 1) << "a temporary file was left behind";

    // A narrow umask still leaves the owner able to read it back.
    ScopedUmask narrow(0277);
    EXPECT_TRUE(writeOwnerOnlyFileIfAbsent(dir_ / "narrow", bytesOf("x")));
    EXPECT_EQ(permissionBits(dir_ / "narrow"), 0600u);
}

TEST_F(FilesTest, CreateIfAbsentFailsNamingTheCallAndLeavesNothing) {
    EXPECT_THROW(writeOwnerOnlyFileIfAbsent(dir_ / "missing" / "file", bytesOf("x")), FileNotFoundException);
    // Something other than a file under the name counts as existing and stays as it is.
    createDirectories(dir_ / "taken", false);
    EXPECT_FALSE(writeOwnerOnlyFileIfAbsent(dir_ / "taken", bytesOf("x")));
    EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
    EXPECT_EQ(entriesIn(dir_.path()), 1);
}

TEST_F(FilesTest, ConcurrentCreatorsIfAbsentHaveExactlyOneWinnerWhoseBytesStay) {
    constexpr int kThreads = 16;
    for (int round = 0; round < 20; ++round) {
        const auto path = dir_ / ("race-" + std::to_string(round));
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::atomic<int> winner{-1};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const std::string content(4096, static_cast<char>('a' + t));
                while (!go.load())
                    std::this_thread::yield();
                if (writeOwnerOnlyFileIfAbsent(path, bytesOf(content))) {
                    ++winners;
                    winner = t;
                }
            });
        }
        go = true;
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(winners.load(), 1) << "round " << round;
        EXPECT_EQ(readText(path), std::string(4096, static_cast<char>('a' + winner.load())));
    }
    EXPECT_EQ(entriesIn(dir_.path()), 20);
}

TEST_F(FilesTest, UniqueOwnerOnlyFilesHardLinkPublicationAndNoFollowReads) {
    ScopedUmask permissive(0);
    const fs::path a = createUniqueOwnerOnlyFile(dir_.path(), ".prefix-", ".tmp");
    const fs::path b = createUniqueOwnerOnlyFile(dir_.path(), ".prefix-", ".tmp");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.filename().string().rfind(".prefix-", 0), 0u);
    EXPECT_EQ(a.extension(), ".tmp");
    EXPECT_EQ(permissionBits(a), 0600u);
    EXPECT_THROW(createUniqueOwnerOnlyFile(dir_.path(), "a/b", ".tmp"), IllegalArgumentException);

    const std::string text = "content";
    overwriteFileSynced(a, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    publishHardLink(a, dir_ / "final");
    EXPECT_EQ(readText(dir_ / "final"), "content");
    // An existing name is never replaced.
    EXPECT_THROW(publishHardLink(b, dir_ / "final"), FileAlreadyExistsException);
    EXPECT_EQ(readText(dir_ / "final"), "content");

    EXPECT_EQ(readRegularFileNoFollow(dir_ / "final").size(), text.size());
    fs::create_symlink(dir_ / "final", dir_ / "link");
    EXPECT_THROW(readRegularFileNoFollow(dir_ / "link"), IOException);
    EXPECT_THROW(overwriteFileSynced(dir_ / "link", {}), IOException);
    EXPECT_EQ(readText(dir_ / "final"), "content");
    fs::create_directory(dir_ / "dir");
    EXPECT_THROW(readRegularFileNoFollow(dir_ / "dir"), IOException);
}

}  // namespace
}  // namespace platform
