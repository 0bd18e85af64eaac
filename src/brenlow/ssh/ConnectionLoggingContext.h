#pragma once
// The per-connection log files of one ConnectionManager. When a connection is registered, and
// again at the events EVENT_NEGOTIATED_PROTOCOL and EVENT_USERAUTH_STARTED until a log has been
// started, the settings under "tolvane.log.connection" of the logging properties decide whether
// the connection gets a file of its own. While a connection is a thread's current connection,
// the lines its level takes go to that file and nowhere else; the rest go to the default log.
//
// Settings: each is "tolvane.log.connection.<manager name><suffix>", else
// "tolvane.log.connection<suffix>", else a default; the switch "tolvane.log.connection.<name>"
// is read per manager only. A setting that cannot be used (a level that is not one of the six
// names in capitals, a count or size that is not a number, a bad time-stamp pattern) or a file
// that cannot be opened leaves the connection without a log and is logged at WARN.
//
// File names: the peer's identification and the user name are sanitised before they go into
// the name (no path separators, no "..", no control characters, at most MAX_VALUE_LENGTH bytes),
// so a peer cannot place a file outside the directory the template names. Files are created
// readable and writable by their owner alone.
//
// Threads: open, close (connection) and processEvent run on the threads that register,
// unregister and fire events; the logging operations on any thread with a current connection.
// Lock: the map lock guards only connectionLogs_ (shared for the log calls); files are opened
// and closed outside it, and each file log serialises its own writes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/events/EventListener.h"
#include "common/logger/LoggerContext.h"
#include "common/ssh/ConnectionLoggingContext.h"
#include "platform/Clock.h"

namespace common::logger {
class FileLoggingContext;
}

namespace brenlow::ssh {

class Connection;
class ConnectionManager;

class ConnectionLoggingContext : public common::ssh::ConnectionLoggingContext, public common::events::EventListener {
public:
    static constexpr std::size_t MAX_VALUE_LENGTH = 64;

    // `manager` owns the context and gives the name in the setting keys; `defaultLevel` is the
    // level of connection logs when ".level" is not set. `clock` gives the time stamps of file
    // names and drives the files' idle close; it must outlive the context.
    ConnectionLoggingContext(ConnectionManager& manager, common::logger::Level defaultLevel,
                             const platform::Clock& clock = platform::systemClock());
    ~ConnectionLoggingContext() override;

    // Adds this context to the connection's listeners, then starts the connection's log when
    // the settings ask for it. Failures of the start pass to the caller.
    void open(const std::shared_ptr<Connection>& connection);
    // Removes and closes the connection's log; nothing for a connection without one.
    void close(const common::ssh::Connection& connection);
    using common::ssh::ConnectionLoggingContext::close;

    // Starts a log at EVENT_NEGOTIATED_PROTOCOL and EVENT_USERAUTH_STARTED when the connection
    // has none and the settings now match; a failure to start is logged at WARN.
    void processEvent(const common::events::Event& event) override;

    bool isLogging(common::logger::Level level) override;
    void log(common::logger::Level level, std::string_view message, std::exception_ptr exception,
             std::span<const std::string> args) override;
    void raw(common::logger::Level level, std::string_view text) override;
    void newline() override;

    // Whether the switch is on and every filter matches the connection now.
    bool isLoggingConnection(const Connection& connection) const;
    // Starts the connection's log at the ".level" setting; throws IllegalArgumentException
    // when that names no level.
    void startLogging(const std::shared_ptr<Connection>& connection);
    // Starts the connection's log at `level` unless it has one or has been closed. Throws when a
    // setting cannot be used or the file cannot be opened; nothing is registered then.
    void startLogging(const std::shared_ptr<Connection>& connection, common::logger::Level level);
    bool hasLog(const common::ssh::Connection& connection) const;
    // The file of the connection's log; empty when it has none.
    std::string getLogFile(const common::ssh::Connection& connection) const;

    // The setting of that suffix: the manager's key, else the shared key, else the default.
    std::string getProperty(std::string_view suffix, std::string_view defaultValue) const;
    // "tolvane.log.connection.<manager name><suffix>".
    std::string getPropertyKey(std::string_view suffix) const;

    bool isLoggingRemoteAddress(const Connection& connection) const;
    bool isLoggingRemotePort(const Connection& connection) const;
    bool isLoggingLocalAddress(const Connection& connection) const;
    bool isLoggingLocalPort(const Connection& connection) const;
    bool isLoggingIdentifier(const Connection& connection) const;
    bool isLoggingUser(const Connection& connection) const;
    // True when the setting is empty, its list has no items, or one item equals the value.
    bool lookup(std::string_view suffix, std::string_view value) const;

    // A list setting's items: split at commas, not trimmed, empty items at the end dropped.
    static std::vector<std::string> splitList(std::string_view value);
    // The text a peer-supplied value may put into a file name.
    static std::string sanitiseFileNameValue(std::string_view value);

protected:
    common::logger::LoggerContext* fileOutputFor(common::ssh::Connection& connection) override;

private:
    struct Entry {
        std::weak_ptr<common::ssh::Connection> owner;
        std::shared_ptr<common::logger::FileLoggingContext> log;
    };

    // The log of the calling thread's current connection, or null.
    std::shared_ptr<common::logger::FileLoggingContext> currentLog() const;
    std::shared_ptr<common::logger::FileLoggingContext> logFor(const common::ssh::Connection& connection) const;
    std::string buildFileName(const Connection& connection, std::string_view pattern, std::string_view format) const;

    ConnectionManager& manager_;
    const common::logger::Level defaultLevel_;
    const platform::Clock& clock_;
    // The listener handle added to connections; it does not own this context, which lives as
    // long as its manager and so longer than the manager's connections.
    std::shared_ptr<common::events::EventListener> listenerHandle_;

    mutable std::shared_mutex mutex_;
    std::map<const common::ssh::Connection*, Entry> connectionLogs_;  // guarded by mutex_
    // Lets threads skip the map lock while no connection has a log.
    std::atomic<std::size_t> logCount_{0};
};

}  // namespace brenlow::ssh
