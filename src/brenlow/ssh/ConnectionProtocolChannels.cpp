// The connection service's channels: opening in both directions, the answers to opens, and the
// peer's EOF and CLOSE.
#include <exception>
#include <optional>
#include <utility>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionMessageReading.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "brenlow/ssh/WriteOperationRequest.h"
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/util/LogSafeText.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::logger::Log;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::UnsignedInteger32;
using connection_messages::readerAfterNumber;
using connection_messages::remaining;

namespace {

std::string nullText(const platform::Exception& e, bool hasMessage) {
    return hasMessage ? std::string(e.what()) : std::string("<null>");
}

class ChannelOpenMessage : public SshMessage {
public:
    ChannelOpenMessage(std::string type, std::int32_t localId, UnsignedInteger32 window, std::int32_t packet,
                       std::optional<std::vector<std::uint8_t>> data)
        : type_(std::move(type)), localId_(localId), window_(window), packet_(packet), data_(std::move(data)) {}
    void writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionProtocol::SSH_MSG_CHANNEL_OPEN);
        buffer.writeString(type_);
        buffer.writeInt(static_cast<std::uint32_t>(localId_));
        buffer.writeUINT32(window_);
        buffer.writeInt(static_cast<std::uint32_t>(packet_));
        if (data_) buffer.write(*data_);
    }
    void messageSent(std::uint64_t) override {
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_CHANNEL_OPEN channel=" + std::to_string(localId_) + " channelType=" + type_);
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_OPEN"; }

private:
    std::string type_;
    std::int32_t localId_;
    UnsignedInteger32 window_;
    std::int32_t packet_;
    std::optional<std::vector<std::uint8_t>> data_;
};

class ChannelOpenConfirmationMessage : public SshMessage {
public:
    ChannelOpenConfirmationMessage(std::int32_t remoteId, std::int32_t localId, UnsignedInteger32 window,
                                   std::int32_t packet)
        : remoteId_(remoteId), localId_(localId), window_(window), packet_(packet) {}
    void writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionProtocol::SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
        buffer.writeInt(static_cast<std::uint32_t>(remoteId_));
        buffer.writeInt(static_cast<std::uint32_t>(localId_));
        buffer.writeUINT32(window_);
        buffer.writeInt(static_cast<std::uint32_t>(packet_));
    }
    void messageSent(std::uint64_t) override {
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel=" + std::to_string(localId_) +
                       " remote=" + std::to_string(remoteId_));
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_OPEN_CONFIRMATION"; }

private:
    std::int32_t remoteId_;
    std::int32_t localId_;
    UnsignedInteger32 window_;
    std::int32_t packet_;
};

class ChannelFailureMessage : public SshMessage {
public:
    ChannelFailureMessage(std::string description, std::int32_t recipient, std::int32_t reason)
        : description_(std::move(description)), recipient_(recipient), reason_(reason) {}
    void writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionProtocol::SSH_MSG_CHANNEL_OPEN_FAILURE);
        buffer.writeInt(static_cast<std::uint32_t>(recipient_));
        buffer.writeInt(static_cast<std::uint32_t>(reason_));
        buffer.writeString(description_);
        buffer.writeString("");
    }
    void messageSent(std::uint64_t) override {
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN_FAILURE {} {} remote={}", common::util::escapeForLog(description_),
                   reason_, recipient_);
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_OPEN_FAILURE"; }

private:
    std::string description_;
    std::int32_t recipient_;
    std::int32_t reason_;
};

// Our CLOSE for a peer's end that outlived our channel: confirmed after we closed, or confirmed
// with a packet size we refuse.
class LateCloseMessage : public SshMessage {
public:
    explicit LateCloseMessage(std::int32_t recipient) : recipient_(recipient) {}
    void writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionProtocol::SSH_MSG_CHANNEL_CLOSE);
        buffer.writeInt(static_cast<std::uint32_t>(recipient_));
    }
    void messageSent(std::uint64_t) override {
        Log::debug("Sent SSH_MSG_CHANNEL_CLOSE remote={} for a channel closed before its confirmation", recipient_);
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_CLOSE"; }

private:
    std::int32_t recipient_;
};

}  // namespace

void ConnectionProtocol::sendChannelClose(std::int32_t recipient) {
    sendMessage(std::make_shared<LateCloseMessage>(recipient));
}

void ConnectionProtocol::sendChannelFailure(std::int32_t recipient, std::int32_t reason,
                                            const std::string& description) {
    sendMessage(std::make_shared<ChannelFailureMessage>(description, recipient, reason));
}

// ---- Opening.

void ConnectionProtocol::openChannel(const std::shared_ptr<ChannelNG>& channel) {
    channel->setConnectionProtocol(shared_from_this());
    channel->setConnection(getConnection());
    std::lock_guard channelLock(channel->channelMutex());
    std::int32_t id = -1;
    try {
        id = allocateChannel(channel);
        if (id == -1) {
            Log::debug("Failed to allocate channel {}", channel->getChannelType());
            channel->getOpenFuture()->done(false);
            return;
        }
        table_.markOpenPending(id);
        auto data = channel->create(id);
        channel->grantInitialWindow();
        auto& window = channel->getLocalWindow();
        sendMessage(std::make_shared<ChannelOpenMessage>(channel->getChannelType(), id, window.getWindowSpace(),
                                                         window.getPacketSize(), std::move(data)));
    } catch (const platform::IOException&) {
        Log::debug("Failed to open channel {}", std::current_exception(), channel->getChannelType());
        if (id != -1) {
            // No open went out, so nobody will answer one: the id is free again at once.
            Log::debug("Freeing channel=" + std::to_string(id));
            table_.abandonOpen(*channel, id);
        }
        channel->getOpenFuture()->done(false);
    }
}

void ConnectionProtocol::sendChannelOpenConfirmation(const std::shared_ptr<ChannelNG>& channel,
                                                     const std::optional<std::vector<std::uint8_t>>&) {
    table_.peerOpened(channel->getLocalId());
    channel->grantInitialWindow();
    auto& window = channel->getLocalWindow();
    // Open before the confirmation leaves: the peer may answer it with data at once, read on
    // another thread while this one still runs.
    channel->markOpen();
    sendMessage(std::make_shared<ChannelOpenConfirmationMessage>(channel->getRemoteId(), channel->getLocalId(),
                                                                 window.getWindowSpace(), window.getPacketSize()));
    channel->completeOpen();
}

void ConnectionProtocol::sendChannelOpenFailure(const std::shared_ptr<ChannelNG>& channel, std::int32_t reason,
                                                const std::string& description) {
    table_.peerReleased(channel->getLocalId());
    sendChannelFailure(channel->getRemoteId(), reason, description);
    freeChannel(*channel);
}

void ConnectionProtocol::processChannelOpen(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const std::string type = reader.readString();
    validateField("channel type", type, MAXIMUM_NAME_LENGTH);
    const auto sender = static_cast<std::int32_t>(reader.readInt());
    const UnsignedInteger32 window = reader.readUINT32();
    const auto packet = static_cast<std::int32_t>(reader.readInt());
    std::optional<std::vector<std::uint8_t>> data;
    if (reader.available() > 0) data = remaining(reader);

    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_OPEN channeltype=" + common::util::escapeForLog(type) + " remote=" +
                   std::to_string(sender) + " remotepacket=" + std::to_string(packet) + " window=" + window.toString());

    if (packet < MINIMUM_PACKET_SIZE) {
        sendChannelFailure(sender, ADMINISTRATIVELY_PROHIBITED, "Maximum remote packet size must be >= 4096 bytes");
        return;
    }

    std::shared_ptr<ChannelNG> channel;
    try {
        channel = createChannel(type, getConnection());
    } catch (const UnsupportedChannelException&) {
        sendChannelFailure(sender, UNKNOWN_CHANNEL_TYPE, "Unknown channel type " + type);
        return;
    } catch (const common::permissions::PermissionDeniedException&) {
        sendChannelFailure(sender, ADMINISTRATIVELY_PROHIBITED, "No permission for " + type);
        return;
    } catch (const ChannelOpenException& e) {
        sendChannelFailure(sender, e.getReason(), nullText(e, e.hasMessage()));
        return;
    }
    if (!channel) {
        sendChannelFailure(sender, UNKNOWN_CHANNEL_TYPE, "Unknown channel type " + type);
        return;
    }

    channel->setConnectionProtocol(shared_from_this());
    channel->setConnection(getConnection());
    const std::int32_t id = allocateChannel(channel);
    if (id == -1) {
        sendChannelFailure(sender, RESOURCE_SHORTAGE, "Maximum number of open channels exceeded");
        return;
    }

    try {
        auto answer = channel->open(id, sender, window, packet, data);
        sendChannelOpenConfirmation(channel, answer);
        channel->onChannelOpen();
    } catch (const WriteOperationRequest&) {
        // The channel answers the open itself once it knows the outcome.
    } catch (const ChannelOpenException& e) {
        // The peer still waits for its answer, so the refusal alone closes its end: the channel
        // completes locally (no CLOSE to a channel the peer never had) and its id is freed.
        table_.peerReleased(id);
        channel->close(true);
        sendChannelFailure(sender, e.getReason(), nullText(e, e.hasMessage()));
    }
}

void ConnectionProtocol::processChannelOpenConfirmation(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const auto id = static_cast<std::int32_t>(reader.readInt());
    // From here the peer holds an end under the id, when it answers an open of ours.
    auto [channel, pending] = table_.confirm(id);
    if (!channel && pending) {
        // Our channel was closed and freed while its open was pending: the peer now has an end
        // open for nothing, so close it; the id stays reserved until its CLOSE answers ours.
        const auto sender = static_cast<std::int32_t>(reader.readInt());
        Log::debug("Received SSH_MSG_CHANNEL_OPEN_CONFIRMATION for closed channel={} remote={}", id, sender);
        sendChannelClose(sender);
        return;
    }
    if (!channel) channel = getChannel(id);
    if (!channel) {
        Log::error("Channel confirmation received with invalid channel id {}", id);
        return;
    }
    if (channel->isOpen() || !pending) throw platform::IOException("Duplicate channel open confirmation");

    const auto sender = static_cast<std::int32_t>(reader.readInt());
    const UnsignedInteger32 window = reader.readUINT32();
    const auto packet = static_cast<std::int32_t>(reader.readInt());
    reader.skip(reader.available());

    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_OPEN_CONFIRMATION channel=" + std::to_string(id) +
                   " remote=" + std::to_string(sender) + " remotepacket=" + std::to_string(packet) +
                   " remotewindow=" + window.toString());

    if (packet < MINIMUM_PACKET_SIZE) {
        // The peer has confirmed, so its end is open: it is closed with a CLOSE (an open failure
        // in answer to its confirmation would be a protocol error at the peer).
        channel->setRemoteId(sender);
        channel->fail();
        channel->close(true);
        Log::debug("Closing channel {}: Maximum remote packet size must be >= 4096 bytes", id);
        sendChannelClose(sender);
        return;
    }

    bool closedBeforeConfirmation = false;
    {
        std::lock_guard channelLock(channel->channelMutex());
        channel->setRemoteId(sender);
        channel->setRemoteWindow(window, packet);
        closedBeforeConfirmation = channel->isSentClose() || channel->isChannelClosed() || channel->isCompletedClose();
        if (!closedBeforeConfirmation) channel->markOpen();
    }
    // The open future, the hook and the listeners hear of it with the channel's lock released.
    if (!closedBeforeConfirmation) channel->completeOpen();
    if (closedBeforeConfirmation) {
        table_.markClosedUnconfirmed(id, *channel);
        // Our close ran before the peer's id was known, so no CLOSE went out yet; the peer's
        // CLOSE in answer to this one completes our channel.
        Log::debug("Channel {} was closed before its confirmation; closing remote={}", id, sender);
        sendChannelClose(sender);
    }
}

void ConnectionProtocol::processChannelOpenFailure(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const auto id = static_cast<std::int32_t>(reader.readInt());
    auto [channel, pending] = table_.refuse(id);
    // The refused channel was already gone; the id is free now.
    if (!channel && pending) return;
    if (!channel) channel = getChannel(id);
    if (!channel) {
        Log::error("Channel open failure received with invalid channel id {}", id);
        return;
    }
    if (channel->isOpen() || !pending) throw platform::IOException("Channel open failure after channel was opened");
    Log::debug("Received SSH_MSG_CHANNEL_OPEN_FAILURE channel=" + std::to_string(id));
    // RFC 4254 section 5.1: the reason code and its text, kept for whoever waits on the open.
    if (reader.available() >= 4) {
        const auto reason = static_cast<std::int32_t>(reader.readInt());
        std::optional<std::string> description;
        if (reader.available() >= 4) description = reader.readString();
        channel->getOpenFuture()->setFailure(std::make_exception_ptr(ChannelOpenException(description, reason)));
    }
    std::lock_guard channelLock(channel->channelMutex());
    channel->fail();
    freeChannel(*channel);
}

void ConnectionProtocol::processChannelEOF(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const auto id = static_cast<std::int32_t>(reader.readInt());
    if (isOrphan(id)) return;  // the peer's end of a channel we already dropped
    auto channel = getChannel(id);
    if (!channel) {
        Log::error("Channel EOF received with invalid channel id {}", id);
        return;
    }
    if (!channel->acceptRemoteEOF()) throw platform::IOException("Unexpected channel EOF");
    addChannelTask([channel, id] {
        Log::debug("Received SSH_MSG_CHANNEL_EOF channel=" + std::to_string(id) +
                   " remote=" + std::to_string(channel->getRemoteId()));
        channel->processChannelEOF();
    });
}

void ConnectionProtocol::processChannelClose(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const auto id = static_cast<std::int32_t>(reader.readInt());
    // The CLOSE answering ours for a channel already freed (or closed before its confirmation)
    // is absorbed; the id is free once nothing else holds it.
    if (table_.peerReleased(id)) return;
    auto channel = getChannel(id);
    if (!channel) {
        Log::error("Channel close received with invalid channel id {}", id);
        return;
    }
    if (!channel->acceptRemoteClose()) throw platform::IOException("Unexpected duplicate channel close");
    addChannelTask([channel, id] {
        Log::debug("Received SSH_MSG_CHANNEL_CLOSE channel=" + std::to_string(id) +
                   " remote=" + std::to_string(channel->getRemoteId()));
        channel->processChannelClose();
    });
}

}  // namespace brenlow::ssh
