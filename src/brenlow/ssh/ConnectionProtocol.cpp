#include "brenlow/ssh/ConnectionProtocol.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/GlobalRequestHandler.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "brenlow/ssh/WriteOperationRequest.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/SshException.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::logger::Log;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::UnsignedInteger32;

namespace {

// The longest slice of the global-request wait, so a time-out measured on an injected clock is
// noticed promptly.
constexpr std::int64_t GLOBAL_REQUEST_WAIT_SLICE_MILLIS = 50;

std::string nullText(const platform::Exception& e, bool hasMessage) {
    return hasMessage ? std::string(e.what()) : std::string("<null>");
}

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The reader over the message, past its number.
ByteArrayReader readerAfterNumber(std::span<const std::uint8_t> payload) {
    ByteArrayReader reader(payload);
    reader.skip(1);
    return reader;
}

std::vector<std::uint8_t> remaining(ByteArrayReader& reader) {
    std::vector<std::uint8_t> bytes(reader.available());
    if (!bytes.empty()) reader.readFully(bytes);
    return bytes;
}

// Non-zero, or missing altogether, means a reply is wanted.
bool readWantReply(ByteArrayReader& reader) {
    if (reader.available() == 0) return true;
    return reader.read() != 0;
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
        Log::debug("Sent SSH_MSG_CHANNEL_OPEN_FAILURE {} {} remote={}", description_, reason_, recipient_);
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

class GlobalRequestMessage : public SshMessage {
public:
    GlobalRequestMessage(std::shared_ptr<GlobalRequest> request, bool wantReply)
        : request_(std::move(request)), wantReply_(wantReply) {}
    void writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionProtocol::SSH_MSG_GLOBAL_REQUEST);
        buffer.writeString(request_->getName());
        buffer.writeBoolean(wantReply_);
        if (auto data = request_->getData()) buffer.write(*data);
    }
    void messageSent(std::uint64_t) override {
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_GLOBAL_REQUEST request=" + request_->getName() +
                       " wantReply=" + (wantReply_ ? "true" : "false"));
    }
    std::string getMessageName() const override { return "SSH_MSG_GLOBAL_REQUEST"; }

private:
    std::shared_ptr<GlobalRequest> request_;
    bool wantReply_;
};

class GlobalRequestSuccess : public SshMessage {
public:
    GlobalRequestSuccess(std::string name, std::vector<std::uint8_t> data)
        : name_(std::move(name)), data_(std::move(data)) {}
    void writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionProtocol::SSH_MSG_REQUEST_SUCCESS);
        buffer.write(data_);
    }
    void messageSent(std::uint64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_SUCCESS request=" + name_);
    }
    std::string getMessageName() const override { return "SSH_MSG_REQUEST_SUCCESS"; }

private:
    std::string name_;
    std::vector<std::uint8_t> data_;
};

class GlobalRequestFailure : public SshMessage {
public:
    explicit GlobalRequestFailure(std::string name) : name_(std::move(name)) {}
    void writeMessageIntoBuffer(ByteArrayWriter& buffer) override {
        buffer.write(ConnectionProtocol::SSH_MSG_REQUEST_FAILURE);
    }
    void messageSent(std::uint64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request=" + name_);
    }
    std::string getMessageName() const override { return "SSH_MSG_REQUEST_FAILURE"; }

private:
    std::string name_;
};

}  // namespace

int ConnectionProtocol::channelDataInQueue() {
    static const int id = common::ssh::ExecutorOperationQueues::generateUniqueQueue("ConnectionProtocol.channelDataIn");
    return id;
}

ConnectionProtocol::ConnectionProtocol(const std::shared_ptr<SshTransport>& transport, std::string username)
    : common::ssh::ExecutorOperationSupport("connection-protocol"),
      transport_(transport),
      context_(transport->getContext()),
      connection_(transport->getSshConnection()),
      username_(std::move(username)),
      uuid_(transport->getUUID()),
      clock_(&platform::systemClock()),
      table_(context_.getChannelLimit()) {
    Log::debug("Initialized MaxChannels=" + std::to_string(context_.getChannelLimit()));
}

ConnectionProtocol::~ConnectionProtocol() = default;

// ---- Service.

std::string ConnectionProtocol::getIdleLog() {
    return std::to_string(getChannelCount()) + " channels currently open";
}

std::int32_t ConnectionProtocol::getIdleTimeoutSeconds() {
    return context_.getKeepAliveInterval();
}

bool ConnectionProtocol::idle() {
    for (auto& channel : table_.channels()) {
        if (!Log::isDebugEnabled()) break;
        try {
            channel->log();
        } catch (const std::exception&) {
            Log::error("Error processing channel idle", std::current_exception());
        }
    }
    if (context_.getIdleConnectionTimeoutSeconds() == 0) {
        auto connection = getConnection();
        if (connection) {
            std::weak_ptr<ConnectionProtocol> weak = weak_from_this();
            addTask(callbacksQueue(), std::make_shared<ConnectionTaskWrapper>(connection, [weak] {
                        if (auto self = weak.lock()) self->runPing();
                    }));
        }
    }
    return false;
}

bool ConnectionProtocol::processesInPlace(std::uint8_t number) const {
    return number == SSH_MSG_CHANNEL_DATA || number == SSH_MSG_CHANNEL_EXTENDED_DATA ||
           number == SSH_MSG_CHANNEL_WINDOW_ADJUST;
}

bool ConnectionProtocol::processMessage(std::span<const std::uint8_t> payload) {
    return processMessage(payload, nullptr);
}

bool ConnectionProtocol::processMessage(const std::shared_ptr<const std::vector<std::uint8_t>>& payload) {
    return processMessage(std::span<const std::uint8_t>(*payload), payload);
}

bool ConnectionProtocol::processMessage(std::span<const std::uint8_t> payload,
                                        const std::shared_ptr<const std::vector<std::uint8_t>>& owner) {
    if (payload.empty()) return false;
    const std::uint8_t number = payload[0];
    if (!(number >= SSH_MSG_GLOBAL_REQUEST && number <= SSH_MSG_REQUEST_FAILURE) &&
        !(number >= SSH_MSG_CHANNEL_OPEN && number <= SSH_MSG_CHANNEL_FAILURE))
        return false;
    try {
        dispatch(payload, number, owner);
    } catch (const common::ssh::SshException&) {
        throw;
    } catch (const platform::IOException& e) {
        // The transport disconnects on an SshException; an I/O failure of a handler (a malformed
        // or unexpected message) must end the connection the same way.
        throw common::ssh::SshException(std::string(e.what()), common::ssh::SshException::PROTOCOL_VIOLATION,
                                        std::current_exception());
    }
    return true;
}

void ConnectionProtocol::dispatch(std::span<const std::uint8_t> payload, std::uint8_t number,
                                  const std::shared_ptr<const std::vector<std::uint8_t>>& owner) {
    switch (number) {
        case SSH_MSG_GLOBAL_REQUEST:
            processGlobalRequest(payload);
            break;
        case SSH_MSG_REQUEST_SUCCESS:
            processGlobalRequestSuccess(payload);
            break;
        case SSH_MSG_REQUEST_FAILURE:
            processGlobalRequestFailure(payload);
            break;
        case SSH_MSG_CHANNEL_OPEN:
            processChannelOpen(payload);
            break;
        case SSH_MSG_CHANNEL_OPEN_CONFIRMATION:
            processChannelOpenConfirmation(payload);
            break;
        case SSH_MSG_CHANNEL_OPEN_FAILURE:
            processChannelOpenFailure(payload);
            break;
        case SSH_MSG_CHANNEL_WINDOW_ADJUST:
            processChannelWindowAdjust(payload);
            break;
        case SSH_MSG_CHANNEL_DATA:
        case SSH_MSG_CHANNEL_EXTENDED_DATA:
            processChannelData(payload, owner);
            break;
        case SSH_MSG_CHANNEL_EOF:
            processChannelEOF(payload);
            break;
        case SSH_MSG_CHANNEL_CLOSE:
            processChannelClose(payload);
            break;
        case SSH_MSG_CHANNEL_REQUEST:
            processChannelRequest(payload);
            break;
        case SSH_MSG_CHANNEL_SUCCESS:
            processChannelRequestResponse(payload, true);
            break;
        case SSH_MSG_CHANNEL_FAILURE:
            processChannelRequestResponse(payload, false);
            break;
        default:
            break;
    }
}

void ConnectionProtocol::start() {
    onStart();
}

void ConnectionProtocol::stop() {
    onStop();
    std::deque<std::weak_ptr<GlobalRequest>> waiting;
    {
        std::lock_guard lock(slotMutex_);
        stopped_ = true;
        waiting.swap(awaitingReply_);
    }
    for (auto& entry : waiting)
        if (auto request = entry.lock()) request->complete(false);
    Log::debug("Cleaning up connection protocol references");
    const auto channels = table_.channels();
    // Outside the table's lock: a forced close takes the channel's lock, and a thread holding a
    // channel's lock may be waiting for the table's.
    for (auto& channel : channels) {
        try {
            channel->close(true);
        } catch (const std::exception&) {
            // Stopping must reach every channel; one channel's failing hook must not leave the rest open.
            Log::debug("Failed to close channel while stopping", std::current_exception());
        }
    }
}

SshContext& ConnectionProtocol::getContext() {
    return context_;
}

std::shared_ptr<SshTransport> ConnectionProtocol::getTransport() const {
    return transport_.lock();
}

bool ConnectionProtocol::isConnected() const {
    auto transport = transport_.lock();
    if (!transport) return false;
    const auto state = transport->getState();
    return state >= SshTransport::NEGOTIATING_PROTOCOL && state <= SshTransport::CONNECTED;
}

void ConnectionProtocol::sendMessage(std::shared_ptr<SshMessage> message) {
    if (auto transport = transport_.lock()) transport->postMessage(std::move(message));
}

void ConnectionProtocol::sendMessageUnflushed(std::shared_ptr<SshMessage> message) {
    if (auto transport = transport_.lock()) transport->postMessageUnflushed(std::move(message));
}

void ConnectionProtocol::flushMessages() {
    if (auto transport = transport_.lock()) transport->flush();
}

std::string ConnectionProtocol::getSessionIdentifier() const {
    return uuid_;
}

// ---- Channel table.

std::int32_t ConnectionProtocol::allocateChannel(const std::shared_ptr<ChannelNG>& channel) {
    return table_.allocate(channel);
}

void ConnectionProtocol::freeChannel(ChannelNG& channel) {
    const std::int32_t id = channel.getLocalId();
    Log::debug("Freeing channel=" + std::to_string(id));
    if (!table_.free(channel, id)) {
        // Another channel holds the id now (or nobody): freeing it would hand that channel's id out twice.
        Log::debug("Channel {} does not hold id {}; nothing freed", channel.getChannelType(), id);
    }
}

std::shared_ptr<ChannelNG> ConnectionProtocol::findChannel(std::int32_t id) const {
    return table_.find(id);
}

std::shared_ptr<ChannelNG> ConnectionProtocol::getChannel(std::int32_t id) {
    auto channel = findChannel(id);
    if (!channel) {
        if (auto transport = transport_.lock())
            transport->disconnect(SshTransport::PROTOCOL_ERROR,
                                  "Message received for unknown channel id " + std::to_string(id));
    }
    return channel;
}

std::size_t ConnectionProtocol::getChannelCount() const {
    return table_.size();
}

bool ConnectionProtocol::isOrphan(std::int32_t localId) const {
    return table_.isOrphan(localId);
}

void ConnectionProtocol::sendChannelClose(std::int32_t recipient) {
    sendMessage(std::make_shared<LateCloseMessage>(recipient));
}

void ConnectionProtocol::sendChannelFailure(std::int32_t recipient, std::int32_t reason,
                                            const std::string& description) {
    sendMessage(std::make_shared<ChannelFailureMessage>(description, recipient, reason));
}

void ConnectionProtocol::addChannelTask(std::function<void()> work) {
    auto connection = getConnection();
    if (!connection) throw platform::IllegalStateException("Not connected.");
    addTask(channelDataInQueue(), std::make_shared<ConnectionTaskWrapper>(connection, std::move(work)));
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
        Log::debug("Received SSH_MSG_CHANNEL_OPEN channeltype=" + type + " remote=" + std::to_string(sender) +
                   " remotepacket=" + std::to_string(packet) + " window=" + window.toString());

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

// ---- Data.

void ConnectionProtocol::processChannelData(std::span<const std::uint8_t> payload,
                                            const std::shared_ptr<const std::vector<std::uint8_t>>& owner) {
    auto reader = readerAfterNumber(payload);
    const auto id = static_cast<std::int32_t>(reader.readInt());
    if (isOrphan(id)) return;
    auto channel = getChannel(id);
    if (!channel) {
        Log::error("Channel data received with invalid channel id {}", id);
        return;
    }
    ChannelNG::ReceivedData received;
    try {
        received = channel->receiveChannelData(payload);
    } catch (const platform::IOException& e) {
        Log::error("Error processing channel data", std::current_exception());
        if (auto transport = transport_.lock())
            transport->disconnect(SshTransport::PROTOCOL_ERROR, std::string(e.what()));
        return;
    }
    const auto bytes = payload.subspan(received.offset, received.length);
    // Nothing of this connection's channels waiting for delivery: the bytes go to the channel
    // now, from the buffer they arrived in. A delivery failure is only logged, as on the queue.
    const bool delivered = channel->deliversInPlace() && runNowIfIdle(channelDataInQueue(), [&] {
                               try {
                                   channel->deliverChannelData(received, bytes);
                               } catch (...) {
                                   Log::error("Channel data delivered in place failed", std::current_exception());
                               }
                           });
    if (delivered) return;
    // Queued behind earlier deliveries: the task shares the payload the service task already owns,
    // or owns a copy of just the data when the payload lives only for this call.
    SharedBytes held = owner ? SharedBytes(owner, received.offset, received.length) : SharedBytes::copyOf(bytes);
    addChannelTask([channel, received, held = std::move(held)] { channel->deliverChannelData(received, held.span()); });
}

void ConnectionProtocol::processChannelWindowAdjust(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const auto id = static_cast<std::int32_t>(reader.readInt());
    const UnsignedInteger32 count = reader.readUINT32();
    if (isOrphan(id)) return;
    auto channel = getChannel(id);
    if (!channel) {
        Log::error("Channel window adjust received with invalid channel id {}", id);
        return;
    }
    channel->receiveWindowAdjust(count);
}

// ---- Channel requests.

void ConnectionProtocol::processChannelRequest(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const auto id = static_cast<std::int32_t>(reader.readInt());
    const std::string type = reader.readString();
    validateField("channel request type", type, MAXIMUM_NAME_LENGTH);
    const bool wantReply = readWantReply(reader);
    std::optional<std::vector<std::uint8_t>> data;
    if (reader.available() > 0) data = remaining(reader);
    if (isOrphan(id)) return;
    auto channel = getChannel(id);
    if (!channel) {
        Log::error("Channel request received with invalid channel id {}", id);
        return;
    }
    if (!(channel->isOpen() || channel->isClosing()))
        throw platform::IOException("Channel request before channel open");
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_CHANNEL_REQUEST " + type + " channel=" + std::to_string(id) +
                   " remote=" + std::to_string(channel->getRemoteId()));
    channel->onChannelRequest(type, wantReply, data);
}

void ConnectionProtocol::processChannelRequestResponse(std::span<const std::uint8_t> payload, bool success) {
    std::int32_t id = 0;
    try {
        auto reader = readerAfterNumber(payload);
        id = static_cast<std::int32_t>(reader.readInt());
    } catch (const platform::IOException& e) {
        throw platform::IllegalStateException(e.what());
    }
    if (isOrphan(id)) return;
    auto channel = getChannel(id);
    if (!channel) {
        Log::error("Channel response received with invalid channel id {}", id);
        return;
    }
    channel->processChannelRequestResponse(success);
}

// ---- Global requests.

void ConnectionProtocol::validateField(std::string_view label, std::string_view value, std::size_t maxLength) {
    if (characterCount(value) > maxLength)
        throw platform::IOException(std::string(label) + " exceeds maximum length " + std::to_string(maxLength));
}

void ConnectionProtocol::addGlobalRequestHandler(const std::shared_ptr<GlobalRequestHandler>& handler) {
    if (!handler) return;
    auto names = handler->supportedRequests();
    std::lock_guard lock(handlersMutex_);
    for (auto& name : names)
        handlers_[name] = handler;
}

std::shared_ptr<GlobalRequestHandler> ConnectionProtocol::findGlobalRequestHandler(const std::string& name) {
    if (auto handler = context_.getGlobalRequestHandler(name)) return handler;
    std::lock_guard lock(handlersMutex_);
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : it->second;
}

void ConnectionProtocol::sendGlobalRequest(const std::shared_ptr<GlobalRequest>& request) {
    Log::debug("Sending SSH_MSG_GLOBAL_REQUEST request={} wantReply=false", request->getName());
    sendMessage(std::make_shared<GlobalRequestMessage>(request, false));
}

void ConnectionProtocol::sendGlobalRequestAndWait(const std::shared_ptr<GlobalRequest>& request,
                                                  std::int64_t timeoutMillis) {
    std::lock_guard serviceLock(globalRequestMutex_);
    {
        std::lock_guard lock(slotMutex_);
        if (stopped_) {
            Log::debug("Not sending SSH_MSG_GLOBAL_REQUEST request={}: the connection has stopped", request->getName());
            request->complete(false);
            return;
        }
        if (outstanding_)
            Log::warn("Request to send {} will override an existing request {}!", request->getName(),
                      outstanding_->getName());
        outstanding_ = request;
        // Replies come in the order of the requests, so this request's reply is the one after
        // every earlier request still unanswered (one that timed out among them).
        awaitingReply_.push_back(request);
    }
    auto clearSlot = [this, &request] {
        std::lock_guard lock(slotMutex_);
        if (outstanding_ == request) outstanding_.reset();
    };
    try {
        Log::debug("Sending SSH_MSG_GLOBAL_REQUEST request={} wantReply=true", request->getName());
        sendMessage(std::make_shared<GlobalRequestMessage>(request, true));
        const platform::Clock& clock = *clock_.load();
        const std::int64_t deadline = clock.monotonicMillis() + timeoutMillis;
        while (!request->isDone()) {
            const std::int64_t left = deadline - clock.monotonicMillis();
            if (left <= 0) break;
            request->waitFor(std::min(left, GLOBAL_REQUEST_WAIT_SLICE_MILLIS));
        }
    } catch (...) {
        clearSlot();
        throw;
    }
    clearSlot();
}

void ConnectionProtocol::sendGlobalRequestSuccess(const std::string& name, std::span<const std::uint8_t> data) {
    sendMessage(std::make_shared<GlobalRequestSuccess>(name, std::vector<std::uint8_t>(data.begin(), data.end())));
}

void ConnectionProtocol::sendGlobalRequestFailure(const std::string& name) {
    sendMessage(std::make_shared<GlobalRequestFailure>(name));
}

void ConnectionProtocol::processGlobalRequest(std::span<const std::uint8_t> payload) {
    auto reader = readerAfterNumber(payload);
    const std::string name = reader.readString();
    validateField("global request name", name, MAXIMUM_NAME_LENGTH);
    const bool wantReply = readWantReply(reader);
    ByteArrayWriter response(64);
    if (Log::isDebugEnabled())
        Log::debug("Received SSH_MSG_GLOBAL_REQUEST request=" + name + " wantReply=" + (wantReply ? "true" : "false"));

    bool success = false;
    try {
        if (auto handler = findGlobalRequestHandler(name)) {
            GlobalRequest request(name, getConnection(), remaining(reader));
            success = handler->processGlobalRequest(request, *this, wantReply, response);
        } else if (name == "tcpip-forward") {
            success = processForward(common::forwarding::ForwardingRequest::Protocol::TCP, reader, response);
        } else if (name == "cancel-tcpip-forward") {
            success = processForwardCancel(common::forwarding::ForwardingRequest::Protocol::TCP, reader, response);
        } else if (name == "streamlocal-forward@openssh.com") {
            success = processForward(common::forwarding::ForwardingRequest::Protocol::DOMAIN_SOCKETS, reader, response);
        } else if (name == "cancel-streamlocal-forward@openssh.com") {
            success =
                processForwardCancel(common::forwarding::ForwardingRequest::Protocol::DOMAIN_SOCKETS, reader, response);
        } else if (name == PING_REQUEST) {
            success = true;
        }
    } catch (...) {
        // The peer waits for an answer in order; a failing handler still owes it one.
        if (wantReply) sendGlobalRequestFailure(name);
        throw;
    }
    if (!wantReply) return;
    if (success)
        sendGlobalRequestSuccess(name, response.toByteArray());
    else
        sendGlobalRequestFailure(name);
}

std::shared_ptr<GlobalRequest> ConnectionProtocol::takeReplyTarget(bool success) {
    std::lock_guard lock(slotMutex_);
    std::shared_ptr<GlobalRequest> target;
    if (!awaitingReply_.empty()) {
        target = awaitingReply_.front().lock();
        awaitingReply_.pop_front();
    }
    if (target && target == outstanding_) {
        if (!success) outstanding_.reset();
        return target;
    }
    // Nothing waits, or the reply belongs to an earlier request whose wait ended.
    if (Log::isDebugEnabled()) {
        if (success)
            Log::warn(
                "Received SSH_MSG_GLOBAL_REQUEST_SUCCESS but there was no request object waiting. Did the request "
                "timeout?");
        else
            Log::warn(
                "Received SSH_MSG_GLOBAL_REQUEST_FAILURE but there was no request object waiting. Did the request "
                "timeout?");
    }
    return nullptr;
}

void ConnectionProtocol::processGlobalRequestSuccess(std::span<const std::uint8_t> payload) {
    auto target = takeReplyTarget(true);
    if (!target) return;
    std::lock_guard lock(target->requestMutex());
    if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_GLOBAL_REQUEST_SUCCESS for " + target->getName());
    target->setData(std::vector<std::uint8_t>(payload.begin() + 1, payload.end()));
    target->complete(true);
}

void ConnectionProtocol::processGlobalRequestFailure(std::span<const std::uint8_t>) {
    auto target = takeReplyTarget(false);
    if (!target) return;
    std::lock_guard lock(target->requestMutex());
    if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_GLOBAL_REQUEST_FAILURE for " + target->getName());
    target->complete(false);
}

// ---- Keep-alive.

void ConnectionProtocol::runPing() {
    const std::int64_t timeout = common::config::AdaptiveConfiguration::getConfiguration(context_.getConfigName())
                                     .getLong("PingTimeout", DEFAULT_PING_TIMEOUT_MILLIS);
    auto request = std::make_shared<GlobalRequest>(std::string(PING_REQUEST), getConnection(), std::nullopt);
    sendGlobalRequestAndWait(request, timeout);
    if (request->isDone()) {
        Log::debug("Remote node successfully responded to the ping.");
        return;
    }
    if (Log::isInfoEnabled())
        Log::error("Remote node did not respond to the ping within the timeout period {}ms!", timeout);
    if (auto transport = transport_.lock())
        transport->kill("The remote host did not answer the keep-alive ping within " + std::to_string(timeout) + " ms");
}

}  // namespace brenlow::ssh
