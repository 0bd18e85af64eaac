// Lifecycle of the transport: construction, the socket-connect step, the identification exchange,
// disconnect, kill, close processing, idle time-outs and keep-alive.
#include "brenlow/ssh/TransportProtocol.h"

#include <array>
#include <cstdio>
#include <utility>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/Service.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/TransportMessages.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/IdleStateManager.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/RandomUuid.h"
#include "common/ssh/components/SecureRandom.h"
#include "common/util/ByteBuffer.h"
#include "common/util/LogSafeText.h"
#include "common/util/Utils.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;

namespace {

std::string trimmed(std::string_view text) {
    return std::string(common::util::Utils::trim(text));
}

std::string addressText(const std::optional<platform::InetSocketAddress>& address) {
    return address ? address->address.getHostAddress() : std::string("unknown");
}

}  // namespace

int TransportProtocol::activeServiceQueue() {
    static const int id =
        common::ssh::ExecutorOperationQueues::generateUniqueQueue("TransportProtocol.activeService.in");
    return id;
}

std::mutex& TransportProtocol::cleanupLock() {
    static std::mutex lock;
    return lock;
}

std::vector<std::uint8_t> TransportProtocol::getBytes(std::string_view value, std::string_view charsetName) {
    if (!platform::isCharsetSupported(charsetName))
        throw platform::IllegalStateException("System does not support " + std::string(charsetName));
    try {
        return platform::encodeCharset(value, charsetName);
    } catch (const platform::Exception&) {
        throw platform::IllegalStateException("System does not support " + std::string(charsetName),
                                              std::current_exception());
    }
}

TransportProtocol::TransportProtocol(SshContext& context,
                                     std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture,
                                     const platform::Clock& clock)
    : common::ssh::ExecutorOperationSupport("transport-protocol"),
      context_(context),
      clock_(clock),
      connectFuture_(std::move(connectFuture)),
      uuid_(common::ssh::components::randomUuid()),
      started_(clock.currentTimeMillis()),
      disconnectFuture_(std::make_shared<common::ssh::AbstractRequestFuture>()),
      authenticatedFuture_(std::make_shared<AuthenticatedFuture>(uuid_)),
      keepAliveMessage_(std::make_shared<IgnoreMessage>(*this)),
      configuration_(common::config::AdaptiveConfiguration::getConfiguration(context.getConfigName())),
      lastActivity_(clock.monotonicMillis()),
      lastServiceIdleCheck_(clock.monotonicMillis()),
      encoder_(common::ssh::components::ComponentManager::getInstance().getRND()),
      payloadWriter_(1024),
      decoder_(context.getMaximumPacketLength()) {
    pending_.reserve(encoder_.maximumPacketSize(context.getMaximumPacketLength()));
}

TransportProtocol::~TransportProtocol() = default;

std::shared_ptr<Connection> TransportProtocol::getSshConnection() {
    std::lock_guard lock(fieldsMutex_);
    return connection_.lock();
}

std::shared_ptr<common::ssh::Connection> TransportProtocol::getConnection() {
    return getSshConnection();
}

void TransportProtocol::setConnection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(fieldsMutex_);
    connection_ = connection;
}

std::shared_ptr<brenlow::nio::SocketConnection> TransportProtocol::getSocketConnection() {
    std::lock_guard lock(fieldsMutex_);
    return socketConnection_.lock();
}

std::shared_ptr<Service> TransportProtocol::getActiveService() {
    std::lock_guard lock(fieldsMutex_);
    return activeService_;
}

void TransportProtocol::setActiveService(std::shared_ptr<Service> service) {
    // The old service may be the last owner of itself; its destructor takes the service's own
    // locks, which rank before fieldsMutex_, so it is let go of after the unlock.
    std::shared_ptr<Service> previous;
    {
        std::lock_guard lock(fieldsMutex_);
        previous = std::exchange(activeService_, std::move(service));
    }
}

std::shared_ptr<common::ssh::components::SshPublicKey> TransportProtocol::getHostKey() {
    std::lock_guard lock(fieldsMutex_);
    return hostKey_;
}

void TransportProtocol::setHostKey(std::shared_ptr<common::ssh::components::SshPublicKey> hostKey) {
    std::lock_guard lock(fieldsMutex_);
    hostKey_ = std::move(hostKey);
}

std::vector<std::uint8_t> TransportProtocol::getSessionIdentifier() {
    std::lock_guard lock(fieldsMutex_);
    return sessionIdentifier_;
}

std::string TransportProtocol::getLocalIdentification() {
    std::lock_guard lock(fieldsMutex_);
    return trimmed(localIdentification_);
}

std::string TransportProtocol::getRemoteIdentification() {
    std::lock_guard lock(remoteIdentificationMutex_);
    return trimmed(remoteIdentification_);
}

platform::InetSocketAddress TransportProtocol::getRemoteAddress() {
    std::lock_guard lock(fieldsMutex_);
    if (!remoteAddress_) throw platform::IllegalStateException("The transport has no socket yet");
    return *remoteAddress_;
}

platform::InetSocketAddress TransportProtocol::getLocalAddress() {
    std::lock_guard lock(fieldsMutex_);
    if (!localAddress_) throw platform::IllegalStateException("The transport has no socket yet");
    return *localAddress_;
}

std::string TransportProtocol::remoteHostText() {
    std::lock_guard lock(fieldsMutex_);
    return addressText(remoteAddress_);
}

bool TransportProtocol::isConnected() {
    auto state = transportState_.load();
    return state >= NEGOTIATING_PROTOCOL && state <= CONNECTED;
}

void TransportProtocol::addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    common::ssh::ExecutorOperationSupport::addTask(queueId, std::move(task));
}

std::shared_ptr<common::ssh::ConnectionAwareTask> TransportProtocol::connectionTask(std::function<void()> work) {
    auto connection = getSshConnection();
    if (!connection) return nullptr;
    return std::make_shared<common::ssh::LambdaTask>(std::move(connection), std::move(work));
}

void TransportProtocol::fireEvent(Event& event) {
    if (!event.hasAttribute(EventCodes::ATTRIBUTE_CONNECTION)) {
        auto connection = getSshConnection();
        if (connection)
            event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION,
                               std::static_pointer_cast<common::ssh::Connection>(connection));
    }
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

void TransportProtocol::closeSocket(bool closeProtocolEngine) {
    auto socket = getSocketConnection();
    if (socket) {
        socket->closeConnection(closeProtocolEngine);
    } else if (closeProtocolEngine) {
        onSocketClose();
    }
}

void TransportProtocol::flagWrite() {
    auto socket = getSocketConnection();
    if (socket) socket->flagWrite();
}

void TransportProtocol::onSocketConnect(const std::shared_ptr<brenlow::nio::SocketConnection>& connection) {
    {
        std::lock_guard lock(fieldsMutex_);
        socketConnection_ = connection;
        remoteAddress_ = connection->getRemoteAddress();
        localAddress_ = connection->getLocalAddress();
    }
    Log::info("Connnection created {} on interface {}", connection->getRemoteAddress().toString(),
              connection->getLocalAddress().toString());

    if (!canConnect(*connection)) {
        Log::debug("Access denied by TransportProtocol.canConnect");
        Event event(shared_from_this(), EventCodes::EVENT_CONNECTED,
                    std::make_exception_ptr(platform::IOException("Access Denied")));
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, started_);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock_.currentTimeMillis());
        fireEvent(event);
        // Refused sockets still get close processing, so whoever waits on the disconnect future
        // is released; without a connection no cleanup or disconnected event follows.
        connection->closeConnection(true);
        return;
    }

    try {
        connection->getIdleStates().registerListener(shared_from_this());
    } catch (const platform::IllegalStateException&) {
        // A socket driven without a selector thread (a test harness) has no idle registry.
        Log::debug("Socket connection has no selector thread; idle checks are off");
    }
    onConnected();

    if (!localIdentificationSent_.load()) {
        Event event(shared_from_this(), EventCodes::EVENT_CONNECTED, true);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, started_);
        event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock_.currentTimeMillis());
        fireEvent(event);
        {
            std::lock_guard lock(fieldsMutex_);
            localIdentification_ += context_.getSoftwareVersionComments() + "\r\n";
        }
        sendLocalIdentification();
    }
}

std::exception_ptr TransportProtocol::getDisconnectReason() const {
    std::lock_guard lock(reasonMutex_);
    return disconnectReason_;
}

void TransportProtocol::recordDisconnectReason(std::exception_ptr reason) {
    if (!reason) return;
    std::lock_guard lock(reasonMutex_);
    if (!disconnectReason_) disconnectReason_ = std::move(reason);
}

void TransportProtocol::recordDisconnectReason(const std::string& text) {
    {
        std::lock_guard lock(reasonMutex_);
        if (disconnectReason_) return;
    }
    recordDisconnectReason(std::make_exception_ptr(platform::IOException(text)));
}

void TransportProtocol::sendLocalIdentification() {
    std::shared_ptr<SshMessage> message;
    {
        std::lock_guard lock(lock_);
        if (localIdentificationQueued_) return;
        localIdentificationQueued_ = true;
        message = std::make_shared<LocalIdentificationMessage>(*this);
        localIdentificationMessage_ = message;
    }
    postMessage(std::move(message));
}

void TransportProtocol::negotiateProtocol(common::util::ByteBuffer& buffer) {
    try {
        if (binaryProtocolStarted_.load()) {
            processBinaryPackets(buffer);
            return;
        }
        while (buffer.hasRemaining()) {
            auto c = static_cast<char>(buffer.get());
            if (c == '\n') {
                std::string line;
                {
                    std::lock_guard lock(remoteIdentificationMutex_);
                    line = remoteIdentification_;
                }
                if (line.starts_with("SSH-")) {
                    if (startBinaryProtocol() && localIdentificationSent_.load()) {
                        if (canSendKeyExchangeInit()) sendKeyExchangeInit();
                        processBinaryPackets(buffer);
                    }
                    return;
                }
                if (++preambleLines_ > MAX_PREAMBLE_LINES) {
                    Log::warn("Remote sent more than {} lines before its identification from {}", MAX_PREAMBLE_LINES,
                              remoteHostText());
                    recordDisconnectReason("The remote host sent more than " + std::to_string(MAX_PREAMBLE_LINES) +
                                           " lines before its identification");
                    closeSocket(true);
                    return;
                }
                processNegotiationString(trimmed(line));
                std::lock_guard lock(remoteIdentificationMutex_);
                remoteIdentification_.clear();
                continue;
            }
            std::unique_lock lock(remoteIdentificationMutex_);
            if (remoteIdentification_.size() >= MAX_IDENTIFICATION_LINE) {
                lock.unlock();
                Log::warn("Remote identification line exceeded maximum length {} from {}", MAX_IDENTIFICATION_LINE,
                          remoteHostText());
                recordDisconnectReason("The remote host sent an identification line longer than " +
                                       std::to_string(MAX_IDENTIFICATION_LINE) + " characters");
                closeSocket(true);
                return;
            }
            remoteIdentification_.push_back(c);
        }
    } catch (...) {
        Log::debug("Bad value in negotiation string!", std::current_exception());
        recordDisconnectReason(std::current_exception());
        closeSocket(true);
    }
}

bool TransportProtocol::startBinaryProtocol() {
    std::string line;
    {
        std::lock_guard lock(remoteIdentificationMutex_);
        line = remoteIdentification_;
    }
    std::optional<platform::InetSocketAddress> remote;
    {
        std::lock_guard lock(fieldsMutex_);
        remote = remoteAddress_;
    }
    const std::string shown = common::util::escapeForLog(trimmed(line));
    Log::info("Connnection {}:{} identifies itself as {}", addressText(remote), remote ? remote->port : 0, shown);
    sendLocalIdentification();
    if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-")) {
        Log::debug("Remote client reported an invalid protocol version!");
        recordDisconnectReason("The remote host does not speak SSH 2.0: " + shown);
        closeSocket(true);
        return false;
    }
    // RFC 4253 section 4.2: the identification holds no NUL; a peer that sends one is not
    // speaking SSH, whatever follows.
    if (line.find('\0') != std::string::npos) {
        Log::debug("Remote identification contains a NUL byte");
        recordDisconnectReason("The remote host sent an identification line containing a NUL byte");
        closeSocket(true);
        return false;
    }
    Log::debug("Remote client version OK");
    binaryProtocolStarted_ = true;
    Event event(shared_from_this(), EventCodes::EVENT_NEGOTIATED_PROTOCOL, true);
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, started_);
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock_.currentTimeMillis());
    fireEvent(event);
    return true;
}

void TransportProtocol::disconnect(std::int32_t reason, std::optional<std::string> description) {
    std::string text = description.value_or("Failure");
    std::int64_t none = 0;
    disconnectStarted_.compare_exchange_strong(none, clock_.currentTimeMillis());
    // Our descriptions may quote what the peer sent (a service or channel type name).
    Log::info("Disconnect {} {}", remoteHostText(), common::util::escapeForLog(text));
    recordDisconnectReason(text);
    postMessage(std::make_shared<DisconnectMessage>(*this, reason, std::move(text)));
}

void TransportProtocol::kill(const std::string& reason) {
    recordDisconnectReason(reason);
    kill();
}

void TransportProtocol::kill() {
    // Without a reason of its own the close would read as the peer hanging up.
    recordDisconnectReason(std::string("The connection was ended by this side"));
    closeSocket(true);
    onSocketClose();
}

void TransportProtocol::onSocketClose() {
    std::shared_ptr<Service> service;
    std::shared_ptr<brenlow::nio::SocketConnection> socket;
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        closed_ = true;
        socket = getSocketConnection();
        connection = getSshConnection();
        if (connection) Log::info("Connection closed {}", addressText(remoteAddress_));
        std::int64_t none = 0;
        disconnectStarted_.compare_exchange_strong(none, clock_.currentTimeMillis());
        Log::debug("Performing internal disconnect {}", uuid_);
        transportState_ = DISCONNECTED;
        wantsWrite_ = false;
        // Whatever ended the connection without a word of ours or the peer's: the peer hung up.
        recordDisconnectReason("Connection closed by remote host");
        disconnectFuture_->done(true);
        if (socket) {
            try {
                socket->getIdleStates().remove(*this);
            } catch (const platform::IllegalStateException&) {
                // The socket never reached a selector thread, so no registry tracks the transport.
            }
        }
        service = getActiveService();
        if (service) {
            Log::debug("Stopping the active service");
            service->stop();
        }
        Log::debug("Logging off user");
        Log::debug("Submitting transport cleanup to executor service");
    }
    // A connect still waiting learns at once why it will never complete, rather than at its
    // time-out.
    if (connectFuture_ && !connectFuture_->isDone()) {
        if (!connectFuture_->getFailure()) connectFuture_->setFailure(getDisconnectReason());
        connectFuture_->done(false);
    }
    if (!connection) return;
    auto self = shared_from_this();
    auto cleanup = std::make_shared<common::ssh::LambdaTask>(connection, [self, connection] {
        std::lock_guard lock(cleanupLock());
        auto disconnectedTask = std::make_shared<common::ssh::LambdaTask>(connection, [self, connection] {
            Event event(self, EventCodes::EVENT_DISCONNECTED, true);
            event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION,
                               std::static_pointer_cast<common::ssh::Connection>(connection));
            event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, self->disconnectStarted_.load());
            event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, self->clock_.currentTimeMillis());
            common::events::EventServiceImplementation::getInstance().fireEvent(event);
            self->disconnected();
            self->onDisconnected();
            // A service may hold its transport (authentication does); the closed transport lets
            // go of it so neither keeps the other alive.
            self->setActiveService(nullptr);
        });
        self->cleanupOperations(disconnectedTask);
    });
    try {
        common::ssh::ExecutorOperationSupport::addTask(eventsQueue(), cleanup);
    } catch (const platform::RejectedExecutionException&) {
        // The process is shutting down its executor; the registry goes with the process.
        Log::debug("Transport cleanup not queued: the executor has stopped");
    }
}

void TransportProtocol::resetIdleState() {
    if (Log::isTraceEnabled()) Log::trace("Resetting idle state");
    lastActivity_ = clock_.monotonicMillis();
    if (context_.getIdleConnectionTimeoutSeconds() >= 1) {
        auto socket = getSocketConnection();
        if (!socket) return;
        try {
            socket->getIdleStates().reset(*this);
        } catch (const platform::IllegalStateException&) {
            // Not on a selector thread yet: there is no registry to tell.
        }
    }
}

bool TransportProtocol::idle() {
    auto state = transportState_.load();
    if (state == DISCONNECTED) return true;
    const std::int64_t now = clock_.monotonicMillis();
    const std::int64_t idleSeconds = (now - lastActivity_.load()) / 1000;

    std::int32_t timeout = context_.getIdleAuthenticationTimeoutSeconds();
    if ((!firstKexComplete_.load() || isAwaitingService()) && timeout >= 1 && timeout < idleSeconds) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds, timeout);
        disconnect(BY_APPLICATION, "Remote exceeded idle timeout of " + std::to_string(timeout) +
                                       " seconds for unauthenticated connections");
        return true;
    }
    timeout = context_.getIdleConnectionTimeoutSeconds();
    if (state == CONNECTED && timeout >= 1 && timeout < idleSeconds) {
        Log::debug("Idle time of {} seconds exceeded threshold of {} seconds", idleSeconds, timeout);
        disconnect(BY_APPLICATION, "Remote exceeded idle timeout of " + std::to_string(timeout) +
                                       " seconds for authenticated connections");
        return true;
    }
    // A keep-alive before the first NEWKEYS would break a strict peer's initial exchange.
    if ((state == PERFORMING_KEYEXCHANGE || state == CONNECTED) && firstKexComplete_.load() &&
        context_.isSendIgnorePacketOnIdle()) {
        std::int32_t interval = context_.getKeepAliveInterval();
        if (interval >= 1 && interval < idleSeconds) {
            std::int64_t last = lastKeepAlive_.load();
            std::int64_t sinceKeepAlive = last == 0 ? interval + 1 : (now - last) / 1000;
            if (interval < sinceKeepAlive) {
                postMessage(keepAliveMessage_);
                lastKeepAlive_ = now;
            }
        }
    }
    auto service = getActiveService();
    if (service) {
        std::int32_t serviceTimeout = service->getIdleTimeoutSeconds();
        if (serviceTimeout >= 1 && (now - lastServiceIdleCheck_.load()) / 1000 >= serviceTimeout) {
            lastServiceIdleCheck_ = now;
            return service->idle();
        }
    }
    return false;
}

}  // namespace brenlow::ssh
