#pragma once
// Maps "abfs" URIs to paths of a file system registered under the URI's authority. Nothing in
// this system registers one; the map is there for embedders. Safe to use from any thread.
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace common::files {

class AbstractFileNIOProvider {
public:
    static constexpr std::string_view SCHEME = "abfs";

    std::string_view getScheme() const noexcept { return SCHEME; }
    // Registers (or replaces) the root of the file system served under `authority`.
    void registerFileSystem(std::string authority, std::filesystem::path root);
    // The registered file system's path for the URI's path. Throws
    // platform::IllegalArgumentException for an invalid URI (see AbstractFileURI) and for an
    // authority without a file system.
    std::filesystem::path getPath(std::string_view uri) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::filesystem::path, std::less<>> fileSystems_;
};

}  // namespace common::files
