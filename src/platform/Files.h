#pragma once
// File operations that need the OS: owner-only creation and permission bits, and a file
// opened for random access. Plain path work uses std::filesystem directly.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Errors.h"

namespace platform {

// A file opened for reading and writing at a position. Not thread-safe; the owner serialises.
class RandomAccessFile {
public:
    // Opens (creating when missing) the file for reading and writing. `ownerOnly` creates a new
    // file readable and writable by the owner alone. Throws IOException naming the call.
    static RandomAccessFile open(const std::filesystem::path& path, bool ownerOnly);

    RandomAccessFile() = default;
    RandomAccessFile(RandomAccessFile&& other) noexcept;
    RandomAccessFile& operator=(RandomAccessFile&& other) noexcept;
    RandomAccessFile(const RandomAccessFile&) = delete;
    RandomAccessFile& operator=(const RandomAccessFile&) = delete;
    ~RandomAccessFile();

    bool isOpen() const noexcept { return fd_ >= 0; }
    // Writes all bytes at the current position and advances it.
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    // Reads up to out.size() bytes at the current position; 0 at the end.
    std::size_t read(std::span<std::uint8_t> out);
    void seek(std::int64_t position);
    std::int64_t position() const;
    // The length of the open file (not of whatever the path names now).
    std::int64_t length() const;
    void sync();
    void close();
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    RandomAccessFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

// Writes the bytes to a temporary file beside `path` and moves it into place, so readers never
// see a half-written file. `ownerOnly` gives the file owner read and write permission only.
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool ownerOnly);
void writeFileAtomically(const std::filesystem::path& path, std::string_view text, bool ownerOnly);
// Creates `path` holding the bytes, owner-only (0600) from its first byte, unless it exists:
// the bytes go to a temporary file beside it, which is then linked into place only while the
// path names nothing, so readers never see a partial file and of concurrent creators (threads
// or processes) exactly one wins. Answers true when this call created the file and false when
// it already existed (the existing file is left untouched). Throws IOException naming the call.
bool writeOwnerOnlyFileIfAbsent(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> readFile(const std::filesystem::path& path);
// Restricts an existing file or directory to its owner (0600 for files, 0700 for directories).
void restrictToOwner(const std::filesystem::path& path);
// The permission bits of the path (for example 0600).
unsigned permissionBits(const std::filesystem::path& path);
// Creates the directory and its parents; new ones owner-only when asked.
void createDirectories(const std::filesystem::path& path, bool ownerOnly);
// Makes a new directory "<system temp dir>/<prefix>XXXXXX" that only the owner may enter
// (0700), with a unique middle part chosen by the OS, and answers its path. Nobody else can
// create or swap files inside it. Throws IOException naming the call.
std::filesystem::path createPrivateTemporaryDirectory(std::string_view prefix);
// Sets the process's file-creation mask (umask) and answers the previous one. Process-wide.
unsigned setFileCreationMask(unsigned mask);

// Creates a new, empty file "<directory>/<prefix><unique part><suffix>" readable and writable by
// its owner only (0600 from creation, whatever the umask), never reusing an existing name, and
// answers its path. Throws IOException naming the call.
std::filesystem::path createUniqueOwnerOnlyFile(const std::filesystem::path& directory, std::string_view prefix,
                                                std::string_view suffix);
// Replaces the content of an existing file with the bytes, forces content and metadata to
// storage and closes it. Does not follow a final symbolic link. Throws IOException.
void overwriteFileSynced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
// The file system holds no hard links, so a name cannot be published without clobbering.
class HardLinksUnsupportedException : public IOException {
public:
    using IOException::IOException;
};
// Publishes `file` under `target` as a hard link, which never replaces an existing name:
// FileAlreadyExistsException when `target` exists, HardLinksUnsupportedException when the file
// system cannot link. `file` keeps its own name; the caller removes it.
void publishHardLink(const std::filesystem::path& file, const std::filesystem::path& target);
// The whole content of a regular file, opened without following a final symbolic link: a link
// or anything but a regular file at the path throws IOException. `mode`, when given, receives
// the permission bits of the file that was read (not of whatever the path names later).
std::vector<std::uint8_t> readRegularFileNoFollow(const std::filesystem::path& path, unsigned* mode = nullptr);
// The real user id of the process.
std::uint32_t currentUserId();

}  // namespace platform
