// The connection service: its queue, the service hooks, the dispatch of message numbers 80 to
// 100, stopping, the channel table's lookups and the data path.
#include "brenlow/ssh/ConnectionProtocol.h"

#include <exception>
#include <utility>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionMessageReading.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/SshException.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::logger::Log;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::UnsignedInteger32;
using connection_messages::readerAfterNumber;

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
      table_(context_.getChannelLimit()),
      windowBudget_(std::make_shared<ChannelWindowBudget>(context_.getConnectionWindowLimit())) {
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
    // Whatever becomes of the id, the channel takes no more data: its window goes back to the others.
    channel.releaseWindowBudget();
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

void ConnectionProtocol::addChannelTask(std::function<void()> work) {
    auto connection = getConnection();
    if (!connection) throw platform::IllegalStateException("Not connected.");
    addTask(channelDataInQueue(), std::make_shared<ConnectionTaskWrapper>(connection, std::move(work)));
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

}  // namespace brenlow::ssh
