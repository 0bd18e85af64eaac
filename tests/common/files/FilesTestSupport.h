/*
 * Gives the file tests byte-exact text access and a ready tree in which one directory lies inside
 * a sandbox and one beside it. The fixture builds its factory on the sandbox path first, and
 * SetUp() then makes the directories.
 */
#pragma once
// Small helpers for the file-layer tests: write and read files, and a sandboxed factory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/files/NioFile.h"
#include "common/files/NioFileFactory.h"
#include "support/TempDir.h"

namespace files_test {

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readText(const std::filesystem::path& path) {
    // A file that cannot be opened reads as "", so comparing with "" does not prove that it
    // exists.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline common::files::NioFileFactory factoryAt(const std::filesystem::path& home, bool sandbox) {
    return common::files::NioFileFactoryBuilder().withHome(home).withSandbox(sandbox).build();
}

// Throws std::bad_cast for another kind of file. The returned reference is valid only as long as
// the file passed in.
inline const common::files::NioFile& nio(const common::files::AbstractFile& file) {
    return dynamic_cast<const common::files::NioFile&>(file);
}

// A sandboxed factory whose root holds "a/f" ("inside"), with a directory "outside" beside the root.
class SandboxedTreeTest : public ::testing::Test {
protected:
    explicit SandboxedTreeTest(const std::string& tag) : tmp(tag) {}
    void SetUp() override {
        // canonical() needs an existing path, so it resolves links in the temporary directory
        // before "root" is appended.
        root = std::filesystem::canonical(tmp.path()) / "root";
        outside = std::filesystem::canonical(tmp.path()) / "outside";
        std::filesystem::create_directories(root / "a");
        std::filesystem::create_directories(outside);
        writeText(root / "a" / "f", "inside");
    }

    // Must stay ahead of factory: members are initialised in order of declaration, and factory
    // reads tmp.path().
    test_support::TempDir tmp;
    std::filesystem::path root;
    std::filesystem::path outside;
    common::files::NioFileFactory factory = factoryAt(tmp.path() / "root", true);
};

}  // namespace files_test
