// The outgoing side of the transport: the two queues, the write step that frames messages into
// packets, the write-completion callback and the outgoing rekey counters.
#include <algorithm>

#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SocketWriteCallback.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/TransportMessages.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Utils.h"
#include "platform/Console.h"

namespace brenlow::ssh {

using common::logger::Log;

namespace {

constexpr std::uint64_t SEQUENCE_MODULUS = 0x100000000ULL;

// Payloads whose bytes never go into a trace dump: user-authentication requests and answers
// (passwords, keyboard-interactive responses) and channel data (whatever the user types).
bool isSensitivePayload(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return false;
    switch (payload[0]) {
        case 50:  // SSH_MSG_USERAUTH_REQUEST
        case 60:  // SSH_MSG_USERAUTH_INFO_REQUEST and its siblings
        case 61:  // SSH_MSG_USERAUTH_INFO_RESPONSE
        case 94:  // SSH_MSG_CHANNEL_DATA
        case 95:  // SSH_MSG_CHANNEL_EXTENDED_DATA
            return true;
        default:
            return false;
    }
}

}  // namespace

// Tells each message whose bytes were all in the written buffer that it has been sent.
class TransportProtocol::MessageWriteCallback : public brenlow::nio::SocketWriteCallback {
public:
    explicit MessageWriteCallback(std::shared_ptr<TransportProtocol> transport) : transport_(std::move(transport)) {}

    void add(WrittenMessage message) { messages_.push_back(std::move(message)); }
    bool empty() const noexcept { return messages_.empty(); }

    void completedWrite() noexcept override {
        for (auto& written : messages_) {
            try {
                written.message->messageSent(written.sequenceNo);
            } catch (const common::ssh::SshException&) {
                Log::error("Failed during messageSent", std::current_exception());
                try {
                    transport_->disconnect(PROTOCOL_ERROR, std::string("Internal error"));
                } catch (...) {
                    // Nothing more can be told to a peer we cannot even queue a message for.
                    Log::debug("Disconnect after a failed messageSent was not queued", std::current_exception());
                }
            } catch (...) {
                Log::error("Failed during messageSent", std::current_exception());
                transport_->recordDisconnectReason(std::current_exception());
                transport_->closeSocket(true);
            }
        }
    }

private:
    std::shared_ptr<TransportProtocol> transport_;
    std::vector<WrittenMessage> messages_;
};

void TransportProtocol::postMessage(std::shared_ptr<SshMessage> message) {
    bool countsAsActivity =
        message.get() != keepAliveMessage_.get() && !dynamic_cast<DisconnectMessage*>(message.get());
    if (countsAsActivity) resetIdleState();
    postMessage(std::move(message), false);
}

void TransportProtocol::postMessage(std::shared_ptr<SshMessage> message, bool keyExchangeMessage) {
    if (queueMessage(std::move(message), keyExchangeMessage)) flagWrite();
}

void TransportProtocol::postMessageUnflushed(std::shared_ptr<SshMessage> message) {
    resetIdleState();
    queueMessage(std::move(message), false);
}

void TransportProtocol::flush() {
    if (!wantsWrite_.load()) return;
    auto socket = getSocketConnection();
    if (socket)
        socket->flushNow();
    else
        flagWrite();
}

bool TransportProtocol::runNowIfIdle(int queueId, const std::function<void()>& work) {
    return common::ssh::ExecutorOperationSupport::runNowIfIdle(queueId, work);
}

bool TransportProtocol::queueMessage(std::shared_ptr<SshMessage> message, bool keyExchangeMessage) {
    if (!message) throw platform::NullPointerException("Cannot post a null message");
    if (Log::isTraceEnabled()) Log::debug("Posting message " + message->getMessageName() + " to queue");
    bool alreadyWaiting = false;
    {
        std::lock_guard lock(kexLock_);
        alreadyWaiting = wantsWrite_.load();
        if (keyExchangeMessage && firstKexComplete_.load()) {
            kexQueue_.push_back(std::move(message));
        } else {
            if (dynamic_cast<DisconnectMessage*>(message.get())) ++disconnectsQueued_;
            outgoingQueue_.push_back(std::move(message));
        }
        updateWantsWrite();
    }
    // Output already waiting means write interest is armed, or will be re-armed from this flag
    // once the running write step ends (or an unflushed post's flush is still to come); one
    // selector wake-up per post would be wasted.
    return !alreadyWaiting;
}

void TransportProtocol::sendNewKeys() {
    postMessage(std::make_shared<NewKeysMessage>(*this), true);
}

bool TransportProtocol::rekeyLimitReached(std::uint64_t bytes, std::uint64_t packets) const {
    // Peers refuse a key exchange while the user authenticates (they answer our KEXINIT with
    // SSH_MSG_UNIMPLEMENTED and the exchange never ends), so the limits count from the start
    // but only act once authentication has succeeded.
    if (!authenticated_.load()) return false;
    return bytes >= static_cast<std::uint64_t>(context_.getMaxNumBytesBeforeRekey()) ||
           packets >= static_cast<std::uint64_t>(context_.getMaxNumPacketsBeforeRekey());
}

bool TransportProtocol::wantsToWrite() {
    return wantsWrite_.load();
}

void TransportProtocol::updateWantsWrite() {
    bool pending = pendingOutput_;
    bool rekeying = transportState_.load() == PERFORMING_KEYEXCHANGE && firstKexComplete_.load();
    bool waiting =
        rekeying ? (!kexQueue_.empty() || disconnectsQueued_ > 0) : (!kexQueue_.empty() || !outgoingQueue_.empty());
    wantsWrite_ = transportState_.load() != DISCONNECTED && (pending || waiting);
}

std::shared_ptr<SshMessage> TransportProtocol::takeMessage() {
    bool rekeying = transportState_.load() == PERFORMING_KEYEXCHANGE && firstKexComplete_.load();
    // Key-exchange messages go first whenever there are any: outside a re-key the queue is
    // normally empty, and a message left there must not stall or kill the connection.
    if (!kexQueue_.empty()) {
        auto message = std::move(kexQueue_.front());
        kexQueue_.pop_front();
        return message;
    }
    if (outgoingQueue_.empty()) return nullptr;
    if (rekeying) {
        // A disconnect is not held back by a running re-key: the connection ends either way,
        // so what waits behind or before it is dropped with the socket.
        if (disconnectsQueued_ == 0) return nullptr;
        auto it = std::find_if(outgoingQueue_.begin(), outgoingQueue_.end(), [](const auto& message) {
            return dynamic_cast<DisconnectMessage*>(message.get()) != nullptr;
        });
        auto message = std::move(*it);
        outgoingQueue_.erase(it);
        --disconnectsQueued_;
        return message;
    }
    auto message = std::move(outgoingQueue_.front());
    outgoingQueue_.pop_front();
    if (dynamic_cast<DisconnectMessage*>(message.get())) --disconnectsQueued_;
    return message;
}

void TransportProtocol::tracePayload(std::span<const std::uint8_t> payload, bool spaced) {
    if (isSensitivePayload(payload)) {
        Log::raw(common::logger::Level::TRACE, "Message " + std::to_string(payload[0]) + " of " +
                                                   std::to_string(payload.size()) + " bytes (contents not logged)");
        return;
    }
    // The dump separates its lines with CR LF; in the log they end as every other entry does, so
    // a reader of the log finds no stray carriage returns. The character column shows a CR or LF
    // byte as '.', so each CR LF found is a line end.
    const std::string dump = common::util::Utils::bytesToHex(payload, 0, payload.size(), 32, spaced, true);
    std::string text;
    text.reserve(dump.size());
    for (std::size_t at = 0; at < dump.size();) {
        const std::size_t end = dump.find("\r\n", at);
        if (end == std::string::npos) {
            text.append(dump, at);
            break;
        }
        text.append(dump, at, end - at);
        text.append(platform::LINE_SEPARATOR);
        at = end + 2;
    }
    Log::raw(common::logger::Level::TRACE, text);
}

std::shared_ptr<brenlow::nio::SocketWriteCallback> TransportProtocol::onSocketWrite(common::util::ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::debug("Processing APPLICATION WRITE event");
    auto callback = std::make_shared<MessageWriteCallback>(shared_from_this());
    try {
        std::unique_lock lock(kexLock_);
        bool stop = false;
        while (true) {
            // Bytes of an earlier packet that did not fit go out first.
            if (pendingOffset_ < pending_.size()) {
                std::size_t count = std::min(buffer.remaining(), pending_.size() - pendingOffset_);
                buffer.put(std::span(pending_).subspan(pendingOffset_, count));
                pendingOffset_ += count;
                while (!pendingMessages_.empty() && pendingMessages_.front().endOffset <= pendingOffset_) {
                    if (pendingMessages_.front().endsBatch) stop = true;
                    callback->add(std::move(pendingMessages_.front()));
                    pendingMessages_.pop_front();
                }
                if (pendingOffset_ < pending_.size()) break;
                pending_.clear();
                pendingOffset_ = 0;
            }
            // Messages whose sending changes how the next packet is framed (new keys, the
            // close after a disconnect, the switch from the raw identification line) end the
            // batch once handed over, so nothing after them is encoded before their messageSent
            // has run (the engine runs the callback before it asks for more).
            if (stop || !buffer.hasRemaining() || transportState_.load() == DISCONNECTED) break;

            auto message = takeMessage();
            if (!message) {
                if (rekeyLimitReached(outgoingBytesSinceKex_, outgoingPacketsSinceKex_)) sendKeyExchangeInit();
                break;
            }
            std::uint64_t sequenceNo = outgoingSequence_;
            bool endsBatch = false;
            bool direct = false;
            if (message == localIdentificationMessage_) {
                payloadWriter_.reset();
                message->writeMessageIntoBuffer(payloadWriter_);
                auto payload = payloadWriter_.data();
                pending_.insert(pending_.end(), payload.begin(), payload.end());
                endsBatch = true;
            } else {
                // Channel data, most of a bulk transfer, is framed and encrypted with the queue's
                // lock free, so a sender queueing its next packet never waits for this one's
                // encryption. Nothing else can change the sequence number meanwhile: only this
                // step (one at a time) and a key change it ends with move it.
                const bool unlocked = message->isChannelData();
                if (unlocked) lock.unlock();
                std::size_t written = 0;
                try {
                    payloadWriter_.reset();
                    // Channel data leaves its bytes out of the writer: the encoder copies them
                    // once, into the packet.
                    const auto body = message->writeMessageHead(payloadWriter_);
                    const auto head = payloadWriter_.data();
                    if (Log::isTraceEnabled()) {
                        std::vector<std::uint8_t> payload(head.begin(), head.end());
                        payload.insert(payload.end(), body.begin(), body.end());
                        tracePayload(payload, false);
                    }
                    std::lock_guard encoding(encoderMutex_);
                    // With nothing held over and room for the packet, it is framed straight into
                    // the socket's buffer instead of being copied there afterwards.
                    const auto sequence = static_cast<std::uint32_t>(sequenceNo);
                    direct =
                        pending_.empty() && buffer.remaining() >= encoder_.maximumPacketSize(head.size() + body.size());
                    if (direct) {
                        written = encoder_.encode(head, body, sequence,
                                                  buffer.array().subspan(buffer.position(), buffer.remaining()));
                        buffer.position(buffer.position() + written);
                    } else {
                        written = encoder_.encode(head, body, sequence, pending_);
                    }
                    message->releaseBody();
                } catch (...) {
                    if (unlocked) lock.lock();
                    throw;
                }
                if (unlocked) lock.lock();
                outgoingBytesSinceKex_ += written;
                outgoingPacketsSinceKex_ += 1;
                outgoingSequence_ = (outgoingSequence_ + 1) % SEQUENCE_MODULUS;
                endsBatch =
                    dynamic_cast<NewKeysMessage*>(message.get()) || dynamic_cast<DisconnectMessage*>(message.get());
            }
            if (direct) {
                // Handed over whole: nothing of it waits in pending_.
                if (endsBatch) stop = true;
                callback->add({std::move(message), sequenceNo, 0, endsBatch});
            } else {
                pendingMessages_.push_back({std::move(message), sequenceNo, pending_.size(), endsBatch});
            }
            if (rekeyLimitReached(outgoingBytesSinceKex_, outgoingPacketsSinceKex_)) sendKeyExchangeInit();
        }
        pendingOutput_ = pendingOffset_ < pending_.size();
        updateWantsWrite();
    } catch (...) {
        auto failure = std::current_exception();
        recordDisconnectReason(failure);
        Log::info("Write error from {} {}", remoteHostText(), common::logger::exceptionMessage(failure));
        Log::debug("Connection closed on socket write", failure);
        closeSocket(true);
        return nullptr;
    }
    return callback;
}

}  // namespace brenlow::ssh
