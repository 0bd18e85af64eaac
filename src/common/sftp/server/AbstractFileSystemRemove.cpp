// Defines AbstractFileSystem::removeFile, removeDirectory, renameFile.
//
// Whether the user may remove or rename is the host's verdict on the call itself (write and
// search on the parent directory, the sticky-directory rule), not a guess made beforehand from
// the file's own permissions: a read-only file in a writable directory can be removed, a file in
// a read-only directory cannot.
#include <string>

#include "common/files/AbstractFile.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/ServerExceptions.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Properties.h"

namespace common::sftp::server {

namespace {

using common::permissions::PermissionDeniedException;

constexpr std::string_view RENAME_INTO_DIRECTORY_PROPERTY = "tolvane.enableRenameIntoDir";

// Whether the entry itself is a symbolic link (false for a missing one).
bool isLink(const common::files::AbstractFile& file) {
    return file.existsNoFollowLinks() &&
           file.getAttributesNoFollowLinks().getType() == common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK;
}

}  // namespace

void AbstractFileSystem::removeFile(std::string_view path) {
    const std::string text(path);
    auto file = resolveFile(path);
    if (!file->existsNoFollowLinks()) throw platform::NoSuchFileException(text + " does not exist");
    // A link to a directory is removed like any link: RMDIR refuses it, as the host's rmdir does,
    // so REMOVE is the only request that can take it.
    // The link's own type first: following one that leads out of the root is refused.
    if (!isLink(*file) && file->isDirectory())
        throw FileIsDirectoryException(text + " is a directory, use remove directory command to remove");
    try {
        file->deleteFile(false);
    } catch (const platform::AccessDeniedException&) {
        throw PermissionDeniedException("User does not have the permission to delete.");
    } catch (const platform::IOException&) {
        throw platform::IOException("Failed to delete " + text, std::current_exception());
    }
}

void AbstractFileSystem::removeDirectory(std::string_view path) {
    const std::string text(path);
    auto file = resolveFile(path);
    // A link to a directory is not a directory to remove: the host's rmdir refuses it too.
    if (!file->existsNoFollowLinks()) throw platform::NoSuchFileException(text + " does not exist");
    if (isLink(*file) || !file->isDirectory()) throw platform::NotDirectoryException(text + " is not a directory");
    if (!file->exists()) throw platform::NoSuchFileException(text + " does not exist");
    // Emptiness is the host's verdict at the removal itself, so an entry created meanwhile is
    // never removed with the directory, and nothing is ever removed recursively.
    try {
        file->deleteFile(false);
    } catch (const platform::DirectoryNotEmptyException&) {
        throw platform::DirectoryNotEmptyException(text + " is not an empty directory");
    } catch (const platform::AccessDeniedException&) {
        throw PermissionDeniedException("User does not have the permission to write.");
    } catch (const platform::IOException&) {
        throw platform::IOException("Failed to remove directory " + text, std::current_exception());
    }
}

void AbstractFileSystem::renameFile(std::string_view oldPath, std::string_view newPath) {
    const std::string oldText(oldPath);
    const std::string newText(newPath);
    auto from = resolveFile(oldPath);
    auto to = resolveFile(newPath);
    // The entry itself is renamed, so a dangling link can be renamed as well.
    if (!from->existsNoFollowLinks()) throw platform::NoSuchFileException(oldText + " does not exist");

    auto move = [&](const common::files::AbstractFile& target) {
        try {
            from->moveTo(target);
        } catch (const platform::FileAlreadyExistsException&) {
            // Created by someone else after the check: still never replaced.
            throw FileExistsException(newText + " already exists", std::current_exception());
        } catch (const platform::AccessDeniedException&) {
            throw PermissionDeniedException("User does not have permission to change " + oldText);
        }
    };

    if (!to->existsNoFollowLinks()) {
        move(*to);
        return;
    }
    if (!isLink(*to) && to->isDirectory() && platform::SystemProperties::getBoolean(RENAME_INTO_DIRECTORY_PROPERTY)) {
        std::string directory = to->getAbsolutePath();
        if (directory.empty() || directory.back() != '/') directory += '/';
        auto target = resolveFile(directory + from->getName());
        if (target->existsNoFollowLinks()) throw FileExistsException(newText + " already exists");
        move(*target);
        return;
    }
    throw FileExistsException(newText + " already exists");
}

}  // namespace common::sftp::server
