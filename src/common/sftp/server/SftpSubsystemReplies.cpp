// Defines SftpSubsystem reply writers: sendStatusMessage, sendHandleMessage, sendAttributesMessage,
// sendFilenameMessage, beginNameReply, sendNameReply, formatLongnameInContext, getModTimeStringInContext,
// checkDefaultPath.
#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "common/logger/Log.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/LongnameFormat.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Channel.h"
#include "common/util/Packet.h"
#include "platform/Errors.h"

namespace common::sftp::server {
namespace {

using common::logger::Log;

// The wire charset of texts that are not file names (draft-ietf-secsh-filexfer-13 §4.2).
constexpr std::string_view WIRE_CHARSET = "UTF8";

// The highest status code each version defines (draft-ietf-secsh-filexfer-02 §7, -04 §7, -05 §7,
// -13 §9.1); a client of that version cannot read a higher one.
std::int32_t highestStatusCode(std::int32_t version) {
    if (version <= 3) return common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED;
    if (version == 4) return common::sftp::SftpStatusException::SSH_FX_NO_MEDIA;
    if (version == 5) return common::sftp::SftpStatusException::SSH_FX_LOCK_CONFLICT;
    return common::sftp::SftpStatusException::SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK;
}

}  // namespace

bool SftpSubsystem::namesAreBytes() const noexcept {
    return charsetEncoding_ == "UTF-8" || charsetEncoding_ == "UTF8" || charsetEncoding_ == "utf-8";
}

std::string SftpSubsystem::readFilename(common::util::ByteArrayReader& reader) const {
    if (!namesAreBytes()) return reader.readString(charsetEncoding_);
    const auto bytes = reader.readBinaryStringView();
    return std::string(bytes.begin(), bytes.end());
}

bool SftpSubsystem::sendStatusMessage(std::uint32_t requestId, std::int32_t code, std::string_view message) {
    // A code the session's version does not define reaches the client as the general failure,
    // with the text saying what happened.
    if (code == common::sftp::SftpStatusException::SSH_FX_NO_SUCH_PATH && getVersion() <= 3)
        code = common::sftp::SftpStatusException::SSH_FX_NO_SUCH_FILE;
    else if (code < 0 || code > highestStatusCode(getVersion()))
        code = common::sftp::SftpStatusException::SSH_FX_FAILURE;
    if (Log::isDebugEnabled()) Log::debug("Sending SSH_FXP_STATUS: : {} reason={}", escapeForLog(message), code);
    try {
        // Type, id, code and the two texts' length words besides the message.
        common::util::Packet packet(17 + message.size());
        packet.write(static_cast<std::uint8_t>(SSH_FXP_STATUS));
        packet.writeInt(requestId);
        packet.writeInt(code);
        // Versions 0 to 2 end the status after its code (draft-ietf-secsh-filexfer-02 §7).
        if (getVersion() >= 3) {
            packet.writeString(message, charsetEncoding_);
            packet.writeString("", WIRE_CHARSET);
        }
        sendMessage(std::move(packet));
        return true;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // The client cannot be told anything more on this channel; the caller must not act as
        // if it had been answered.
        Log::debug("Could not send SSH_FXP_STATUS; closing the channel", std::current_exception());
        if (auto session = sessionChannel()) session->close(false);
        return false;
    }
}

void SftpSubsystem::sendHandleMessage(std::uint32_t requestId, std::span<const std::uint8_t> handle) {
    common::util::Packet packet(handle.size() + 9);
    packet.write(static_cast<std::uint8_t>(SSH_FXP_HANDLE));
    packet.writeInt(requestId);
    packet.writeBinaryString(handle);
    sendMessage(std::move(packet));
}

void SftpSubsystem::sendAttributesMessage(std::uint32_t requestId, const common::sftp::SftpFileAttributes& attributes) {
    auto encoded = attributes.toByteArray(getVersion());
    common::util::Packet packet(encoded.size() + 5);
    packet.write(static_cast<std::uint8_t>(SSH_FXP_ATTRS));
    packet.writeInt(requestId);
    packet.write(encoded);
    sendMessage(std::move(packet));
}

std::int32_t SftpSubsystem::sendFilenameMessage(std::uint32_t requestId, std::span<const common::sftp::SftpFile> files,
                                                bool realPath, bool absolute) {
    NameReply reply = beginNameReply(requestId, realPath, absolute);
    reply.setMaximumEntries(std::numeric_limits<std::size_t>::max());
    for (const auto& file : files) {
        if (!reply.tryAdd(file)) {
            throw platform::IOException("SFTP NAME response exceeds maximum packet size " +
                                        std::to_string(maximumSftpPacketSize()));
        }
    }
    return sendNameReply(reply);
}

NameReply SftpSubsystem::beginNameReply(std::uint32_t requestId, bool realPath, bool absolute) const {
    std::function<std::string(const common::sftp::SftpFile&)> longname;
    if (realPath) {
        longname = [](const common::sftp::SftpFile& file) { return file.getAbsolutePath(); };
    } else {
        longname = [this](const common::sftp::SftpFile& file) {
            return formatLongnameInContext(file.getAttributes(), file.getFilename());
        };
    }
    return NameReply(requestId, getVersion(), charsetEncoding_, static_cast<std::size_t>(maximumSftpPacketSize()),
                     std::move(longname), absolute);
}

std::int32_t SftpSubsystem::sendNameReply(NameReply& reply) {
    common::util::Packet packet = reply.toPacket();
    auto size = static_cast<std::int32_t>(packet.size());
    sendMessage(std::move(packet));
    return size;
}

std::string SftpSubsystem::formatLongnameInContext(const common::sftp::SftpFileAttributes& attributes,
                                                   std::string_view name) const {
    LongnameFormat format(policy_->getSftpLongnameDateFormat(), policy_->getSftpLongnameDateFormatWithTime(), clock(),
                          ownerIdText, groupIdText);
    return format.format(attributes, name);
}

std::string SftpSubsystem::getModTimeStringInContext(const std::optional<common::sftp::FileTime>& time) const {
    if (!time) return {};
    LongnameFormat format(policy_->getSftpLongnameDateFormat(), policy_->getSftpLongnameDateFormatWithTime(), clock(),
                          ownerIdText, groupIdText);
    return format.modificationTime(time);
}

std::string SftpSubsystem::checkDefaultPath(std::string_view path) {
    if (!path.empty()) return std::string(path);
    auto fileSystem = getFileSystem();
    if (!fileSystem) throw platform::IOException("The user does not have access to a file system.");
    return fileSystem->getDefaultPath();
}

}  // namespace common::sftp::server
