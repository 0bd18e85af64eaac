// Owns: RealPathOperation, ReadlinkOperation, SymlinkOperation.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

RealPathOperation::RealPathOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RealPathOperation::doOperation() {
    throw std::logic_error("not built yet");
}

ReadlinkOperation::ReadlinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ReadlinkOperation::doOperation() {
    throw std::logic_error("not built yet");
}

SymlinkOperation::SymlinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void SymlinkOperation::doOperation() {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
