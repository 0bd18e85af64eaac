#pragma once
// The transport as key exchanges, authentication, the connection protocol and the Connection
// handle see it. TransportProtocol implements it; tests implement it with fakes.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Resolver.h"

namespace common::ssh {
class AbstractRequestFuture;
class ConnectionAwareTask;
}  // namespace common::ssh
namespace common::ssh::components {
class SshPublicKey;
}

namespace brenlow::ssh {

class AuthenticatedFuture;
class Connection;
class SshContext;
class SshMessage;

class SshTransport {
public:
    // Transport states.
    static constexpr std::int32_t NEGOTIATING_PROTOCOL = 1;
    static constexpr std::int32_t PERFORMING_KEYEXCHANGE = 2;
    static constexpr std::int32_t CONNECTED = 3;
    static constexpr std::int32_t DISCONNECTED = 4;

    // Disconnect reasons the transport and its users send.
    static constexpr std::int32_t PROTOCOL_ERROR = 2;
    static constexpr std::int32_t KEY_EXCHANGE_FAILED = 3;
    static constexpr std::int32_t MAC_ERROR = 5;
    static constexpr std::int32_t SERVICE_NOT_AVAILABLE = 7;
    static constexpr std::int32_t HOST_KEY_NOT_VERIFIABLE = 9;
    static constexpr std::int32_t BY_APPLICATION = 11;
    static constexpr std::int32_t TOO_MANY_CONNECTIONS = 12;
    static constexpr std::int32_t AUTH_CANCELLED_BY_USER = 13;
    static constexpr std::int32_t NO_MORE_AUTH_METHODS_AVAILABLE = 14;
    static constexpr std::int32_t ILLEGAL_USER_NAME = 15;

    virtual ~SshTransport() = default;

    virtual SshContext& getContext() = 0;
    // The application's handle; null until the transport has been admitted and registered, and
    // again once the connection has been unregistered and released. (Named apart from the
    // socket engine's getConnection, which answers the foundation's view of the same object.)
    virtual std::shared_ptr<Connection> getSshConnection() = 0;
    // The random (version 4) UUID text that keys the transport in its connection manager.
    virtual std::string getUUID() const = 0;
    // The peer's identification line as received so far, trimmed (no CR LF).
    virtual std::string getRemoteIdentification() = 0;
    // Our identification line, trimmed.
    virtual std::string getLocalIdentification() = 0;
    // The socket's two ends; throw platform::IllegalStateException before the socket connected.
    virtual platform::InetSocketAddress getRemoteAddress() = 0;
    virtual platform::InetSocketAddress getLocalAddress() = 0;
    virtual bool isServerMode() = 0;
    virtual std::int32_t getState() const = 0;
    // True once a disconnect has been asked for or close processing began.
    virtual bool isDisconnectStarted() const = 0;
    // The exchange hash of the first key exchange; empty before it.
    virtual std::vector<std::uint8_t> getSessionIdentifier() = 0;
    // On the client the server key accepted, on the server its own host key; null before.
    virtual std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() = 0;

    // Posts a message for normal traffic; restarts the idle clock unless it is the keep-alive
    // or a disconnect. Any thread.
    virtual void postMessage(std::shared_ptr<SshMessage> message) = 0;
    // Posts without touching the idle clock; key exchanges set the flag for every message.
    virtual void postMessage(std::shared_ptr<SshMessage> message, bool keyExchangeMessage) = 0;
    // Posts like postMessage(message) but leaves the write to the next flush, so a sender can
    // queue several packets and then write them itself once it holds no lock: the caller must
    // call flush after, also when it fails in between.
    virtual void postMessageUnflushed(std::shared_ptr<SshMessage> message) { postMessage(std::move(message)); }
    // Writes what is queued: in place, on the calling thread, when the socket's queue is idle,
    // else by the socket's queue. Call with no lock held. Any thread but a selector thread.
    virtual void flush() {}
    // Posts SSH_MSG_NEWKEYS as a key-exchange message.
    virtual void sendNewKeys() = 0;
    // Queues SSH_MSG_DISCONNECT; the socket closes once it is written. Any thread.
    virtual void disconnect(std::int32_t reason, std::optional<std::string> description) = 0;
    // Closes the socket at once, without a disconnect message.
    virtual void kill() = 0;
    // The same, with `reason` kept as why the transport ended where the transport keeps a record.
    virtual void kill(const std::string& reason) { kill(); }
    // Moves compression that waits for authentication into use, both directions.
    virtual void enablePostAuthCompression() = 0;

    virtual std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() = 0;
    // Completed with success when close processing runs.
    virtual std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() = 0;
    // Why the transport ended or is ending (a platform::IOException whose message names the
    // cause), or null while it runs. Transports that keep no record answer null.
    virtual std::exception_ptr getDisconnectReason() const { return nullptr; }
    // Queues the task on the transport's ordered queue `queueId`.
    virtual void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) = 0;
};

}  // namespace brenlow::ssh
