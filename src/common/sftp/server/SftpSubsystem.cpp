// Owns: SftpSubsystem construction, init, dispatch (onMessageReceived, onInitialize, executeOperation), clean-up
// (cleanupSubsystem, onSubsystemFree, cleanupOpenFiles) and its state accessors (getFileSystem,
// setFileSystem, sessionChannel, maximumSftpPacketSize, clock, setClock, sftpQueue).
#include "common/sftp/server/SftpSubsystem.h"

#include <stdexcept>

#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/ssh/ExecutorOperationQueues.h"

namespace common::sftp::server {

SftpSubsystem::SftpSubsystem()
    : common::ssh::Subsystem("sftp"), policy_(std::make_shared<common::policy::FileSystemPolicy>()) {}

SftpSubsystem::~SftpSubsystem() = default;

int SftpSubsystem::sftpQueue() {
    static const int id = common::ssh::ExecutorOperationQueues::generateUniqueQueue("Subsystem.queue");
    return id;
}

void SftpSubsystem::init(const std::shared_ptr<common::ssh::Channel>& session, common::ssh::ProtocolContext& context) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::onMessageReceived(std::vector<std::uint8_t> message) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::executeOperation(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::cleanupSubsystem() {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::onSubsystemFree() {}

void SftpSubsystem::onInitialize(std::span<const std::uint8_t> message) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::cleanupOpenFiles() {
    throw std::logic_error("not built yet");
}

std::shared_ptr<AbstractFileSystem> SftpSubsystem::getFileSystem() const {
    std::lock_guard lock(fileSystemMutex_);
    return fileSystem_;
}

void SftpSubsystem::setFileSystem(std::shared_ptr<AbstractFileSystem> fileSystem) {
    std::lock_guard lock(fileSystemMutex_);
    fileSystem_ = std::move(fileSystem);
}

std::shared_ptr<common::ssh::Channel> SftpSubsystem::sessionChannel() const {
    return channel_.lock();
}

std::int32_t SftpSubsystem::maximumSftpPacketSize() const {
    throw std::logic_error("not built yet");
}

const platform::Clock& SftpSubsystem::clock() const noexcept {
    return clock_ ? *clock_ : platform::systemClock();
}

void SftpSubsystem::setClock(std::shared_ptr<const platform::Clock> clock) {
    clock_ = std::move(clock);
}

}  // namespace common::sftp::server
