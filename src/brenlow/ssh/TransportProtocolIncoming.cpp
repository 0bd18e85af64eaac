// The incoming side of the transport: the read step, the packet loop with its rekey counters,
// and the dispatcher of the transport's own messages.
#include <string>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/DeferredWakeups.h"
#include "brenlow/ssh/Service.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/TransportMessages.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/policy/SignaturePolicy.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteBuffer.h"
#include "common/util/LogSafeText.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace brenlow::ssh {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;

namespace {

constexpr std::uint64_t SEQUENCE_MODULUS = 0x100000000ULL;
constexpr const char* STRICT_KEX_VIOLATION = "Strict KEX mode encountered a message that is not permitted at this time";

bool isKeyExchangeMessage(std::int32_t m) {
    return m == 20 || m == 21 || (m >= 30 && m <= 49);
}

// Service requests and everything of user authentication and the connection protocol.
bool isServiceMessage(std::int32_t m) {
    return m == 5 || m == 6 || m >= 50 || m < 0;
}

// The cause of a failure of the packet loop as a reader of the disconnect reason wants it.
std::string describeFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const InvalidPacketLengthException& e) {
        return "Bad packet length " + std::to_string(e.getPacketLength());
    } catch (const PacketLengthExceededException& e) {
        return e.getDisconnectDescription();
    } catch (...) {
        // Any other failure is described by its messages, below.
    }
    // A wrapped failure ("Failed to process key exchange") says where; its causes say why.
    std::string text = common::logger::exceptionMessage(failure);
    std::exception_ptr cause = failure;
    for (int depth = 0; depth < 8 && cause; ++depth) {
        try {
            std::rethrow_exception(cause);
        } catch (const platform::Exception& e) {
            cause = e.getCause();
        } catch (...) {
            cause = nullptr;
        }
        if (!cause) break;
        const std::string next = common::logger::exceptionMessage(cause);
        if (!next.empty() && text.find(next) == std::string::npos) text += ": " + next;
    }
    return text;
}

}  // namespace

void TransportProtocol::onSocketFailure(std::exception_ptr failure) noexcept {
    try {
        recordDisconnectReason(std::move(failure));
    } catch (...) {
        // Only the record of the cause is lost; the close that follows still runs.
        Log::debug("The socket failure could not be recorded", std::current_exception());
    }
}

void TransportProtocol::onSocketReadsBegin() {
    DeferredWakeups::begin();
}

void TransportProtocol::onSocketReadsEnd() noexcept {
    DeferredWakeups::end();
}

bool TransportProtocol::onSocketRead(common::util::ByteBuffer& buffer) {
    if (Log::isTraceEnabled()) Log::trace("Processing APPLICATION READ data");
    try {
        switch (transportState_.load()) {
            case NEGOTIATING_PROTOCOL:
                negotiateProtocol(buffer);
                return false;
            case PERFORMING_KEYEXCHANGE:
            case CONNECTED:
                return processBinaryPackets(buffer);
            default:
                return false;
        }
    } catch (...) {
        handleReadFailure(std::current_exception());
        return false;
    }
}

void TransportProtocol::handleReadFailure(std::exception_ptr failure) {
    recordDisconnectReason(failure);
    if (connectFuture_) connectFuture_->setFailure(failure);
    Log::info("Read error from {} {}", remoteHostText(),
              common::util::escapeForLog(common::logger::exceptionMessage(failure)));
    Log::debug("Connection closed on socket read", failure);
    closeSocket(true);
}

bool TransportProtocol::processBinaryPackets(common::util::ByteBuffer& buffer) {
    try {
        while (true) {
            auto state = transportState_.load();
            if (state < NEGOTIATING_PROTOCOL || state > CONNECTED) break;
            // Once we decided to end the connection, what the peer sent after is not acted on:
            // no data delivered, no exit status counted.
            if (disconnectStarted_.load() != 0) {
                if (buffer.hasRemaining() && Log::isDebugEnabled())
                    Log::debug("Dropping {} bytes read after the disconnect began", buffer.remaining());
                buffer.position(buffer.limit());
                break;
            }
            bool complete = false;
            {
                std::lock_guard lock(incomingKeysLock_);
                if (!decoder_.canProgress(buffer.remaining())) break;
                complete = decoder_.decodeStep(buffer, static_cast<std::uint32_t>(incomingSequence_),
                                               context_.getMaximumPacketLength());
            }
            if (!complete) continue;
            std::uint64_t sequenceNo = incomingSequence_;
            incomingSequence_ = sequenceNo + 1;
            // The payload stays valid until the next decode step, which only this loop makes.
            auto payload = decoder_.payload();
            std::size_t length = payload.size();
            processMessage(payload, sequenceNo);
            if (incomingSequence_ >= SEQUENCE_MODULUS) {
                if (strictKex_.load() && !firstNewKeysReceived_.load())
                    throw platform::IOException("Incoming sequence number wrapped during the initial key exchange");
                incomingSequence_ = 0;
            }
            incomingBytesSinceKex_ += length;
            incomingPacketsSinceKex_ += 1;
            if (rekeyLimitReached(incomingBytesSinceKex_.load(), incomingPacketsSinceKex_.load()))
                sendKeyExchangeInit();
        }
        if (Log::isTraceEnabled()) {
            std::lock_guard lock(incomingKeysLock_);
            if (decoder_.isExpectingNewPacket())
                Log::trace("Transport protocol is expecting another packet");
            else
                Log::trace("Transport protocol still has " + std::to_string(decoder_.getBytesNeeded()) +
                           " bytes of data to complete packet with " + std::to_string(decoder_.getOffset()) +
                           " bytes already received requiresWrite=false");
        }
        return false;
    } catch (...) {
        packetLoopFailure(std::current_exception());
        return true;
    }
}

void TransportProtocol::packetLoopFailure(std::exception_ptr failure) {
    recordDisconnectReason(std::make_exception_ptr(platform::IOException(describeFailure(failure), failure)));
    try {
        std::rethrow_exception(failure);
    } catch (const PacketLengthExceededException& e) {
        disconnect(PROTOCOL_ERROR, e.getDisconnectDescription());
    } catch (...) {
        // Every other failure gets the generic disconnect below.
    }
    Log::info("Transport error {} {}", remoteHostText(),
              common::util::escapeForLog(common::logger::exceptionMessage(failure)));
    Log::debug("Connection Error", failure);
    auto state = transportState_.load();
    // RFC 4253 section 11.1: a failed key exchange is reported as such, not as a protocol error.
    if (state >= NEGOTIATING_PROTOCOL && state <= CONNECTED)
        disconnect(keyExchangeFailed_.load() ? KEY_EXCHANGE_FAILED : PROTOCOL_ERROR,
                   std::string("The application encountered an error"));
}

void TransportProtocol::processMessage(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo) {
    resetIdleState();
    if (payload.empty()) throw platform::IOException("Invalid transport protocol message");
    const auto m = static_cast<std::int32_t>(static_cast<std::int8_t>(payload[0]));
    if (firstNewKeysReceived_.load() && packetsSinceFirstNewKeys_ < 2) ++packetsSinceFirstNewKeys_;
    if (Log::isTraceEnabled()) {
        tracePayload(payload, true);
        Log::debug("Processing transport protocol message id {}", m);
    }

    // During a strict initial exchange only key-exchange messages may arrive; once strictness is
    // known, anything else ends the connection.
    if (strictKex_.load() && !firstNewKeysReceived_.load() && !isKeyExchangeMessage(m)) {
        disconnect(PROTOCOL_ERROR, std::string(STRICT_KEX_VIOLATION));
        return;
    }
    // Nothing of a service may travel in the clear: refuse it until the peer's first NEWKEYS.
    if (!firstNewKeysReceived_.load() && isServiceMessage(m)) {
        disconnect(PROTOCOL_ERROR, "Message " + std::to_string(m) + " is not permitted before the first key exchange");
        return;
    }
    currentIncomingSequence_ = sequenceNo;

    switch (m) {
        case 1:
            processDisconnect(payload);
            return;
        case 2:
            if (checkStrictKex()) return;
            Log::debug("Received SSH_MSG_IGNORE");
            return;
        case 3: {
            if (checkStrictKex()) return;
            if (Log::isDebugEnabled()) {
                auto rejected = common::util::ByteArrayReader::readInt(payload, 1);
                Log::debug("Received SSH_MSG_UNIMPLEMENTED for sequence {}", rejected);
            }
            if (platform::SystemProperties::getBoolean("tolvane.failOnUnimplemented", false))
                throw std::runtime_error("SSH_MSG_UNIMPLEMENTED message returned by remote");
            return;
        }
        case 4:
            if (checkStrictKex()) return;
            Log::debug("Received SSH_MSG_DEBUG");
            return;
        case 7:
            if (checkStrictKex()) return;
            Log::debug("Received SSH_MSG_EXT_INFO");
            processExtensionInfo(payload);
            return;
        case 20:
            Log::debug("Received SSH_MSG_KEX_INIT");
            if (keyExchangeState_.acceptKexInit())
                performKeyExchange(payload);
            else if (!deferKexInit(payload, sequenceNo))
                disconnect(PROTOCOL_ERROR, std::string("Unexpected or duplicate SSH_MSG_KEX_INIT"));
            return;
        case 21:
            Log::debug("Received SSH_MSG_NEWKEYS");
            processNewKeys();
            return;
        default:
            break;
    }

    if (m >= 30 && m <= 49) {
        if (keyExchangeState_.discardAlgorithmMessage()) return;
        auto keyExchange = getKeyExchange();
        if (transportState_.load() == PERFORMING_KEYEXCHANGE && keyExchange &&
            keyExchangeState_.acceptAlgorithmMessage(m)) {
            KeyExchangeFailureMark failureMark(keyExchangeFailed_);
            if (keyExchange->processMessage(payload)) return;
        }
        disconnect(PROTOCOL_ERROR, "Unexpected key exchange message " + std::to_string(m));
        return;
    }

    if (processTransportMessage(m, payload)) return;
    // Only the component of the exchange now running is asked: before the peer's KEXINIT of a
    // re-key the component is the finished one of the last exchange.
    auto phase = keyExchangeState_.getPhase();
    if (transportState_.load() == PERFORMING_KEYEXCHANGE &&
        (phase == KeyExchangeState::Phase::EXPECT_ALGORITHM_MESSAGE ||
         phase == KeyExchangeState::Phase::EXPECT_NEWKEYS)) {
        auto keyExchange = getKeyExchange();
        if (keyExchange) {
            KeyExchangeFailureMark failureMark(keyExchangeFailed_);
            if (keyExchange->processMessage(payload)) return;
        }
    }
    if (Log::isTraceEnabled()) Log::trace("Posting mesage id {} to active service for processing", m);
    queueServiceMessage(m, payload, sequenceNo);
}

bool TransportProtocol::checkStrictKex() {
    if (strictKex_.load() && !firstNewKeysReceived_.load()) {
        disconnect(PROTOCOL_ERROR, std::string(STRICT_KEX_VIOLATION));
        return true;
    }
    return false;
}

void TransportProtocol::processDisconnect(std::span<const std::uint8_t> payload) {
    common::util::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::uint32_t reason = reader.readInt();
    std::string description = reader.readString();
    const std::string shown = common::util::escapeForLog(description);
    Log::debug("Recieved SSH_MSG_DISCONNECT {}", shown);
    recordDisconnectReason("Received disconnect from " + remoteHostText() + ": " + std::to_string(reason) + ": " +
                           shown);
    auto self = shared_from_this();
    auto task = connectionTask([self, description] {
        Event event(self, EventCodes::EVENT_REMOTE_DISCONNECTED, true);
        event.addAttribute(EventCodes::ATTRIBUTE_REASON, description);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, self->disconnectStarted_.load());
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, self->clock_.currentTimeMillis());
        self->fireEvent(event);
    });
    if (task) {
        try {
            common::ssh::ExecutorOperationSupport::addTask(eventsQueue(), task);
        } catch (const platform::RejectedExecutionException&) {
            // The executor has stopped with the process; nobody is left to hear of it.
            Log::debug("Remote disconnect event not queued: the executor has stopped");
        }
    }
    closeSocket(true);
}

void TransportProtocol::processExtensionInfo(std::span<const std::uint8_t> payload) {
    common::util::ByteArrayReader reader(payload);
    reader.skip(1);
    auto count = static_cast<std::int32_t>(reader.readInt());
    Log::debug("Server supports {} extensions", count);
    // Only a server's extension information, and only where extension negotiation allows it
    // (the first packet after the first NEWKEYS, or later while authentication is still running),
    // may narrow the signature algorithms, and then for this connection alone.
    bool mayApply = !isServerMode() &&
                    (packetsSinceFirstNewKeys_ == 1 || (authenticatedFuture_ && !authenticatedFuture_->isDone()));
    for (std::int32_t i = 0; i < count; ++i) {
        std::string name = reader.readString();
        std::string value = reader.readString();
        if (name == "server-sig-algs") {
            if (!mayApply) {
                Log::debug("Ignoring server-sig-algs received at a point where it may not change anything");
                continue;
            }
            auto current = getSignaturePolicy();
            common::policy::SignaturePolicy::SignatureSet names;
            std::size_t start = 0;
            while (start <= value.size()) {
                auto comma = value.find(',', start);
                if (comma == std::string::npos) comma = value.size();
                names.insert(value.substr(start, comma - start));
                start = comma + 1;
            }
            // Empty pieces at the end are dropped; an empty piece elsewhere names nothing either.
            names.erase("");
            auto policy = std::make_shared<common::policy::SignaturePolicy>(std::move(names), current->isStrictMode());
            {
                std::lock_guard lock(fieldsMutex_);
                signaturePolicy_ = std::move(policy);
            }
            Log::debug("Remote side supports the signature algorithms {}", common::util::escapeForLog(value));
        } else if (name == "no-flow-control") {
            Log::debug("Remote side requested no flow control");
        } else if (name == "accept-channels") {
            Log::debug("Remote side accepts the following channels {}", common::util::escapeForLog(value));
        } else if (name == "elevation") {
            Log::debug("Remote side requested elevation value of {}", common::util::escapeForLog(value));
        } else if (name == "delay-compression") {
            Log::debug("Remote side supports compression re-negotiation");
        } else {
            Log::debug("Remote side reported unsupported element {} in ext-info with a value of {}",
                       common::util::escapeForLog(name), common::util::escapeForLog(value));
        }
    }
}

std::shared_ptr<common::policy::SignaturePolicy> TransportProtocol::getSignaturePolicy() {
    {
        std::lock_guard lock(fieldsMutex_);
        if (signaturePolicy_) return signaturePolicy_;
    }
    return context_.getPolicy<common::policy::SignaturePolicy>();
}

void TransportProtocol::processNewKeys() {
    if (!keyExchangeState_.acceptNewKeys()) {
        disconnect(PROTOCOL_ERROR, std::string("Unexpected or duplicate SSH_MSG_NEWKEYS"));
        return;
    }
    firstNewKeysReceived_ = true;
    auto keyExchange = getKeyExchange();
    {
        std::lock_guard lock(keyExchange->getLock());
        keyExchange->setReceivedNewKeys(true);
        onNewKeysReceived();
    }
    processDeferredKexInit();
}

bool TransportProtocol::deferKexInit(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo) {
    // A peer may start the next exchange right after its NEWKEYS (RFC 4253 section 9 lets
    // either side start one at any time); until our NEWKEYS is out the running one is not done.
    if (keyExchangeState_.getPhase() != KeyExchangeState::Phase::EXPECT_NEWKEYS ||
        !keyExchangeState_.isNewKeysReceived())
        return false;
    std::lock_guard lock(kexFieldsMutex_);
    if (deferredKexInit_) return false;
    deferredKexInit_.emplace(payload.begin(), payload.end());
    deferredKexInitSequence_ = sequenceNo;
    Log::debug("Holding SSH_MSG_KEX_INIT until our side of the running exchange is complete");
    return true;
}

void TransportProtocol::processDeferredKexInit() {
    std::vector<std::uint8_t> payload;
    std::uint64_t sequenceNo = 0;
    {
        std::lock_guard lock(kexFieldsMutex_);
        if (!deferredKexInit_ || !keyExchangeState_.acceptKexInit()) return;
        payload = std::move(*deferredKexInit_);
        deferredKexInit_.reset();
        sequenceNo = deferredKexInitSequence_;
    }
    auto state = transportState_.load();
    if (state < NEGOTIATING_PROTOCOL || state > CONNECTED || disconnectStarted_.load() != 0) return;
    Log::debug("Processing the held SSH_MSG_KEX_INIT");
    try {
        currentIncomingSequence_ = sequenceNo;
        performKeyExchange(payload);
    } catch (...) {
        packetLoopFailure(std::current_exception());
    }
}

void TransportProtocol::queueServiceMessage(std::int32_t messageId, std::span<const std::uint8_t> payload,
                                            std::uint64_t sequenceNo) {
    auto self = shared_from_this();
    // Channel data and window adjustments are most of a bulk transfer: with nothing ahead of
    // them in the service queue they are processed here, on the decoding thread, straight from
    // the decoder's buffer, which saves a hand-over and a copy per packet.
    auto service = getActiveService();
    if (service && service->processesInPlace(static_cast<std::uint8_t>(messageId)) &&
        runNowIfIdle(activeServiceQueue(),
                     [&] { processServiceMessage(service, messageId, payload, nullptr, sequenceNo); }))
        return;
    // Shared, not held by value: the work is copied into its task, and the service may hand the
    // same bytes on to a channel's task instead of copying a whole data packet again.
    auto data = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    auto work = [self, messageId, sequenceNo, data = std::move(data)] {
        self->processServiceMessage(self->getActiveService(), messageId, *data, data, sequenceNo);
    };
    auto task = connectionTask(work);
    if (!task) {
        // No connection handle yet, so no service either: the answer is the same.
        work();
        return;
    }
    common::ssh::ExecutorOperationSupport::addTask(activeServiceQueue(), task);
}

void TransportProtocol::processServiceMessage(const std::shared_ptr<Service>& service, std::int32_t messageId,
                                              std::span<const std::uint8_t> payload,
                                              const std::shared_ptr<const std::vector<std::uint8_t>>& owner,
                                              std::uint64_t sequenceNo) {
    if (isDisconnectStarted()) {
        // Read before our disconnect but not yet dispatched: acting on it now would report
        // progress of a connection we have already given up.
        Log::debug("Dropping service message id {}: the transport is disconnecting", messageId);
        return;
    }
    if (Log::isTraceEnabled()) Log::trace("Processing active service message id {}", messageId);
    try {
        if (service && (owner ? service->processMessage(owner) : service->processMessage(payload))) return;
        Log::debug("Unimplemented Message id={}", messageId);
        postMessage(std::make_shared<UnimplementedMessage>(sequenceNo));
    } catch (const common::ssh::SshException& e) {
        disconnect(PROTOCOL_ERROR, std::string(e.what()));
    } catch (const platform::IOException& e) {
        // A malformed service message is a protocol error just as the service's own failures.
        disconnect(PROTOCOL_ERROR, std::string(e.what()));
    } catch (const std::exception& e) {
        // Any other failure leaves the service unable to answer; the peer would otherwise wait
        // for a reply that never comes.
        Log::error("Service message id {} failed: {}", messageId, e.what());
        disconnect(BY_APPLICATION, std::string("The application encountered an error"));
    }
}

void TransportProtocol::completeKeyExchange(SshKeyExchange&) {
    if (!keyExchangeState_.complete()) return;
    {
        std::lock_guard lock(kexFieldsMutex_);
        localKexInit_.clear();
        remoteKexInit_.clear();
    }
    firstKexComplete_ = true;
    onKeyExchangeComplete();

    Event event(shared_from_this(), EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, true);
    {
        std::lock_guard lock(kexFieldsMutex_);
        event.addAttribute("USING_PUBLICKEY", publicKeyAlgorithm_);
        event.addAttribute("USING_KEY_EXCHANGE", keyExchangeAlgorithm_);
        event.addAttribute("USING_CS_CIPHER", cipherCS_);
        event.addAttribute("USING_SC_CIPHERC", cipherSC_);
        event.addAttribute("USING_CS_MAC", macCS_);
        event.addAttribute("USING_SC_MAC", macSC_);
        event.addAttribute("USING_CS_COMPRESSION", compressionCS_);
        event.addAttribute("USING_SC_COMPRESSION", compressionSC_);
    }
    fireEvent(event);
    {
        std::lock_guard lock(kexLock_);
        if (transportState_.load() != DISCONNECTED) transportState_ = CONNECTED;
        updateWantsWrite();
    }
    flagWrite();
}

void TransportProtocol::enablePostAuthCompression() {
    authenticated_ = true;
    {
        std::lock_guard lock(kexLock_);
        if (deferredOutgoingCompression_) {
            auto name = deferredOutgoingCompression_->getAlgorithm();
            std::lock_guard encoding(encoderMutex_);
            encoder_.setCompression(std::move(deferredOutgoingCompression_));
            Log::debug("Post-auth outgoing {} compression enabled", name);
        }
    }
    std::lock_guard lock(incomingKeysLock_);
    if (deferredIncomingCompression_) {
        auto name = deferredIncomingCompression_->getAlgorithm();
        decoder_.setCompression(std::move(deferredIncomingCompression_));
        Log::debug("Post-auth incoming {} compression enabled", name);
    }
}

}  // namespace brenlow::ssh
