// Owns: InitOperation, UnsupportedOperation, ExtendedOperation, ExtendedMessageOperation, ExitStatusOnClose,
// ownerIdText, groupIdText.
#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

InitOperation::InitOperation(std::shared_ptr<SftpSubsystem> subsystem)
    : FileSystemOperation(std::move(subsystem), std::nullopt) {}

void InitOperation::doOperation() {
    throw std::logic_error("not built yet");
}

UnsupportedOperation::UnsupportedOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void UnsupportedOperation::doOperation() {
    throw std::logic_error("not built yet");
}

ExtendedOperation::ExtendedOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ExtendedOperation::doOperation() {
    throw std::logic_error("not built yet");
}

ExtendedMessageOperation::ExtendedMessageOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                                   std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ExtendedMessageOperation::doOperation() {
    throw std::logic_error("not built yet");
}

void ExitStatusOnClose::onChannelClosing(common::ssh::Channel& channel) {
    throw std::logic_error("not built yet");
}

std::string ownerIdText(std::int32_t uid) {
    return std::to_string(uid);
}

std::string groupIdText(std::int32_t gid) {
    return std::to_string(gid);
}

}  // namespace common::sftp::server
