#pragma once
// The registry of the live connections of one role ("client" or "server"), keyed by their
// transport's UUID text, with the per-connection log files of those connections. The manager
// makes the Connection when a transport connects, attaches the connection protocol when
// authentication has succeeded and drops the connection when the transport closes.
//
// Managers are process-wide: one per name, made once and kept for the life of the process (the
// name stays taken even if a manager is destroyed). Every operation may be called from any
// thread. Lock order: the manager's lock before a connection's lock; listeners and future
// completions never run under the manager's lock.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/logger/LoggerContext.h"
#include "common/ssh/ConnectionManager.h"
#include "platform/Clock.h"

namespace brenlow::ssh {

class Connection;
class ConnectionLoggingContext;
class ConnectionProtocol;
class SshContext;
class SshTransport;

class ConnectionManager : public common::ssh::ConnectionManager {
public:
    // The connection log level comes from the logging setting "tolvane.log.connection.level"
    // (default "NONE"). A value that is not one of the six level names, in capitals, is logged
    // at WARN and taken as NONE, so a typo there turns connection logs off rather than failing.
    explicit ConnectionManager(std::string name);
    // Throws platform::IllegalArgumentException "There is already a connection manager
    // registered named %s" when the name is taken. `clock` gives the time stamps of log file
    // names and drives the logs' idle close; it must outlive the manager.
    ConnectionManager(std::string name, common::logger::Level level,
                      const platform::Clock& clock = platform::systemClock());
    ~ConnectionManager();

    // Makes, registers and returns the connection of a newly connected transport; its log is
    // opened when the settings ask for one. A log that cannot be started is reported at WARN
    // and the connection goes on without one. Throws what the Connection constructor throws
    // (the transport's addresses unknown), leaving nothing registered.
    std::shared_ptr<Connection> registerTransport(std::shared_ptr<SshTransport> transport, SshContext& context);
    // Attaches the connection protocol to the transport's connection, then completes its
    // authenticated future with success (after the manager's lock is released). Throws
    // platform::IllegalArgumentException "Cannot set connection instance on non-existent
    // transport!" when the transport has no registered connection; nothing changes then.
    void registerConnection(SshTransport& transport, std::shared_ptr<ConnectionProtocol> connectionProtocol);
    // Removes the transport's connection, closes it and its log. An unknown transport changes
    // nothing.
    void unregisterTransport(SshTransport& transport);

    // The registered connection of that transport UUID text, or null.
    std::shared_ptr<Connection> getConnectionById(std::string_view uuid) const;
    std::int32_t getNumberOfConnections() const;
    // Waits at most `millis` for the last connection to be unregistered; true when none is left.
    // Throws platform::InterruptedException when the calling thread is interrupted.
    bool awaitNoConnections(std::int64_t millis) const;

    // The calling thread's current connection, when it is one of ours (every connection of this
    // library is); null otherwise.
    static std::shared_ptr<Connection> getCurrentConnection();

    ConnectionLoggingContext& getConnectionLoggingContext() const noexcept { return *loggingContext_; }

private:
    // Reads the connection log level setting, mending a malformed value to NONE.
    static common::logger::Level connectionLogLevel(const std::string& name);
    // Claims the name in the process-wide registry or throws.
    static void claimName(const std::string& name, ConnectionManager* manager);

    ConnectionLoggingContext* loggingContext_;  // owned by the base

    mutable std::mutex mutex_;
    mutable std::condition_variable connectionsLeft_;  // notified as the last connection goes
    std::map<std::string, std::shared_ptr<Connection>, std::less<>> activeConnections_;  // guarded by mutex_
};

}  // namespace brenlow::ssh
