// Owns: SftpSubsystem reply writers: sendStatusMessage, sendHandleMessage, sendAttributesMessage, sendFilenameMessage,
// beginNameReply, sendNameReply, formatLongnameInContext, getModTimeStringInContext, checkDefaultPath.
#include <stdexcept>

#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {

bool SftpSubsystem::sendStatusMessage(std::uint32_t requestId, std::int32_t code, std::string_view message) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::sendHandleMessage(std::uint32_t requestId, std::span<const std::uint8_t> handle) {
    throw std::logic_error("not built yet");
}

void SftpSubsystem::sendAttributesMessage(std::uint32_t requestId, const common::sftp::SftpFileAttributes& attributes) {
    throw std::logic_error("not built yet");
}

std::int32_t SftpSubsystem::sendFilenameMessage(std::uint32_t requestId, std::span<const common::sftp::SftpFile> files,
                                                bool realPath, bool absolute) {
    throw std::logic_error("not built yet");
}

NameReply SftpSubsystem::beginNameReply(std::uint32_t requestId, bool realPath, bool absolute) const {
    throw std::logic_error("not built yet");
}

std::int32_t SftpSubsystem::sendNameReply(NameReply& reply) {
    throw std::logic_error("not built yet");
}

std::string SftpSubsystem::formatLongnameInContext(const common::sftp::SftpFileAttributes& attributes,
                                                   std::string_view name) const {
    throw std::logic_error("not built yet");
}

std::string SftpSubsystem::getModTimeStringInContext(const std::optional<common::sftp::FileTime>& time) const {
    throw std::logic_error("not built yet");
}

std::string SftpSubsystem::checkDefaultPath(std::string_view path) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
