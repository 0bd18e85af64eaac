// Owns: StatOperation, LStatOperation, FStatOperation, SetStatOperation, SetFStatOperation.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

StatOperation::StatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void StatOperation::doOperation() {
    throw std::logic_error("not built yet");
}

LStatOperation::LStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void LStatOperation::doOperation() {
    throw std::logic_error("not built yet");
}

FStatOperation::FStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void FStatOperation::doOperation() {
    throw std::logic_error("not built yet");
}

SetStatOperation::SetStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void SetStatOperation::doOperation() {
    throw std::logic_error("not built yet");
}

SetFStatOperation::SetFStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void SetFStatOperation::doOperation() {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
