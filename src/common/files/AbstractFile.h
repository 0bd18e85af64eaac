#pragma once
// A file named by a protocol, reached through the local file layer. Every operation asks the
// file system afresh; an object may outlive the file it names. Implementations are immutable
// and may be used from any thread. Failures are platform I/O kinds (NoSuchFileException,
// FileNotFoundException, AccessDeniedException, FileSystemException, ...) or
// common::permissions::PermissionDeniedException from a sandbox refusal.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/FileVolume.h"
#include "common/files/OpenFile.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace common::files {

// A directory's entries as listed at one moment, each looked at only when asked. Belongs to its
// caller; one thread at a time.
class DirectoryEntries {
public:
    virtual ~DirectoryEntries() = default;
    // Without "." and "..", in the system's order.
    virtual const std::vector<std::string>& names() const = 0;
    // The entry's own attributes (a final link not followed); none when it is gone. Throws the
    // file layer's failures when it cannot be looked at.
    virtual std::optional<common::sftp::SftpFileAttributes> attributesOf(const std::string& name) const = 0;
};

class AbstractFile {
public:
    virtual ~AbstractFile() = default;

    virtual bool exists() const = 0;
    virtual bool existsNoFollowLinks() const = 0;
    virtual bool isDirectory() const = 0;
    virtual bool isFile() const = 0;
    virtual bool isReadable() const = 0;
    virtual bool isWritable() const = 0;
    virtual bool isRoot() const = 0;
    // The last path element; "" for a file-system root.
    virtual std::string getName() const = 0;
    virtual std::string getAbsolutePath() const = 0;
    virtual std::string getCanonicalPath() const = 0;

    virtual common::sftp::SftpFileAttributes getAttributes() const = 0;
    virtual common::sftp::SftpFileAttributes getAttributesNoFollowLinks() const = 0;
    virtual void setAttributes(const common::sftp::SftpFileAttributes& attributes) const = 0;
    virtual std::int64_t length() const = 0;

    // At most `maximum` entries; more fail the whole listing with an IOException.
    virtual std::vector<std::unique_ptr<AbstractFile>> getChildren(int maximum) const = 0;
    virtual std::unique_ptr<AbstractFile> resolveFile(std::string_view child) const = 0;
    // The entries of this directory, as getChildren limits them. This form asks the file layer
    // once per entry through resolveFile; a file layer that can look at entries through the open
    // directory does better. The result may refer to this file, which must outlive it.
    virtual std::unique_ptr<DirectoryEntries> listEntries(int maximum) const;
    // False when the path exists; else creates it with every missing parent.
    virtual bool createFolder() const = 0;
    // Removes the file, a link itself, or an empty directory. `recursive` changes nothing.
    virtual bool deleteFile(bool recursive) const = 0;
    // Never replaces an existing target.
    virtual void moveTo(const AbstractFile& target) const = 0;
    // Moves in one atomic step that replaces an existing target (a final link at the target is
    // itself replaced); the target is never removed first. A file layer without that form throws
    // platform::UnsupportedOperationException.
    virtual void moveToReplacing(const AbstractFile& target) const { throw platform::UnsupportedOperationException(); }
    // Copies the source's content to this path, which must not exist yet.
    virtual void copyFrom(const AbstractFile& source) const = 0;
    virtual void linkFrom(std::string_view target) const = 0;
    virtual void symlinkFrom(std::string_view target) const = 0;
    // Creates this path as a symbolic link storing `target` exactly as given, once the file the
    // text leads to (an absolute text from the root, a relative one from the link's directory)
    // passed the sandbox check. A file layer without that form throws
    // platform::UnsupportedOperationException.
    virtual void symlinkFromText(std::string_view target) const { throw platform::UnsupportedOperationException(); }
    virtual std::string readSymbolicLink() const = 0;

    // The SFTP version 3 open flags; a desired-access word (versions 5 and 6) is refused with
    // UnsupportedOperationException. The caller owns the result.
    virtual std::unique_ptr<OpenFile> open(const common::util::UnsignedInteger32& flags,
                                           const std::optional<common::util::UnsignedInteger32>& desiredAccess,
                                           std::vector<std::uint8_t> handle) const = 0;
    // A channel reading the file from its start.
    virtual platform::FileChannel getInputStream() const = 0;
    // A channel writing the file, created when missing and emptied when present. `append`
    // changes nothing.
    virtual platform::FileChannel getOutputStream(bool append) const = 0;
    virtual std::unique_ptr<FileVolume> getVolume() const = 0;

    virtual std::string toString() const = 0;
};

inline std::unique_ptr<DirectoryEntries> AbstractFile::listEntries(int maximum) const {
    class ByChild : public DirectoryEntries {
    public:
        explicit ByChild(const AbstractFile& directory, int maximum) : directory_(directory) {
            for (const auto& child : directory.getChildren(maximum))
                names_.push_back(child->getName());
        }
        const std::vector<std::string>& names() const override { return names_; }
        std::optional<common::sftp::SftpFileAttributes> attributesOf(const std::string& name) const override {
            auto file = directory_.resolveFile(name);
            if (!file->existsNoFollowLinks()) return std::nullopt;
            return file->getAttributesNoFollowLinks();
        }

    private:
        const AbstractFile& directory_;
        std::vector<std::string> names_;
    };
    return std::make_unique<ByChild>(*this, maximum);
}

}  // namespace common::files
