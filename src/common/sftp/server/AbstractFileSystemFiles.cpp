// Owns: AbstractFileSystem::openFile, readFile, writeFile.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"

namespace common::sftp::server {

std::vector<std::uint8_t> AbstractFileSystem::openFile(
    std::string_view path, const common::util::UnsignedInteger32& flags,
    const std::optional<common::util::UnsignedInteger32>& desiredAccess,
    const common::sftp::SftpFileAttributes& attributes) {
    throw std::logic_error("not built yet");
}

std::int64_t AbstractFileSystem::readFile(std::span<const std::uint8_t> handle,
                                          const common::util::UnsignedInteger64& offset, std::span<std::uint8_t> into) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::writeFile(std::span<const std::uint8_t> handle, const common::util::UnsignedInteger64& offset,
                                   std::span<const std::uint8_t> data) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
