// Owns: AbstractFileSystem construction, handles (createHandle, handleToString, freeHandle, getFileForHandle,
// getPathForHandle, both closeFile, closeFilesystem, populateEvent) and the table accessors (isOpenFile,
// isOpenDirectory, registerDirectory, directoryFor, openFileFor, openFileKeys, openDirectoryKeys).
#include "common/sftp/server/AbstractFileSystem.h"

#include <stdexcept>

#include "common/events/Event.h"
#include "common/sftp/server/OpenDirectory.h"
#include "common/ssh/Connection.h"
#include "common/ssh/ProtocolContext.h"

namespace common::sftp::server {

AbstractFileSystem::AbstractFileSystem(std::shared_ptr<common::ssh::Connection> connection,
                                       common::ssh::ProtocolContext& context, std::string protocol)
    : connection_(std::move(connection)), context_(context), protocol_(std::move(protocol)) {
    throw std::logic_error("not built yet");
}

AbstractFileSystem::~AbstractFileSystem() = default;

std::vector<std::uint8_t> AbstractFileSystem::createHandle() {
    throw std::logic_error("not built yet");
}

std::string AbstractFileSystem::handleToString(std::span<const std::uint8_t> handle) {
    return std::string(handle.begin(), handle.end());
}

void AbstractFileSystem::freeHandle(std::optional<std::span<const std::uint8_t>> handle) {
    throw std::logic_error("not built yet");
}

std::shared_ptr<const common::files::AbstractFile> AbstractFileSystem::getFileForHandle(
    std::span<const std::uint8_t> handle) {
    throw std::logic_error("not built yet");
}

std::string AbstractFileSystem::getPathForHandle(std::span<const std::uint8_t> handle) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::closeFile(std::span<const std::uint8_t> handle) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::closeFile(std::string_view handleKey) {
    throw std::logic_error("not built yet");
}

void AbstractFileSystem::closeFilesystem() noexcept {}

void AbstractFileSystem::populateEvent(common::events::Event& event) const {
    throw std::logic_error("not built yet");
}

bool AbstractFileSystem::isOpenFile(std::string_view handleKey) const {
    std::lock_guard lock(filesMutex_);
    return openFiles_.find(handleKey) != openFiles_.end();
}

bool AbstractFileSystem::isOpenDirectory(std::string_view handleKey) const {
    std::lock_guard lock(directoriesMutex_);
    return openDirectories_.find(handleKey) != openDirectories_.end();
}

void AbstractFileSystem::registerDirectory(std::string handleKey, std::shared_ptr<OpenDirectory> directory) {
    throw std::logic_error("not built yet");
}

std::shared_ptr<OpenDirectory> AbstractFileSystem::directoryFor(std::string_view handleKey) const {
    std::lock_guard lock(directoriesMutex_);
    auto it = openDirectories_.find(handleKey);
    return it == openDirectories_.end() ? nullptr : it->second;
}

std::shared_ptr<common::files::OpenFile> AbstractFileSystem::openFileFor(std::string_view handleKey) const {
    std::lock_guard lock(filesMutex_);
    auto it = openFiles_.find(handleKey);
    return it == openFiles_.end() ? nullptr : it->second;
}

std::vector<std::string> AbstractFileSystem::openFileKeys() const {
    throw std::logic_error("not built yet");
}

std::vector<std::string> AbstractFileSystem::openDirectoryKeys() const {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
