#pragma once
// One dialled destination of a callback client: a task on the client's worker thread that
// connects, plays the SSH server on the connection while it lasts and, when it ends, waits and
// connects again, until it is stopped or the client closes.
//
// Logging: the first failed attempt and the loss of a link that was up are told once at WARN;
// while the link stays down, the attempts' own lines go to DEBUG and one line at most every
// statusInterval says how many have failed; a link up again is told at INFO. These state lines go
// to the client's status log.
//
// Threads: run() and everything it calls (context building, the listeners, the waits) run on
// the client's worker. stop() and disconnect() may be called from any thread; the stop flag is
// atomic and the current attempt's state sits behind the session's mutex, never held while
// calling out.
//
// Lifetime: made by CallbackClient::start with std::make_shared. The client must outlive run();
// its close() ends the loop and joins the worker before the client goes.
#include <atomic>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "callback/client/CallbackConfiguration.h"
#include "common/logger/LoggerContext.h"

namespace brenlow::nio {
class ConnectRequestFuture;
}
namespace brenlow::ssh {
class Connection;
}
namespace common::ssh {
class AbstractRequestFuture;
}
namespace server {
class TransportProtocolServer;
}

namespace callback::client {

class CallbackClient;
class CallbackServerContext;

class CallbackSession : public std::enable_shared_from_this<CallbackSession> {
public:
    // The connection property that leads from a connection back to its session.
    static constexpr std::string_view CALLBACK_CLIENT_PROPERTY = "callbackClient";
    // The global request that tells the peer the node's memo once it has authenticated.
    static const std::string& MEMO_REQUEST();

    // Dials the configuration's serverHost and serverPort.
    CallbackSession(CallbackClient& client, CallbackConfiguration configuration);
    CallbackSession(const CallbackSession&) = delete;
    CallbackSession& operator=(const CallbackSession&) = delete;

    // The session loop; returns once the session is stopped, does not reconnect, or the client's
    // engine no longer runs.
    void run();
    // Sets the stop flag and disconnects (below). Returns the current transport's disconnect
    // future, or null when no connect request has been made yet.
    std::shared_ptr<common::ssh::AbstractRequestFuture> stop();
    // Once the current connect request has completed successfully: asks the transport to
    // disconnect with reason 11 and "The user disconnected.", without waiting. Otherwise nothing.
    void disconnect();

    const std::string& getHost() const noexcept { return host_; }
    std::int32_t getPort() const noexcept { return port_; }
    const CallbackConfiguration& getConfiguration() const noexcept { return configuration_; }
    bool isStopped() const noexcept { return stopped_.load(); }
    // The connection of the current (or last) attempt, or null before there was one.
    std::shared_ptr<brenlow::ssh::Connection> getConnection() const;

private:
    // One connection attempt; returns when its connection has ended or the attempt gave up.
    void connect();
    void awaitConnection(const std::shared_ptr<CallbackServerContext>& context);
    void updateMemo(const std::shared_ptr<brenlow::ssh::Connection>& connection);
    // Leaves the connected set and drops the connection's way back to this session.
    void closingSteps(const std::shared_ptr<brenlow::ssh::Connection>& connection);
    // Ends a link the attempt gives up on, so no second link to the peer can exist when the next
    // attempt dials; closes the socket at once when the transport is already being shut.
    void abandon(const std::shared_ptr<server::TransportProtocolServer>& transport, std::string_view description);
    // Sleeps the pause between attempts; an interruption ends the pause early and is ignored.
    void pause();
    // Counts a failed attempt towards the outage and tells of it as the class comment says.
    void attemptFailed(const std::string& reason, const std::exception_ptr& failure);
    // A line of the link's state, to the client's status log or else the library log.
    void tell(common::logger::Level level, std::string_view message, const std::exception_ptr& failure,
              std::initializer_list<std::string> args) const;
    // The level of an attempt's own lines: DEBUG inside an outage already told of, else INFO.
    common::logger::Level attemptLevel() const noexcept;

    CallbackClient& client_;
    const std::string host_;
    const std::int32_t port_;
    const CallbackConfiguration configuration_;
    std::atomic<bool> stopped_{false};

    mutable std::mutex mutex_;
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture_;  // guarded by mutex_
    std::shared_ptr<server::TransportProtocolServer> transport_;         // guarded by mutex_
    std::shared_ptr<brenlow::ssh::Connection> connection_;               // guarded by mutex_

    // What the loop has told of the link being down; the worker's alone. An outage begins with
    // the first failed attempt or the loss of a link that was up, and ends when a link is up.
    struct Outage {
        bool active = false;
        std::int64_t attempts = 0;    // attempts made in the outage
        std::int64_t unreported = 0;  // failed attempts since the last line about them
        std::int64_t reportedAt = 0;  // monotonic milliseconds of that line
    };
    Outage outage_;
    bool quiet_ = false;                         // the current attempt's own lines go to DEBUG
    bool wasUp_ = false;                         // the current attempt's link came up
    std::optional<std::string> attemptFailure_;  // why the current attempt gave up, if it did
};

}  // namespace callback::client
