// Owns: OpenDirectoryOperation, ReadDirectoryOperation, MakeDirectoryOperation.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

OpenDirectoryOperation::OpenDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                               std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void OpenDirectoryOperation::doOperation() {
    throw std::logic_error("not built yet");
}

ReadDirectoryOperation::ReadDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                               std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ReadDirectoryOperation::doOperation() {
    throw std::logic_error("not built yet");
}

MakeDirectoryOperation::MakeDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                               std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void MakeDirectoryOperation::doOperation() {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
