// Defines AbstractFileSystem::getFileAttributes (path and handle), setFileAttributes (path and handle), getVolume.
#include "common/logger/Log.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/OpenDirectory.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpLogText.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::logger::Log;
using common::sftp::SftpFileAttributes;

namespace {

// The file behind an open file or directory handle, kept alive by `owner`; null when the key
// names neither.
const common::files::AbstractFile* fileBehind(const AbstractFileSystem& fileSystem, std::string_view key,
                                              std::shared_ptr<const void>& owner) {
    if (auto open = fileSystem.openFileFor(key)) {
        const common::files::AbstractFile* file = &open->getFile();
        owner = std::move(open);
        return file;
    }
    if (auto directory = fileSystem.directoryFor(key)) {
        const common::files::AbstractFile* file = &directory->directory();
        owner = std::move(directory);
        return file;
    }
    return nullptr;
}

// The attributes of what the file leads to. The file layer describes a final link itself with
// either of its calls, so following it means asking about the path its canonical form names,
// which holds no link any more (and is checked against the sandbox again).
SftpFileAttributes attributesFollowingLinks(AbstractFileSystem& fileSystem, const common::files::AbstractFile& file) {
    if (!file.exists()) throw platform::FileNotFoundException();
    return fileSystem.resolveFile(file.getCanonicalPath())->getAttributesNoFollowLinks();
}

}  // namespace

SftpFileAttributes AbstractFileSystem::getFileAttributes(std::string_view path, bool followLinks) {
    if (Log::isDebugEnabled()) Log::debug("Getting file attributes for {}", escapeForLog(path));
    auto file = resolveFile(path);
    return followLinks ? attributesFollowingLinks(*this, *file) : file->getAttributesNoFollowLinks();
}

SftpFileAttributes AbstractFileSystem::getFileAttributes(std::span<const std::uint8_t> handle) {
    std::shared_ptr<const void> owner;
    // Directory handles too, so FSTAT and FSETSTAT serve an open listing as well.
    const auto* file = fileBehind(*this, handleKey(handle), owner);
    if (!file) throw InvalidHandleException("The handle is invalid 1");
    if (Log::isDebugEnabled()) Log::debug("Getting file attributes for {}", escapeForLog(file->toString()));
    return attributesFollowingLinks(*this, *file);
}

void AbstractFileSystem::setFileAttributes(std::string_view path, const SftpFileAttributes& attributes) {
    resolveFile(path)->setAttributes(attributes);
}

void AbstractFileSystem::setFileAttributes(std::span<const std::uint8_t> handle, const SftpFileAttributes& attributes) {
    std::shared_ptr<const void> owner;
    const auto* file = fileBehind(*this, handleKey(handle), owner);
    if (!file) throw InvalidHandleException("The handle is invalid 1");
    file->setAttributes(attributes);
}

std::unique_ptr<common::files::FileVolume> AbstractFileSystem::getVolume(std::string_view path) {
    auto file = resolveFile(path);
    if (!file->exists()) throw platform::FileNotFoundException(std::string(path) + " does not exist");
    return file->getVolume();
}

}  // namespace common::sftp::server
