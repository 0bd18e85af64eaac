// Owns: AbstractFileSystem::removeFile, removeDirectory, renameFile.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"

namespace common::sftp::server {

void AbstractFileSystem::removeFile(std::string_view path) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::removeDirectory(std::string_view path) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::renameFile(std::string_view oldPath, std::string_view newPath) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
