// Owns: FileSystemOperation (construction, queue space, doTask, request reading, reply helpers, fileSystem access).
#include "common/sftp/server/FileSystemOperation.h"

#include <stdexcept>

#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/NameReply.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

FileSystemOperation::FileSystemOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                         std::optional<std::vector<std::uint8_t>> message)
    : ConnectionAwareTask(subsystem ? subsystem->getConnection() : nullptr),
      subsystem_(std::move(subsystem)),
      message_(std::move(message)) {}

FileSystemOperation::~FileSystemOperation() = default;

std::int32_t FileSystemOperation::reserveQueueSpace() {
    throw std::logic_error("not built yet");
}

void FileSystemOperation::releaseQueueSpace() {
    throw std::logic_error("not built yet");
}

void FileSystemOperation::doTask() {
    throw std::logic_error("not built yet");
}

common::util::ByteArrayReader& FileSystemOperation::request() {
    throw std::logic_error("not built yet");
}

std::uint32_t FileSystemOperation::readRequestId() {
    throw std::logic_error("not built yet");
}

bool FileSystemOperation::replyStatus(std::int32_t code, std::string_view message) {
    throw std::logic_error("not built yet");
}

bool FileSystemOperation::replyHandle(std::span<const std::uint8_t> handle) {
    throw std::logic_error("not built yet");
}

bool FileSystemOperation::replyAttributes(const common::sftp::SftpFileAttributes& attributes) {
    throw std::logic_error("not built yet");
}

std::optional<std::int32_t> FileSystemOperation::replyNames(NameReply& names) {
    throw std::logic_error("not built yet");
}

bool FileSystemOperation::replyRaw(common::util::Packet packet) {
    throw std::logic_error("not built yet");
}

AbstractFileSystem& FileSystemOperation::fileSystem() const {
    throw std::logic_error("not built yet");
}

std::shared_ptr<AbstractFileSystem> FileSystemOperation::sharedFileSystem() const {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
