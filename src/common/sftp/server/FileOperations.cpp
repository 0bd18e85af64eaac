// Owns: OpenFileOperation, ReadFileOperation, WriteFileOperation, CloseFileOperation.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

OpenFileOperation::OpenFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void OpenFileOperation::doOperation() {
    throw std::logic_error("not built yet");
}

ReadFileOperation::ReadFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ReadFileOperation::doOperation() {
    throw std::logic_error("not built yet");
}

WriteFileOperation::WriteFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void WriteFileOperation::doOperation() {
    throw std::logic_error("not built yet");
}

CloseFileOperation::CloseFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void CloseFileOperation::doOperation() {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
