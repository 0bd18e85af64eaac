#include "client/TransportProtocolClient.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/ssh/ByteArrayMessage.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/Service.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "client/ClientStateListener.h"
#include "client/HostKeyVerification.h"
#include "client/SshClientContext.h"
#include "client/components/SshKeyExchangeClient.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace client {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;
using common::ssh::SshException;

namespace {

// The SSH_MSG_SERVICE_REQUEST, which logs once it is written.
class ServiceRequestMessage : public brenlow::ssh::ByteArrayMessage {
public:
    ServiceRequestMessage() : ByteArrayMessage(payload()) {}
    void messageSent(std::uint64_t) override {
        Log::debug("Sent SSH_MSG_SERVICE_REQUEST {}", TransportProtocolClient::USERAUTH_SERVICE);
    }
    std::string getMessageName() const override { return "SSH_MSG_SERVICE_REQUEST"; }

private:
    static std::vector<std::uint8_t> payload() {
        common::util::ByteArrayWriter writer;
        writer.write(5);
        writer.writeString(TransportProtocolClient::USERAUTH_SERVICE);
        return writer.toByteArray();
    }
};

constexpr std::int32_t HOST_KEY_FAILURE_REASON = SshException::PROTOCOL_VIOLATION;
constexpr std::string_view NOT_VERIFIED = "The host key could not be verified.";

// A context made on the stack (tests) has no owner to share; it then outlives the transport by
// construction.
std::shared_ptr<SshClientContext> keepAlive(SshClientContext& context) {
    try {
        return context.shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        return nullptr;
    }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

TransportProtocolClient::TransportProtocolClient(SshClientContext& context,
                                                 std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture,
                                                 const platform::Clock& clock)
    : TransportProtocol(context, std::move(connectFuture), clock),
      clientContext_(context),
      keepContext_(keepAlive(context)) {}

std::string TransportProtocolClient::knownHostName(const std::string& host, std::int32_t port) {
    if (port == 22) return host;
    auto disable = platform::SystemProperties::get(DISABLE_PORT_VALIDATE_PROPERTY);
    if (disable && equalsIgnoreCase(*disable, "true")) return host;
    return "[" + host + "]:" + std::to_string(port);
}

std::string TransportProtocolClient::selectNegotiatedComponent(std::string_view remoteList,
                                                               std::string_view localList) {
    // RFC 4253: the client's own order decides, so its list goes first.
    return TransportProtocol::selectNegotiatedComponent(localList, remoteList);
}

void TransportProtocolClient::initializeKeyExchange(brenlow::ssh::SshKeyExchange& keyExchange, bool firstPacketFollows,
                                                    bool useFirstPacket) {
    if (!dynamic_cast<client::components::SshKeyExchangeClient*>(&keyExchange))
        throw platform::IllegalStateException("The negotiated key exchange is not a client key exchange");
    const std::string local = getLocalIdentification();
    const std::string remote = getRemoteIdentification();
    keyExchange.init(*this, std::string(common::util::Utils::trim(local)),
                     std::string(common::util::Utils::trim(remote)), getLocalKexInit(), getRemoteKexInit(), nullptr,
                     nullptr, firstPacketFollows, useFirstPacket);
}

void TransportProtocolClient::completeKeyExchange(brenlow::ssh::SshKeyExchange& keyExchange) {
    {
        // Both directions may finish switching at once and call here twice for one exchange.
        std::lock_guard lock(serviceMutex_);
        if (lastCompleted_ == &keyExchange) return;
        lastCompleted_ = &keyExchange;
    }
    try {
        verifyHostKey(keyExchange);
        const bool first = !isFirstKexComplete();
        TransportProtocol::completeKeyExchange(keyExchange);
        clientContext_.keysExchanged(first);
    } catch (const SshException&) {
        failConnect(std::current_exception());
    } catch (const platform::IOException&) {
        failConnect(std::current_exception());
    }
}

void TransportProtocolClient::verifyHostKey(brenlow::ssh::SshKeyExchange& keyExchange) {
    auto* exchange = dynamic_cast<client::components::SshKeyExchangeClient*>(&keyExchange);
    if (!exchange) throw SshException("The key exchange is not a client key exchange", SshException::INTERNAL_ERROR);

    const auto blob = exchange->getHostKey();
    std::shared_ptr<common::ssh::components::SshPublicKey> hostKey =
        common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    setHostKey(hostKey);

    auto fire = [&](std::int32_t code, bool success) {
        Event event(shared_from_this(), code, success);
        if (auto connection = getSshConnection())
            event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION,
                               std::static_pointer_cast<common::ssh::Connection>(connection));
        event.addAttribute(EventCodes::ATTRIBUTE_HOST_KEY, std::string(blob.begin(), blob.end()));
        event.addAttribute(EventCodes::ATTRIBUTE_HOST_PUBLIC_KEY, hostKey);
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
    };

    try {
        // The signature must also be of the negotiated host-key algorithm and of the key's type.
        exchange->verifyHostKeySignature();
    } catch (const SshException& invalid) {
        Log::debug("Host key signature check failed: {}", invalid.what());
        fire(EventCodes::EVENT_HOSTKEY_REJECTED, false);
        disconnect(HOST_KEY_NOT_VERIFIABLE, "Invalid host key signature");
        throw SshException("The host key signature is invalid", HOST_KEY_FAILURE_REASON, std::current_exception());
    }

    auto future = getConnectFuture();
    const std::string name = future
                                 ? knownHostName(future->getHost(), future->getPort())
                                 : knownHostName(getRemoteAddress().address.getHostAddress(), getRemoteAddress().port);
    auto verification = clientContext_.getHostKeyVerification();
    bool accepted = false;
    std::exception_ptr cause;
    try {
        accepted = verification && verification->acceptHostKey(name, *hostKey);
    } catch (const platform::IOException&) {
        cause = std::current_exception();
    }
    if (!accepted) {
        const std::string fingerprint = common::ssh::components::SshKeyFingerprint::getFingerprint(*hostKey);
        Log::warn("The {} host key {} offered by {} was refused", hostKey->getAlgorithm(), fingerprint, name);
        disconnect(HOST_KEY_NOT_VERIFIABLE, std::string(NOT_VERIFIED));
        std::string message =
            std::string(NOT_VERIFIED) + " " + name + " offered the " + hostKey->getAlgorithm() + " key " + fingerprint +
            (cause ? ", and the known hosts could not be read." : ", which is not a key trusted for it.");
        if (!cause && verification)
            if (std::optional<std::string> advice = verification->refusalAdvice(name)) message += " " + *advice;
        throw SshException(message, HOST_KEY_FAILURE_REASON, cause);
    }
    fire(EventCodes::EVENT_HOSTKEY_ACCEPTED, true);
}

void TransportProtocolClient::failConnect(std::exception_ptr failure) {
    Log::error("Could not verify host key", failure);
    if (auto future = getConnectFuture()) {
        future->setFailure(failure);
        future->done(false);
    }
    // Every failure here ends the connection: one the server could still use (a key we could not
    // even decode) must not stay open half-trusted.
    disconnect(HOST_KEY_NOT_VERIFIABLE, std::string(NOT_VERIFIED));
}

void TransportProtocolClient::startService(std::shared_ptr<brenlow::ssh::Service> service) {
    {
        std::lock_guard lock(serviceMutex_);
        pendingService_ = std::move(service);
    }
    postMessage(std::make_shared<ServiceRequestMessage>());
}

bool TransportProtocolClient::processTransportMessage(std::int32_t messageId, std::span<const std::uint8_t>) {
    if (messageId != 6) return false;
    std::shared_ptr<brenlow::ssh::Service> service;
    {
        std::lock_guard lock(serviceMutex_);
        service = std::move(pendingService_);
        pendingService_.reset();
    }
    if (service) {
        setActiveService(service);
        service->start();
    }
    return true;
}

void TransportProtocolClient::onConnected() {
    if (!getSshConnection()) {
        setConnection(clientContext_.getConnectionManager().registerTransport(
            std::static_pointer_cast<brenlow::ssh::SshTransport>(shared_from_this()), clientContext_));
    }
    notifyListeners([](ClientStateListener& listener, const std::shared_ptr<brenlow::ssh::Connection>& connection) {
        listener.connected(connection);
    });
}

void TransportProtocolClient::disconnected() {
    notifyListeners([](ClientStateListener& listener, const std::shared_ptr<brenlow::ssh::Connection>& connection) {
        listener.disconnected(connection);
    });
}

void TransportProtocolClient::onDisconnected() {
    clientContext_.getConnectionManager().unregisterTransport(*this);
    std::lock_guard lock(serviceMutex_);
    pendingService_.reset();
}

void TransportProtocolClient::notifyListeners(
    std::function<void(ClientStateListener&, const std::shared_ptr<brenlow::ssh::Connection>&)> call) {
    auto listeners = clientContext_.getStateListeners();
    if (listeners.empty()) return;
    auto connection = getSshConnection();
    if (!connection) return;
    addTask(eventsQueue(), std::make_shared<common::ssh::LambdaTask>(connection, [listeners, connection, call] {
                for (const auto& listener : listeners)
                    call(*listener, connection);
            }));
}

}  // namespace client
