// Owns: AbstractFileSystem::getFileAttributes (path and handle), setFileAttributes (path and handle), getVolume.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/OpenDirectory.h"

namespace common::sftp::server {

common::sftp::SftpFileAttributes AbstractFileSystem::getFileAttributes(std::string_view path, bool followLinks) {
    throw std::logic_error("not built yet");
}

common::sftp::SftpFileAttributes AbstractFileSystem::getFileAttributes(std::span<const std::uint8_t> handle) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::setFileAttributes(std::string_view path, const common::sftp::SftpFileAttributes& attributes) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::setFileAttributes(std::span<const std::uint8_t> handle,
                                           const common::sftp::SftpFileAttributes& attributes) {
    throw std::logic_error("not built yet");
}

std::unique_ptr<common::files::FileVolume> AbstractFileSystem::getVolume(std::string_view path) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
