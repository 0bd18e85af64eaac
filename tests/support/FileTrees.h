#pragma once
// Local file trees for transfer tests: files of seeded random bytes, and a comparison of two
// trees by content, mode and entries.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>

#include "platform/Files.h"
#include "support/SshdPeer.h"

namespace test_support {

inline void writeRandom(const std::filesystem::path& path, std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random());
    writeTextFile(path, bytes);
}

// Every entry below `expected` has its twin below `actual`, with the same content and mode, and
// nothing more is there.
inline void expectSameTree(const std::filesystem::path& expected, const std::filesystem::path& actual) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(fs::exists(actual)) << actual;
    EXPECT_EQ(platform::permissionBits(actual), platform::permissionBits(expected)) << actual;
    if (fs::is_regular_file(expected)) {
        ASSERT_TRUE(fs::is_regular_file(actual)) << actual;
        EXPECT_TRUE(readTextFile(expected) == readTextFile(actual)) << "content differs: " << actual;
        return;
    }
    ASSERT_TRUE(fs::is_directory(actual)) << actual;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(expected)) {
        ++count;
        expectSameTree(entry.path(), actual / entry.path().filename());
    }
    EXPECT_EQ(count, static_cast<std::size_t>(std::distance(fs::directory_iterator(actual), fs::directory_iterator())))
        << actual;
}

}  // namespace test_support
