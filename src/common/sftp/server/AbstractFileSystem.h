#pragma once
// The SFTP server's view of the user's files for one session: the tables of open file and open
// directory handles, and every file-system action a request needs, done through the file layer
// (common::files::AbstractFile), which confines each call to the sandbox. No method touches a
// client path by any other route.
//
// Held by std::shared_ptr: the subsystem, queued operations and handle records share it, and
// clean-up may close it while an operation still runs on another queue. Any thread. Locks: each
// handle table has its own mutex; neither is held while the file layer is called.
//
// Failures are those of the file layer (platform::IOException kinds, NoSuchFileException,
// AccessDeniedException, ...; common::permissions::PermissionDeniedException for the sandbox) and
// the kinds of ServerExceptions.h; FailureStatus.h turns each into a status code.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/files/AbstractFile.h"
#include "common/files/AbstractFileFactory.h"
#include "common/files/FileVolume.h"
#include "common/files/OpenFile.h"
#include "common/sftp/SftpFile.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/SftpFileFilter.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

namespace common::events {
class Event;
}

namespace common::ssh {
class Connection;
class ProtocolContext;
}  // namespace common::ssh

namespace common::sftp::server {

class OpenDirectory;

class AbstractFileSystem {
public:
    // Bytes of a handle made by createHandle().
    static constexpr std::size_t HANDLE_LENGTH = 36;

    // Takes the file factory from the context's FileSystemPolicy for this connection. Throws
    // common::permissions::PermissionDeniedException "Invalid file system configuration" when
    // the policy has no factory or it yields none (the caching factory's own failure passes
    // through). Logs "Completed Abstract File System Initialization". `protocol` names the
    // protocol in use ("sftp").
    AbstractFileSystem(std::shared_ptr<common::ssh::Connection> connection, common::ssh::ProtocolContext& context,
                       std::string protocol);
    AbstractFileSystem(const AbstractFileSystem&) = delete;
    AbstractFileSystem& operator=(const AbstractFileSystem&) = delete;
    virtual ~AbstractFileSystem();

    // ---- Handles: making them, their table keys, what they stand for, closing.
    // A fresh random handle: the 36 text bytes of a version 4 UUID ("xxxxxxxx-xxxx-4xxx-...").
    static std::vector<std::uint8_t> createHandle();
    // The table key of a handle: its bytes taken as text. Any bytes, any length; never throws
    // beyond std::bad_alloc.
    static std::string handleToString(std::span<const std::uint8_t> handle);
    // The same key as a view of the handle's bytes, for looking a handle up without a copy; valid
    // while the bytes are.
    static std::string_view handleKey(std::span<const std::uint8_t> handle) noexcept {
        return {reinterpret_cast<const char*>(handle.data()), handle.size()};
    }
    // Forgets the handle in both tables without closing anything; absent or unknown: nothing.
    void freeHandle(std::optional<std::span<const std::uint8_t>> handle);
    // The file behind an open file handle (it keeps the open file alive). Throws
    // InvalidHandleException "Invalid handle passed to getFileForHandle" for any other handle,
    // a directory handle among them.
    std::shared_ptr<const common::files::AbstractFile> getFileForHandle(std::span<const std::uint8_t> handle);
    // The absolute path behind an open file or directory handle. Throws InvalidHandleException
    // "Invalid handle" for an unknown one, and also when the file layer refuses the path (logged
    // as "Permission denied in getPathForHandle!"); other file-layer failures pass through.
    std::string getPathForHandle(std::span<const std::uint8_t> handle);
    // Closes an open file; a directory handle needs nothing. The entry stays in its table until
    // freeHandle. Throws InvalidHandleException "<key> is an invalid handle" for an unknown
    // handle, and the file layer's failure when the close fails.
    void closeFile(std::span<const std::uint8_t> handle);
    void closeFile(std::string_view handleKey);
    // Closes every open file and directory, logging failures ("Error closing file"); the tables
    // end empty. Safe to call more than once.
    void closeFilesystem() noexcept;
    // Adds "FILE_FACTORY" and "CONNECTION" to an event and, when its "HANDLE" (bytes or text)
    // names an open file, "ABSTRACT_FILE" and "ABSTRACT_FILE_RAF"; for an open directory
    // "ABSTRACT_FILE".
    void populateEvent(common::events::Event& event) const;

    // ---- Opening, reading and writing files.
    // Opens or creates the file with the version 3 open flags (versions 5/6 are translated by
    // the caller through OpenFlags); `attributes` are not applied. Returns the new handle,
    // registered in the file table. Throws PermissionDeniedException "File cannot be opened as
    // it is a Directory", the file layer's failures, UnsupportedOperationException for a
    // desired-access word (which the file layer refuses). `existedBefore`, when given, is set to
    // whether the path named an existing file (links followed) just before the open, found on
    // the same resolution of the path as the open.
    std::vector<std::uint8_t> openFile(std::string_view path, const common::util::UnsignedInteger32& flags,
                                       const std::optional<common::util::UnsignedInteger32>& desiredAccess,
                                       const common::sftp::SftpFileAttributes& attributes,
                                       bool* existedBefore = nullptr);
    // Reads up to into.size() bytes at `offset`; the count read, or -1 at the end of the file.
    // Throws InvalidHandleException "The handle is invalid 2" for an unknown handle and
    // platform::IOException "The file handle was not opened for reading".
    std::int64_t readFile(std::span<const std::uint8_t> handle, const common::util::UnsignedInteger64& offset,
                          std::span<std::uint8_t> into);
    // Writes all the data at `offset` (at the end in append mode). Throws InvalidHandleException
    // "The handle is invalid 3" and platform::IOException "The file was not opened for writing".
    void writeFile(std::span<const std::uint8_t> handle, const common::util::UnsignedInteger64& offset,
                   std::span<const std::uint8_t> data);

    // ---- Listing and making directories.
    // Snapshots the directory and registers it; returns the new handle. The filter may be null.
    // Throws NoSuchFileException / NotDirectoryException / PermissionDeniedException, the
    // snapshot's IOException for more than OpenDirectory::MAXIMUM_ENTRIES entries.
    std::vector<std::uint8_t> openDirectory(std::string_view path,
                                            std::shared_ptr<common::sftp::SftpFileFilter> filter);
    // The next entries (at most 100), attributes read without following links; entries that
    // vanished are skipped. `accept` is asked for each entry in turn and returns false when it
    // does not fit the reply: that entry stays unread for the next call. An empty result means
    // the listing is exhausted (the caller answers SSH_FX_EOF). Throws InvalidHandleException for
    // an unknown handle and the filter's failure (e.g. PatternSyntaxException) unchanged.
    std::vector<common::sftp::SftpFile> readDirectory(
        std::span<const std::uint8_t> handle, const std::function<bool(const common::sftp::SftpFile&)>& accept = {});
    // Creates the directory (no missing parents unless the policy allows them) and applies the
    // attributes, the permissions narrowed by the creation mask as mkdir(2) does. False when
    // nothing was made (the path exists). Throws PermissionDeniedException for an unwritable
    // parent, platform::FileNotFoundException "The parent folder does not exist!".
    bool makeDirectory(std::string_view path, const std::optional<common::sftp::SftpFileAttributes>& attributes);

    // ---- Reading and setting attributes; the volume of a path.
    // A missing file is the file layer's platform::FileNotFoundException without a message.
    common::sftp::SftpFileAttributes getFileAttributes(std::string_view path, bool followLinks);
    // Of an open file or directory handle. Throws InvalidHandleException "The handle is invalid 1".
    common::sftp::SftpFileAttributes getFileAttributes(std::span<const std::uint8_t> handle);
    // A missing file is the file layer's not-found failure.
    void setFileAttributes(std::string_view path, const common::sftp::SftpFileAttributes& attributes);
    // Of an open file or directory handle; throws InvalidHandleException "The handle is invalid 1".
    void setFileAttributes(std::span<const std::uint8_t> handle, const common::sftp::SftpFileAttributes& attributes);
    // The volume holding the path. Throws platform::FileNotFoundException "<path> does not exist".
    std::unique_ptr<common::files::FileVolume> getVolume(std::string_view path);

    // ---- Resolving paths; symbolic and hard links.
    // The file a client path names: "", "." and "./" are the default directory; relative paths
    // resolve against it. Never null; throws PermissionDeniedException outside the sandbox.
    std::unique_ptr<common::files::AbstractFile> resolveFile(std::string_view path);
    bool fileExists(std::string_view path, bool followLinks);
    // The absolute path of the user's default directory.
    std::string getDefaultPath();
    // The canonical absolute path (links resolved), "/"-separated.
    std::string getRealPath(std::string_view path);
    // As getRealPath, but a last element that does not exist is kept as it is written after its
    // parent's canonical path (the parent must exist); the result is still checked against the
    // sandbox. Returns whether that element exists beside the path.
    std::pair<std::string, bool> getRealPathAllowingMissing(std::string_view path);
    // The link's stored target as the entry's name, with the target's attributes (empty
    // attributes when the target cannot be looked at). Throws UnsupportedFileOperationException
    // "Symbolic links are not supported by the Virtual File System" where there are none.
    common::sftp::SftpFile readSymbolicLink(std::string_view path);
    // Creates `link` pointing at `target`, the target stored as sent.
    void createSymbolicLink(std::string_view target, std::string_view link);
    // Creates the hard link `link` to `existing`.
    void createLink(std::string_view existing, std::string_view link);

    // ---- Removing and renaming.
    // Throws FileIsDirectoryException "<path> is a directory, use remove directory command to
    // remove", NoSuchFileException, AccessDeniedException, platform::IOException "Failed to
    // delete <path>".
    void removeFile(std::string_view path);
    // Throws platform::DirectoryNotEmptyException "<path> is not an empty directory",
    // NotDirectoryException, NoSuchFileException, platform::IOException "Failed to remove
    // directory <path>".
    void removeDirectory(std::string_view path);
    // Never replaces: throws FileExistsException "<newPath> already exists"; with the property
    // "tolvane.enableRenameIntoDir" "true" an existing directory target receives the file.
    void renameFile(std::string_view oldPath, std::string_view newPath);
    // Renames in one atomic step that replaces an existing target as rename(2) does (a file
    // over a file, a directory over an empty directory); the target is never removed first.
    // Throws NoSuchFileException for a missing source, PermissionDeniedException outside the
    // sandbox, the file layer's failure when the file system refuses.
    void renameFileReplacing(std::string_view oldPath, std::string_view newPath);

    // ---- Server-side copying (the data never leaves the server).
    // Copies the source's content to the destination path, or into an existing directory there
    // under the source's name. Throws NoSuchFileException "<source> does not exist",
    // FileExistsException "<destination>" (as the caller passed it) when the target exists and
    // `overwrite` is false, PermissionDeniedException "User does not have permission to write
    // <destination>" for an existing unwritable target, FileIsDirectoryException when the source
    // is a directory (there is no recursive copy), platform::IOException "<source> is not a
    // regular file" for a device, pipe or socket (which may never end or never answer), the file
    // layer's failures. Replacing goes through a temporary sibling and one atomic move, so a
    // failed copy leaves the old file as it was.
    void copyFile(std::string_view source, std::string_view destination, bool overwrite);
    // copyLength for a length of 1 or more (as a signed 64-bit value), else copyUntilEOF. Each of
    // the three adds the bytes written so far to `*copied` (when given) chunk by chunk, so the
    // count also stands when the copy fails part-way: the handles' transfer records need it.
    void copyData(std::span<const std::uint8_t> readHandle, const common::util::UnsignedInteger64& readOffset,
                  const common::util::UnsignedInteger64& length, std::span<const std::uint8_t> writeHandle,
                  const common::util::UnsignedInteger64& writeOffset, std::uint64_t* copied = nullptr);
    // Copies up to `length` bytes in chunks of COPY_BUFFER_SIZE, ending early without failure at
    // the end of the read file. Throws platform::IllegalArgumentException "copyLength requires a
    // positive length value" for a length below 1, the failures of readFile and writeFile.
    void copyLength(std::span<const std::uint8_t> readHandle, const common::util::UnsignedInteger64& readOffset,
                    const common::util::UnsignedInteger64& length, std::span<const std::uint8_t> writeHandle,
                    const common::util::UnsignedInteger64& writeOffset, std::uint64_t* copied = nullptr);
    // Copies to the end of the read file as it was when the copy began, so a copy onto the same
    // file at or past its end ends instead of chasing its own output.
    void copyUntilEOF(std::span<const std::uint8_t> readHandle, const common::util::UnsignedInteger64& readOffset,
                      std::span<const std::uint8_t> writeHandle, const common::util::UnsignedInteger64& writeOffset,
                      std::uint64_t* copied = nullptr);
    static constexpr std::size_t COPY_BUFFER_SIZE = 65525;

    // ---- Tables (for the subsystem and the operations).
    bool isOpenFile(std::string_view handleKey) const;
    bool isOpenDirectory(std::string_view handleKey) const;
    // Files an open directory under a handle key; used by openDirectory.
    void registerDirectory(std::string handleKey, std::shared_ptr<OpenDirectory> directory);
    // Null when the key names no open directory / file.
    std::shared_ptr<OpenDirectory> directoryFor(std::string_view handleKey) const;
    std::shared_ptr<common::files::OpenFile> openFileFor(std::string_view handleKey) const;
    // The keys of the open files / directories, for the clean-up events.
    std::vector<std::string> openFileKeys() const;
    std::vector<std::string> openDirectoryKeys() const;
    // Every open directory, those opened with a filter among them.
    std::size_t openDirectoryCount() const;

    const std::shared_ptr<common::ssh::Connection>& getConnection() const noexcept { return connection_; }
    common::files::AbstractFileFactory& getFileFactory() const noexcept { return *fileFactory_; }
    const std::string& getProtocol() const noexcept { return protocol_; }

private:
    std::shared_ptr<common::ssh::Connection> connection_;
    common::ssh::ProtocolContext& context_;
    std::string protocol_;
    std::shared_ptr<common::files::AbstractFileFactory> fileFactory_;

    mutable std::mutex filesMutex_;
    std::map<std::string, std::shared_ptr<common::files::OpenFile>, std::less<>> openFiles_;  // guarded by filesMutex_
    mutable std::mutex directoriesMutex_;
    std::map<std::string, std::shared_ptr<OpenDirectory>, std::less<>>
        openDirectories_;  // guarded by directoriesMutex_
};

}  // namespace common::sftp::server
