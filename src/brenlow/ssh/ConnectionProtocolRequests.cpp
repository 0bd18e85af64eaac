// The connection service's requests: channel requests and their replies, global requests in
// both directions, and the keep-alive ping.
#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionMessageReading.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "brenlow/ssh/GlobalRequestHandler.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/logger/Log.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::logger::Log;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::UnsignedInteger32;
using connection_messages::readerAfterNumber;
using connection_messages::remaining;

namespace {

// The longest slice of the global-request wait, so a time-out measured on an injected clock is
// noticed promptly.
constexpr std::int64_t GLOBAL_REQUEST_WAIT_SLICE_MILLIS = 50;

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
std::size_t characterCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Non-zero, or missing altogether, means a reply is wanted.
bool readWantReply(ByteArrayReader& reader) {
    if (reader.available() == 0) return true;
    return reader.read() != 0;
}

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
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_SUCCESS request=" + common::util::escapeForLog(name_));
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
        if (Log::isDebugEnabled())
            Log::debug("Sent SSH_MSG_GLOBAL_REQUEST_FAILURE request=" + common::util::escapeForLog(name_));
    }
    std::string getMessageName() const override { return "SSH_MSG_REQUEST_FAILURE"; }

private:
    std::string name_;
};

}  // namespace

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
        Log::debug("Received SSH_MSG_CHANNEL_REQUEST " + common::util::escapeForLog(type) +
                   " channel=" + std::to_string(id) + " remote=" + std::to_string(channel->getRemoteId()));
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
        // On the process's clock one wait covers the whole time, woken by the reply or by stop(),
        // which fails the request. An injected clock tells nobody when it moves, so a wait measured
        // on it looks at it again every slice.
        const bool ownClock = &clock == &platform::systemClock();
        while (!request->isDone()) {
            const std::int64_t left = deadline - clock.monotonicMillis();
            if (left <= 0) break;
            request->waitFor(ownClock ? left : std::min(left, GLOBAL_REQUEST_WAIT_SLICE_MILLIS));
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
        Log::debug("Received SSH_MSG_GLOBAL_REQUEST request=" + common::util::escapeForLog(name) +
                   " wantReply=" + (wantReply ? "true" : "false"));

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
