#include "client/sftp/SftpHandle.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpFailures.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "platform/Errors.h"

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpStatusException;
using common::ssh::SshException;

namespace {

[[noreturn]] void failStatus(SftpChannel& channel, SftpMessage& reply, std::int32_t status) {
    if (channel.getVersion() < 3) throw SftpStatusException(status);
    throw SftpStatusException(status, reply.readString());
}

}  // namespace

SftpHandle::SftpHandle(std::vector<std::uint8_t> handle, std::shared_ptr<SftpChannel> channel, SftpFile file)
    : handle_(std::move(handle)), channel_(std::move(channel)), file_(std::move(file)) {}

std::size_t SftpHandle::hashCode() const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(handle_.data()), handle_.size()));
}

void SftpHandle::checkValidHandle() const {
    if (closed_.load()) throw SftpStatusException(SftpStatusException::INVALID_HANDLE, "The handle is not an open file handle!");
}

std::int32_t SftpHandle::read(std::int64_t position, std::span<std::uint8_t> buffer, std::size_t offset,
                              std::int32_t length) {
    checkValidHandle();
    return readFile(UnsignedInteger64(position), buffer, offset, length);
}

std::int32_t SftpHandle::readFile(const UnsignedInteger64& position, std::span<std::uint8_t> buffer,
                                  std::size_t offset, std::int32_t length) {
    checkValidHandle();
    const std::size_t room = offset <= buffer.size() ? buffer.size() - offset : 0;
    if (length < 0 || room < static_cast<std::size_t>(length))
        throw platform::IndexOutOfBoundsException("Output array size is smaller than read length!");
    // A server may answer with as much as was asked for; a reply above the frame length this
    // client accepts would end the channel.
    const std::int32_t asked = std::min(length, channel_->getMaximumReadLength());
    return guarded([&]() -> std::int32_t {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_READ);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        packet->writeUINT64(position);
        packet->writeInt(asked);
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_READ for {} bytes at position {} for {} requestId={}", std::to_string(asked),
                       position.toString(), file_.getFilename(), std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        auto reply = channel_->getResponse(id);
        if (reply->getType() == SftpChannel::SSH_FXP_DATA) {
            const auto data = reply->readBinaryString();
            if (data.size() > room)
                throw platform::IndexOutOfBoundsException("The server sent more data than the buffer can take");
            std::copy(data.begin(), data.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
            if (Log::isDebugEnabled())
                Log::debug("Received SSH_FXP_DATA with {} bytes at position {} for {} requestId={}",
                           std::to_string(data.size()), position.toString(), file_.getFilename(),
                           std::to_string(id.longValue()));
            return static_cast<std::int32_t>(data.size());
        }
        if (reply->getType() == SftpChannel::SSH_FXP_STATUS) {
            const auto status = static_cast<std::int32_t>(reply->readInt());
            if (status == SftpStatusException::SSH_FX_EOF) return -1;
            failStatus(*channel_, *reply, status);
        }
        close();
        throw SshException(std::string("The server responded with an unexpected message"),
                           SshException::CHANNEL_FAILURE);
    });
}

void SftpHandle::write(std::int64_t position, std::span<const std::uint8_t> buffer, std::size_t offset,
                       std::int32_t length) {
    checkValidHandle();
    writeFile(UnsignedInteger64(position), buffer, offset, length);
}

void SftpHandle::writeFile(const UnsignedInteger64& position, std::span<const std::uint8_t> buffer,
                           std::size_t offset, std::int32_t length) {
    const auto id = postWriteRequest(position.longValue(), buffer, offset, length);
    channel_->getOKRequestStatus(id, file_.getAbsolutePath());
}

SftpHandle::UnsignedInteger32 SftpHandle::postWriteRequest(std::int64_t position, std::span<const std::uint8_t> buffer,
                                                           std::size_t offset, std::int32_t length) {
    checkValidHandle();
    const std::size_t room = offset <= buffer.size() ? buffer.size() - offset : 0;
    if (length < 0 || room < static_cast<std::size_t>(length))
        throw platform::IndexOutOfBoundsException("Incorrect data array size!");
    return guarded([&] {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_WRITE);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        packet->writeUINT64(UnsignedInteger64(position));
        packet->writeBinaryString(buffer, offset, static_cast<std::size_t>(length));
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_WRITE with {} bytes at position {} for {} requestId={}",
                       std::to_string(length), std::to_string(position), file_.getFilename(),
                       std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        return id;
    });
}

std::int32_t SftpHandle::listChildren(std::vector<SftpFile>& into) {
    return listChildren([&](SftpFile f) { into.push_back(std::move(f)); });
}

std::int32_t SftpHandle::listChildren(const std::function<void(SftpFile)>& consumer) {
    checkValidHandle();
    return guarded([&]() -> std::int32_t {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_READDIR);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        Log::debug("Sending SSH_FXP_READDIR for {} requestId={}", file_.getFilename(), std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        auto reply = channel_->getResponse(id);
        if (reply->getType() == SftpChannel::SSH_FXP_NAME) {
            Log::debug("Received results");
            const auto n = extractFiles(*reply, file_.getAbsolutePath(), consumer);
            Log::debug("There are {} results in this packet", std::to_string(n));
            return n;
        }
        if (reply->getType() == SftpChannel::SSH_FXP_STATUS) {
            const auto status = static_cast<std::int32_t>(reply->readInt());
            Log::debug("Received status {}", std::to_string(status));
            if (status == SftpStatusException::SSH_FX_EOF) return -1;
            failStatus(*channel_, *reply, status);
        }
        close();
        throw SshException(std::string("The server responded with an unexpected message"),
                           SshException::CHANNEL_FAILURE);
    });
}

std::int32_t SftpHandle::extractFiles(SftpMessage& reply, std::optional<std::string> parent,
                                      const std::function<void(SftpFile)>& consumer) {
    if (parent && (parent->empty() || parent->back() != '/')) parent->push_back('/');
    const auto count = static_cast<std::int32_t>(reply.readInt());
    if (count < 1) return count;
    const auto charset = channel_->getCharsetEncoding();
    const auto version = channel_->getVersion();
    for (std::int32_t i = 0; i < count; ++i) {
        auto name = reply.readString(charset);
        std::optional<std::string> longname;
        if (version < 4) longname = reply.readString(charset);
        auto builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder::of(reply, version, charset);
        if (longname) ownerAndGroupFromLongname(*longname, builder);
        consumer(SftpFile(parent ? *parent + name : name, builder.build(), std::move(longname)));
    }
    return count;
}

void SftpHandle::close() {
    if (closed_.exchange(true)) return;
    try {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_CLOSE);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        Log::debug("Sending SSH_FXP_CLOSE for {} requestId={}", file_.getFilename(), std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        channel_->getOKRequestStatus(id, file_.getAbsolutePath());
        common::events::Event event(static_cast<const void*>(this), common::events::EventCodes::EVENT_SFTP_FILE_CLOSED,
                                    true);
        event.addAttribute(common::events::EventCodes::ATTRIBUTE_FILE_NAME, file_.getAbsolutePath());
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
    } catch (const SshException&) {
        throw platform::IOException("Failed to close handle.", std::current_exception());
    } catch (const SftpStatusException&) {
        throw platform::IOException("Failed to close handle.", std::current_exception());
    } catch (const common::ssh::SshIOException&) {
        throw platform::IOException("Failed to close handle.", std::current_exception());
    }
}

}  // namespace client::sftp
