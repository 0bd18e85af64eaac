#pragma once
// A file of the local file system, optionally confined to its factory's home directory. With
// the sandbox on, every operation resolves the path and refuses one that leads outside the root;
// the call that follows then works through the checked parent directory, so a link swapped in
// meanwhile cannot escape. A path without any link on the way is resolved by the kernel beneath
// the root's open directory in one call; one with links is followed by hand ("..", links and
// dangling links). Failures name the path as the client named it (the text given to the
// factory, and below it the names added to it), never the root's place on the host nor where a
// link leads. A value: immutable, safe to share between threads.
//
// Within a PathCheckScope the kernel's answer for a path without links is not asked again by
// every call a request makes: a file answers from the check its constructor made, and the thread
// remembers its last answers for the next files it builds. Such an answer only decides what is
// reported (found, missing, type and status); every call that acts on the path is still confined
// beneath the root as it acts. It holds until the scope ends or any file of this process changes
// the file system; a copy (a handle's file, which lives long) starts without its original's.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/files/AbstractFile.h"
#include "common/files/NioFileFactory.h"

namespace common::files {

class NioFile : public AbstractFile {
public:
    // Keeps the absolute, normalised path and home; refuses a path outside the sandbox (a link
    // counts by where it stands, not where it leads), and reads the status of an existing entry
    // so that one that cannot be looked at cannot be made.
    NioFile(const std::filesystem::path& path, NioFileFactory factory, const std::filesystem::path& home, bool sandbox);
    // The text resolved against the home (an absolute text replaces it).
    NioFile(const std::string& path, NioFileFactory factory, const std::filesystem::path& home, bool sandbox);
    // A file at `path` with `relative`'s factory, home, sandbox and root, named `display` in
    // failures (for children and link targets).
    NioFile(const std::filesystem::path& path, std::string display, const NioFile& relative);
    NioFile(const NioFile& other);
    NioFile& operator=(const NioFile& other);

    bool exists() const override;
    bool existsNoFollowLinks() const override;
    bool isDirectory() const override;
    bool isFile() const override;
    bool isReadable() const override;
    bool isWritable() const override;
    bool isRoot() const override;
    std::string getName() const override;
    std::string getAbsolutePath() const override;
    std::string getCanonicalPath() const override;
    common::sftp::SftpFileAttributes getAttributes() const override;
    common::sftp::SftpFileAttributes getAttributesNoFollowLinks() const override;
    // Times, size (shortening or extending), owner, group and permissions. Each part that
    // cannot be applied is reported: the rest is still applied, then an IOException names
    // what failed.
    void setAttributes(const common::sftp::SftpFileAttributes& attributes) const override;
    std::int64_t length() const override;
    std::vector<std::unique_ptr<AbstractFile>> getChildren(int maximum) const override;
    std::unique_ptr<AbstractFile> resolveFile(std::string_view child) const override;
    // Through the directory's own descriptor: one look per entry, no path check per entry.
    std::unique_ptr<DirectoryEntries> listEntries(int maximum) const override;
    bool createFolder() const override;
    bool deleteFile(bool recursive) const override;
    void moveTo(const AbstractFile& target) const override;
    void moveToReplacing(const AbstractFile& target) const override;
    void copyFrom(const AbstractFile& source) const override;
    void linkFrom(std::string_view target) const override;
    // An absolute target is stored as the target file's absolute path; a relative one exactly
    // as given, so it resolves against the link's own directory.
    void symlinkFrom(std::string_view target) const override;
    // As symlinkFrom, but an absolute target is stored as sent too.
    void symlinkFromText(std::string_view target) const override;
    std::string readSymbolicLink() const override;
    std::unique_ptr<OpenFile> open(const common::util::UnsignedInteger32& flags,
                                   const std::optional<common::util::UnsignedInteger32>& desiredAccess,
                                   std::vector<std::uint8_t> handle) const override;
    platform::FileChannel getInputStream() const override;
    platform::FileChannel getOutputStream(bool append) const override;
    std::unique_ptr<FileVolume> getVolume() const override;
    std::string toString() const override { return path_.string(); }

    // The canonical sandbox root.
    std::string getCanonicalHome() const { return canonicalHome().string(); }
    const std::filesystem::path& getPath() const noexcept { return path_; }

    bool equals(const AbstractFile& other) const noexcept;
    friend bool operator==(const NioFile& a, const NioFile& b) noexcept { return a.path_ == b.path_; }
    std::int32_t hashCode() const noexcept;

private:
    // Where a checked path may be reached: the resolved destination (links followed), the
    // entry itself (its parent resolved, a final link kept), and the root to confine calls to.
    struct Checked {
        std::filesystem::path destination;
        std::filesystem::path entry;
        std::optional<std::filesystem::path> root;
        // Found by the kernel beneath the root without any link: the path exists as it is named.
        bool found = false;
        // Looked up the same way and missing (every ancestor that exists reached without links).
        bool missing = false;
        // Of an entry the kernel found, its own status (which is also what it leads to).
        std::optional<platform::FileStatus> status{};
        // When the kernel gave the answer: the count of changes then, and the thread's scope.
        std::uint64_t changes = 0;
        std::uint64_t scope = 0;
        const std::filesystem::path* beneath() const { return root ? &*root : nullptr; }
    };

    // The public constructors' work, the file named `display` in failures.
    NioFile(const std::filesystem::path& path, std::string display, NioFileFactory factory,
            const std::filesystem::path& home, bool sandbox);
    // The path relative to the root (or the home), when it lies within either as written.
    std::optional<std::filesystem::path> relativeToRoot(const std::filesystem::path& path) const;
    // The check of a path with no link on the way, done by the kernel; none when it has one or
    // cannot be told (the check by hand decides then).
    std::optional<Checked> checkWithoutLinks(const std::filesystem::path& path) const;
    // checkSandbox and checkSandboxEntry of this file's own path, answered from the constructor's
    // check while it still holds.
    Checked checkSelf() const;
    Checked checkSelfEntry() const;
    const Checked* recentCheck() const;
    // How a failure names a host path: as the client named this file (or `other`), else by its
    // place within the root, never by its place on the host.
    std::string shown(const std::string& host, const NioFile* other = nullptr) const;
    // Runs the call, renaming the paths of a file-system failure as shown() does.
    template <typename Call>
    auto named(Call call, const NioFile* other = nullptr) const -> decltype(call());

    std::filesystem::path canonicalHome() const;
    std::filesystem::path toCanonicalDestination(const std::filesystem::path& path, int depth) const;
    // Refuses a path outside the sandbox; with the sandbox off, every part is the path itself.
    Checked checkSandbox(const std::filesystem::path& path) const;
    // As checkSandbox for every path but a symbolic link, of which only the link itself (its
    // canonical parent and its name) must lie within the root, wherever it leads: for the calls
    // that act on the link and never follow it. Destination and entry are then both the link.
    Checked checkSandboxEntry(const std::filesystem::path& path) const;
    // Checks a link target against the sandbox (an absolute one taken from the factory's root, a
    // relative one from the link's directory); the absolute target's resolved path, or the
    // relative text itself. Call inside translated().
    std::string checkLinkTarget(const std::string& text) const;
    Checked checkSandboxAsAccess() const;
    void setAttributesAt(const Checked& checked, const common::sftp::SftpFileAttributes& attributes) const;
    bool createFolderAt(const Checked& checked) const;
    static const NioFile& asNioFile(const AbstractFile& file);

    std::filesystem::path path_;
    std::filesystem::path home_;
    NioFileFactory factory_;
    bool sandbox_;
    // The canonical home, worked out once: every check of every call needs it. Absent while the
    // home does not exist yet.
    std::optional<std::filesystem::path> root_;
    // The root held open for the kernel's lookups; null without the factory's root.
    std::shared_ptr<const platform::DirectoryDescriptor> rootDirectory_;
    // The path as the client named it.
    std::string display_;
    // The constructor's check when the kernel could answer it; never copied.
    std::optional<Checked> recent_;
};

}  // namespace common::files
