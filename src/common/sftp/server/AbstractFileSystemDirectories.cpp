// Owns: AbstractFileSystem::openDirectory, readDirectory, makeDirectory.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/OpenDirectory.h"

namespace common::sftp::server {

std::vector<std::uint8_t> AbstractFileSystem::openDirectory(std::string_view path,
                                                            std::shared_ptr<common::sftp::SftpFileFilter> filter) {
    throw std::logic_error("not built yet");
}

std::vector<common::sftp::SftpFile> AbstractFileSystem::readDirectory(
    std::span<const std::uint8_t> handle, const std::function<bool(const common::sftp::SftpFile&)>& accept) {
    throw std::logic_error("not built yet");
}

bool AbstractFileSystem::makeDirectory(std::string_view path,
                                       const std::optional<common::sftp::SftpFileAttributes>& attributes) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
