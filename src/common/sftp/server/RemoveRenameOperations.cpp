// Owns: RemoveFileOperation, RemoveDirectoryOperation, RenameFileOperation.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

RemoveFileOperation::RemoveFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RemoveFileOperation::doOperation() {
    throw std::logic_error("not built yet");
}

RemoveDirectoryOperation::RemoveDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                                   std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RemoveDirectoryOperation::doOperation() {
    throw std::logic_error("not built yet");
}

RenameFileOperation::RenameFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RenameFileOperation::doOperation() {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
