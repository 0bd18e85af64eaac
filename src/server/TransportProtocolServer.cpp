#include "server/TransportProtocolServer.h"

#include <atomic>
#include <utility>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/policy/IPPolicy.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/ConnectionProtocolServer.h"
#include "server/ServerConnectionStateListener.h"
#include "server/SshServerContext.h"
#include "server/components/SshKeyExchangeServer.h"

namespace server {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;

namespace {

constexpr std::int32_t SSH_MSG_EXT_INFO = 7;
constexpr std::int32_t SSH_MSG_SERVICE_REQUEST = 5;
constexpr std::uint8_t SSH_MSG_SERVICE_ACCEPT = 6;

class ExtensionInfoMessage : public brenlow::ssh::ByteArrayMessage {
public:
    explicit ExtensionInfoMessage(std::vector<std::uint8_t> payload) : ByteArrayMessage(std::move(payload)) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_EXT_INFO"); }
    std::string getMessageName() const override { return "SSH_MSG_EXT_INFO"; }
};

// Starts the accepted service once the accept is out, so nothing of the service can precede it.
// A repeated accept for the service already running carries none.
class ServiceAcceptMessage : public brenlow::ssh::ByteArrayMessage {
public:
    ServiceAcceptMessage(std::string_view name, std::shared_ptr<brenlow::ssh::Service> service)
        : ByteArrayMessage(payload(name)), service_(std::move(service)) {}
    void messageSent(std::uint64_t) override {
        Log::debug("Sent SSH_MSG_SERVICE_ACCEPT");
        if (service_) service_->start();
    }
    std::string getMessageName() const override { return "SSH_MSG_SERVICE_ACCEPT"; }

private:
    static std::vector<std::uint8_t> payload(std::string_view name) {
        common::util::ByteArrayWriter writer;
        writer.write(SSH_MSG_SERVICE_ACCEPT);
        writer.writeString(name, "UTF-8");
        return writer.toByteArray();
    }
    const std::shared_ptr<brenlow::ssh::Service> service_;
};

// Each listener in turn; one that fails does not keep the others from hearing.
template <typename Call>
void tellListeners(SshServerContext& context, const Call& call) {
    for (const auto& listener : context.getStateListeners()) {
        try {
            call(*listener);
        } catch (const std::exception&) {
            Log::error("A connection-state listener failed", std::current_exception());
        }
    }
}

// Sockets admitted under the connection limit whose transport has not registered yet: the count
// of registered transports alone would let two sockets accepted at once both take the last slot.
// Raised only under TransportProtocol::cleanupLock(), together with the check; lowered without it,
// since freeing a slot early can only make a later check stricter than needed for that moment.
std::atomic<std::int32_t> admittedUnregistered{0};

// A context made on the stack (tests) has no owner to share; it then outlives the transport by
// construction.
std::shared_ptr<SshServerContext> keepAlive(SshServerContext& context) {
    try {
        return context.shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return nullptr;
    }
}

}  // namespace

TransportProtocolServer::TransportProtocolServer(SshServerContext& context,
                                                 std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture,
                                                 const platform::Clock& clock)
    : TransportProtocol(context, std::move(connectFuture), clock),
      serverContext_(context),
      keepContext_(keepAlive(context)) {}

TransportProtocolServer::~TransportProtocolServer() {
    // A socket admitted but never registered must not keep its slot.
    releaseAdmission();
}

bool TransportProtocolServer::canConnect(brenlow::nio::SocketConnection& connection) {
    const auto remote = connection.getRemoteAddress();
    const bool allowed =
        serverContext_.getPolicy<common::policy::IPPolicy>()->checkConnection(remote, connection.getLocalAddress());
    Log::debug("IP policy has {} access to {}", allowed ? "authorized" : "denied", remote.toString());
    if (!allowed) return false;

    auto* engine = serverContext_.getEngine();
    const std::int32_t limit = engine ? engine->getContext().getMaximumConnections() : -1;
    if (limit < 0) return true;
    std::int32_t connections = 0;
    {
        std::lock_guard lock(cleanupLock());
        connections = serverContext_.getConnectionManager().getNumberOfConnections();
        if (connections + admittedUnregistered.load() < limit) {
            ++admittedUnregistered;
            admittedUnderLimit_ = true;
            return true;
        }
    }
    fireTooManyConnectionsDisconnectEvent(connections);
    Log::debug("Denying connection.. too many users currently online");
    // The engine closes the refused socket, protocol engine included, before any byte is sent.
    return false;
}

void TransportProtocolServer::fireTooManyConnectionsDisconnectEvent(std::int32_t connections) {
    Event event(shared_from_this(), EventCodes::EVENT_REACHED_CONNECTION_LIMIT, false);
    // The connection does not exist at admission.
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, std::string());
    event.addAttribute(EventCodes::ATTRIBUTE_NUMBER_OF_CONNECTIONS, std::to_string(connections));
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

void TransportProtocolServer::onConnected() {
    std::shared_ptr<brenlow::ssh::Connection> connection;
    try {
        connection = serverContext_.getConnectionManager().registerTransport(
            std::static_pointer_cast<brenlow::ssh::SshTransport>(shared_from_this()), serverContext_);
    } catch (...) {
        releaseAdmission();
        throw;
    }
    releaseAdmission();
    setConnection(connection);
    if (auto future = getConnectFuture(); future && !future->isDone()) future->done(true);
    if (!connection) return;
    auto* context = &serverContext_;
    try {
        addTask(eventsQueue(), std::make_shared<brenlow::ssh::ConnectionTaskWrapper>(connection, [context, connection] {
                    tellListeners(*context,
                                  [&](ServerConnectionStateListener& listener) { listener.connected(*connection); });
                }));
    } catch (const platform::RejectedExecutionException&) {
        // The executor has stopped with the process; the connection will not be served either.
        Log::debug("Connect notification not queued: the executor has stopped");
    }
}

void TransportProtocolServer::disconnected() {
    // Still registered: the manager lets go of the connection in onDisconnected, after this.
    auto connection = serverContext_.getConnectionManager().getConnectionById(getUUID());
    if (!connection) connection = getSshConnection();
    if (!connection) return;
    tellListeners(serverContext_, [&](ServerConnectionStateListener& listener) { listener.disconnected(*connection); });
}

void TransportProtocolServer::releaseAdmission() {
    if (!admittedUnderLimit_) return;
    admittedUnderLimit_ = false;
    // No lock: the destructor may run where the cleanup lock is already held.
    --admittedUnregistered;
}

void TransportProtocolServer::onDisconnected() {
    serverContext_.getConnectionManager().unregisterTransport(*this);
}

void TransportProtocolServer::processNegotiationString(const std::string& line) {
    // No load-balancer policy exists to vouch for the addresses a PROXY line claims, so such a
    // line from the socket's peer ends the connection rather than being ignored.
    if (line.starts_with("PROXY"))
        throw platform::IOException("A PROXY protocol line was received but no load balancer is configured");
}

void TransportProtocolServer::initializeKeyExchange(brenlow::ssh::SshKeyExchange& keyExchange, bool firstPacketFollows,
                                                    bool useFirstPacket) {
    if (!dynamic_cast<server::components::SshKeyExchangeServer*>(&keyExchange))
        throw platform::IllegalStateException("The negotiated key exchange is not a server key exchange");
    const auto pair = serverContext_.getHostKey(getPublicKeyAlgorithm());
    setHostKey(pair.getPublicKey());
    const std::string remote = getRemoteIdentification();
    const std::string local = getLocalIdentification();
    keyExchange.init(*this, std::string(common::util::Utils::trim(remote)),
                     std::string(common::util::Utils::trim(local)), getRemoteKexInit(), getLocalKexInit(),
                     pair.getPrivateKey(), pair.getPublicKey(), firstPacketFollows, useFirstPacket);
}

void TransportProtocolServer::onKeyExchangeComplete() {
    // RFC 8308 section 2.4: the server may send EXT_INFO after its first NEWKEYS only; a rekey
    // does not repeat it, even when the client first asks for it then.
    if (firstExchangeCompleted_.exchange(true)) return;
    if (peerSupportsExtInfo()) sendExtensionInfo();
}

void TransportProtocolServer::sendExtensionInfo() {
    auto& configuration = common::config::AdaptiveConfiguration::getConfiguration(serverContext_.getConfigName());
    const std::string host = getRemoteAddress().address.getHostAddress();
    const std::string ident = common::config::AdaptiveConfiguration::getIdent(getRemoteIdentification());
    if (configuration.getBoolean(DISABLE_EXTENSION_INFO, false, host, ident)) return;

    std::vector<std::string> leaveOut;
    if (!serverContext_.isSHA1SignaturesSupported()) leaveOut.emplace_back("ssh-rsa");
    const std::string value = serverContext_.supportedPublicKeys().createDelimitedList("", leaveOut);

    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_EXT_INFO);
    writer.writeInt(1);
    writer.writeString(SERVER_SIG_ALGS);
    writer.writeString(value, "UTF-8");
    postMessage(std::make_shared<ExtensionInfoMessage>(writer.toByteArray()));
}

bool TransportProtocolServer::processTransportMessage(std::int32_t messageId, std::span<const std::uint8_t> payload) {
    if (messageId != SSH_MSG_SERVICE_REQUEST) return false;
    Log::debug("Processing SSH_MSG_SERVICE_REQUEST");
    startService(payload);
    return true;
}

void TransportProtocolServer::startService(std::span<const std::uint8_t> payload) {
    if (serviceRequested_.exchange(true) || getActiveService()) {
        // Some clients ask for "ssh-userauth" again before each authentication attempt; while
        // that service is still the one in progress, the request is answered as before and
        // changes nothing.
        if (isRepeatedUserauthRequest(payload)) {
            postMessage(std::make_shared<ServiceAcceptMessage>(USERAUTH_SERVICE, nullptr));
            return;
        }
        disconnect(PROTOCOL_ERROR, std::string(DUPLICATE_SERVICE_REQUEST));
        return;
    }
    common::util::ByteArrayReader reader(payload);
    reader.skip(1);
    const std::string name = reader.readString("UTF-8");
    if (name == USERAUTH_SERVICE) {
        auto authentication = std::make_shared<AuthenticationProtocolServer>(
            std::static_pointer_cast<TransportProtocolServer>(shared_from_this()), getClock());
        setActiveService(authentication);
        postMessage(std::make_shared<ServiceAcceptMessage>(name, authentication));
        return;
    }
    disconnect(SERVICE_NOT_AVAILABLE, name + " is not a valid service.");
}

bool TransportProtocolServer::isRepeatedUserauthRequest(std::span<const std::uint8_t> payload) {
    const auto authentication = std::dynamic_pointer_cast<AuthenticationProtocolServer>(getActiveService());
    if (!authentication || authentication->getPhase() == AuthenticationProtocolServer::Phase::AUTHENTICATED)
        return false;
    common::util::ByteArrayReader reader(payload);
    reader.skip(1);
    return reader.readString("UTF-8") == USERAUTH_SERVICE;
}

void TransportProtocolServer::startService(std::shared_ptr<ConnectionProtocolServer> connectionProtocol) {
    auto current = getActiveService();
    if (!current)
        throw common::ssh::SshException("Connection protocol started before authentication service",
                                        common::ssh::SshException::PROTOCOL_VIOLATION);
    if (!connectionProtocol) throw platform::NullPointerException("connectionProtocol");
    current->stop();
    setActiveService(connectionProtocol);
    connectionProtocol->start();
}

}  // namespace server
