// Owns: AbstractFileSystem::resolveFile, fileExists, getDefaultPath, getRealPath, readSymbolicLink, createSymbolicLink,
// createLink.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"

namespace common::sftp::server {

std::unique_ptr<common::files::AbstractFile> AbstractFileSystem::resolveFile(std::string_view path) {
    throw std::logic_error("not built yet");
}

bool AbstractFileSystem::fileExists(std::string_view path, bool followLinks) {
    throw std::logic_error("not built yet");
}

std::string AbstractFileSystem::getDefaultPath() {
    throw std::logic_error("not built yet");
}

std::string AbstractFileSystem::getRealPath(std::string_view path) {
    throw std::logic_error("not built yet");
}

common::sftp::SftpFile AbstractFileSystem::readSymbolicLink(std::string_view path) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::createSymbolicLink(std::string_view target, std::string_view link) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::createLink(std::string_view existing, std::string_view link) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
