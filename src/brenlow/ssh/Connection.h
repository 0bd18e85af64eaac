#pragma once
// The application's handle on one SSH connection: its transport's futures, addresses and
// identification, its properties and event listeners, its task queues, the connection protocol
// once authentication has succeeded, and the disconnect operation.
//
// Made only by ConnectionManager::registerTransport and held by the manager while it is
// registered and by the tasks queued for it; the transport holds it weakly. The connection holds
// its transport and refers to its context, which outlives it. Every operation may be called
// from any thread. Lock: the connection's lock guards the listener list, the user name and the
// connection protocol; no listener runs under it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ConnectionManager.h"
#include "common/ssh/Connection.h"
#include "platform/Resolver.h"

namespace common::events {
class EventListener;
}
namespace common::ssh {
class AbstractRequestFuture;
}
namespace common::ssh::components {
class SshPublicKey;
}

namespace brenlow::ssh {

class AuthenticatedFuture;
class ChannelNG;
class ConnectionProtocol;
class GlobalRequest;
class SshContext;
class SshTransport;

class Connection : public common::ssh::Connection {
public:
    // How long disconnect() waits for the transport to finish closing.
    static constexpr std::int64_t DISCONNECT_WAIT_MILLIS = 60000;

    // Copies the transport's two socket addresses, which it must know by now (its
    // IllegalStateException passes otherwise), and installs the AuthenticationOutcomeListener as
    // the first listener. `context` must outlive the connection.
    Connection(SshContext& context, std::shared_ptr<SshTransport> transport);
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The context's manager.
    ConnectionManager& getConnectionManager() override;
    // Queues the task on the transport's ordered queue of that id.
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override;
    // Does nothing once the connection is closed. Otherwise asks the transport to disconnect with
    // reason 11 (by application) and the description, then waits for the transport's disconnect
    // future for at most the disconnect wait, and returns whether or not it completed.
    void disconnect(std::string_view description) override;
    // Delivers the event to a copy of the listener list, in order, outside the connection's
    // lock. A veto (an EventException whose isVeto() is true) is kept and delivery goes on; the
    // last veto is raised once every listener has run. Other failures are logged at WARN.
    void fireEvent(const common::events::Event& event) override;

    // Submits the task to the context's executor, outside the connection's ordered queues.
    void executeTask(std::shared_ptr<common::ssh::ConnectionAwareTask> task);

    void addEventListener(std::shared_ptr<common::events::EventListener> listener);
    void removeEventListener(const std::shared_ptr<common::events::EventListener>& listener);

    // Marks the connection closed and drops its listeners; disconnect() then does nothing.
    // Called by the manager when the transport is unregistered.
    void close();
    bool isClosed() const noexcept { return closed_.load(); }

    // The transport's UUID text, the key the manager files the connection under.
    std::string getUUID() const;
    std::string getSessionId() const { return getUUID(); }
    std::string toString() const { return getUUID(); }

    SshContext& getContext() const noexcept { return context_; }
    SshTransport& getTransport() const noexcept { return *transport_; }
    // Null until the manager's registerConnection attached it.
    std::shared_ptr<ConnectionProtocol> getConnectionProtocol() const;
    // Hands the channel to the connection protocol to open; the outcome arrives on the channel's
    // open future. platform::IllegalStateException "Not connected." before there is one.
    void openChannel(const std::shared_ptr<ChannelNG>& channel);
    // Sends a global request through the connection protocol. With wantReply, waits for the reply
    // for at most timeoutMillis and leaves the outcome on the request; without, nothing is
    // awaited. platform::IllegalStateException "Not connected." before there is a protocol.
    void sendGlobalRequest(const std::shared_ptr<GlobalRequest>& request, bool wantReply,
                           std::int64_t timeoutMillis = 30000);

    // The user the connection authenticates (or authenticated) as; none before it is known.
    std::optional<std::string> getUsername() const;
    void setUsername(std::optional<std::string> username);

    // Milliseconds since the epoch when the connection was made.
    std::int64_t getStartTime() const noexcept { return startTime_; }
    std::locale getLocale() const;

    // The peer's host text: the host name its address was made with, else the numeric address.
    std::string getRemoteIPAddress() const;
    int getRemotePort() const noexcept { return remoteAddress_.port; }
    // The numeric text of the local address.
    std::string getLocalAddress() const;
    int getLocalPort() const noexcept { return localAddress_.port; }
    const platform::InetSocketAddress& getRemoteSocketAddress() const noexcept { return remoteAddress_; }
    const platform::InetSocketAddress& getLocalSocketAddress() const noexcept { return localAddress_; }

    // The peer's identification line as the transport has received it so far, trimmed.
    std::string getRemoteIdentification() const;
    // On the client the server's key it accepted, on the server its own host key; null before.
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() const;

    std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() const;
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() const;
    // The transport's record of why it ended (see SshTransport::getDisconnectReason).
    std::exception_ptr getDisconnectReason() const;
    // The transport has finished closing.
    bool isDisconnected() const;
    // The transport is negotiating, exchanging keys or connected, and no disconnect has begun.
    bool isConnected() const;

    // For tests: the bound of disconnect()'s wait.
    void setDisconnectWait(std::chrono::milliseconds wait) noexcept { disconnectWaitMillis_.store(wait.count()); }

private:
    friend class ConnectionManager;
    void setConnectionProtocol(std::shared_ptr<ConnectionProtocol> connectionProtocol);

    SshContext& context_;
    const std::shared_ptr<SshTransport> transport_;
    const std::int64_t startTime_;
    const platform::InetSocketAddress remoteAddress_;
    const platform::InetSocketAddress localAddress_;
    std::atomic<bool> closed_{false};
    std::atomic<std::int64_t> disconnectWaitMillis_{DISCONNECT_WAIT_MILLIS};

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<common::events::EventListener>> listeners_;  // guarded by mutex_
    std::optional<std::string> username_;                                    // guarded by mutex_
    std::shared_ptr<ConnectionProtocol> connectionProtocol_;                 // guarded by mutex_
};

}  // namespace brenlow::ssh
