// Owns: SftpSubsystem events and record tables: fireEvent, the fire*Event methods, addTransferEvent, both
// fireCloseFileEvent, fileRecord, directoryRecord, addDirectoryRecord, removeDirectoryRecord, directoryRecordCount,
// openTransfersInContext.
#include <stdexcept>

#include "common/events/Event.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

void SftpSubsystem::fireEvent(common::events::Event& event) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireMakeDirectoryEvent(std::string_view path, std::int64_t started, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireRmDirEvent(std::string_view path, std::int64_t started, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireRenameFileEvent(std::string_view oldPath, std::string_view newPath, std::int64_t started,
                                        std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireRemoveFileEvent(std::string_view path, std::int64_t started, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireSymlinkEvent(std::string_view path, std::string_view target, std::int64_t started,
                                     std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireSetStatEvent(std::string_view path,
                                     const std::optional<common::sftp::SftpFileAttributes>& oldAttributes,
                                     const std::optional<common::sftp::SftpFileAttributes>& newAttributes,
                                     std::int64_t started, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireStatEvent(std::string_view path,
                                  const std::optional<common::sftp::SftpFileAttributes>& attributes,
                                  std::int64_t started, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireOpenDirectoryEvent(std::string_view path, std::int64_t started,
                                           const std::optional<std::vector<std::uint8_t>>& handle,
                                           std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireOpenInitEvent(const common::util::UnsignedInteger32& flags,
                                      const std::optional<common::sftp::SftpFileAttributes>& attributes,
                                      std::string_view path, std::int64_t started, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireOpenFileEvent(const common::util::UnsignedInteger32& flags,
                                      const std::optional<common::sftp::SftpFileAttributes>& attributes,
                                      std::string_view path, std::int64_t started,
                                      const std::optional<std::vector<std::uint8_t>>& handle,
                                      std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::addTransferEvent(std::shared_ptr<TransferEvent> record) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireCloseFileEvent(std::span<const std::uint8_t> handle, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::fireCloseFileEvent(const std::shared_ptr<TransferEvent>& record, std::exception_ptr error) {
    throw std::logic_error("not built yet");
}

std::shared_ptr<TransferEvent> SftpSubsystem::fileRecord(std::string_view key) const {
    std::lock_guard lock(recordsMutex_);
    auto it = openFiles_.find(key);
    return it == openFiles_.end() ? nullptr : it->second;
}

std::shared_ptr<TransferEvent> SftpSubsystem::directoryRecord(std::string_view key) const {
    std::lock_guard lock(recordsMutex_);
    auto it = openDirectories_.find(key);
    return it == openDirectories_.end() ? nullptr : it->second;
}

void SftpSubsystem::addDirectoryRecord(std::shared_ptr<TransferEvent> record) {
    throw std::logic_error("not built yet");
}

std::shared_ptr<TransferEvent> SftpSubsystem::removeDirectoryRecord(std::string_view key) {
    throw std::logic_error("not built yet");
}

std::size_t SftpSubsystem::directoryRecordCount() const {
    std::lock_guard lock(recordsMutex_);
    return openDirectories_.size();
}

std::size_t SftpSubsystem::openTransfersInContext() const {
    std::lock_guard lock(recordsMutex_);
    return handlesInContext_.size();
}

}  // namespace common::sftp::server
