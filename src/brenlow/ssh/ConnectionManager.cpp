#include "brenlow/ssh/ConnectionManager.h"

#include <exception>
#include <utility>

#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionLoggingContext.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace brenlow::ssh {

using common::logger::Level;
using common::logger::Log;

namespace {

std::mutex& instancesMutex() {
    static std::mutex mutex;
    return mutex;
}

// Every manager ever made, by name. A name stays taken for the life of the process; the entry
// is only emptied when its manager goes (in tests), so nothing points at a dead manager.
std::map<std::string, ConnectionManager*, std::less<>>& instances() {
    static auto* const registry = new std::map<std::string, ConnectionManager*, std::less<>>();
    return *registry;
}

}  // namespace

ConnectionManager::ConnectionManager(std::string name) : ConnectionManager(name, connectionLogLevel(name)) {}

ConnectionManager::ConnectionManager(std::string name, Level level, const platform::Clock& clock)
    : common::ssh::ConnectionManager(std::move(name), std::make_unique<ConnectionLoggingContext>(*this, level, clock)),
      loggingContext_(static_cast<ConnectionLoggingContext*>(getLoggingContext())) {
    claimName(getName(), this);
}

ConnectionManager::~ConnectionManager() {
    std::lock_guard lock(instancesMutex());
    auto it = instances().find(getName());
    if (it != instances().end() && it->second == this) it->second = nullptr;
}

void ConnectionManager::claimName(const std::string& name, ConnectionManager* manager) {
    // Test and insertion under one lock, so two threads cannot both take a name.
    std::lock_guard lock(instancesMutex());
    if (instances().find(name) != instances().end())
        throw platform::IllegalArgumentException("There is already a connection manager registered named " + name);
    instances().emplace(name, manager);
}

Level ConnectionManager::connectionLogLevel(const std::string& name) {
    const std::string value = Log::getDefaultContext().getProperty("tolvane.log.connection.level", "NONE");
    if (auto level = common::logger::parseLevel(value)) return *level;
    // A typo in the logging settings must not take every connection of the role down with it.
    Log::warn(
        "Logging setting tolvane.log.connection.level is not a level name; the {} connection manager keeps no "
        "connection logs",
        name);
    return Level::NONE;
}

std::shared_ptr<Connection> ConnectionManager::registerTransport(std::shared_ptr<SshTransport> transport,
                                                                 SshContext& context) {
    if (!transport) throw platform::NullPointerException("transport");
    auto connection = std::make_shared<Connection>(transport->getContext(), transport);
    // The outcome listener comes first, the context's listener second, the log's third.
    if (auto listener = context.getConnectionListener()) connection->addEventListener(std::move(listener));
    const std::string uuid = transport->getUUID();

    std::exception_ptr logFailure;
    {
        std::lock_guard lock(mutex_);
        activeConnections_.insert_or_assign(uuid, connection);
        if (Log::isDebugEnabled()) {
            const std::size_t count = activeConnections_.size();
            Log::debug("There {} now {} active connections on {} connection manager", count < 2 ? "is" : "are", count,
                       getName());
        }
        // Opened under the manager's lock so that it cannot pass unregisterTransport's close of
        // the same connection and leave a file open for a connection that is gone.
        try {
            loggingContext_->open(connection);
        } catch (...) {
            logFailure = std::current_exception();
        }
    }
    if (logFailure) {
        // The connection is sound without its own log; say why there is none and go on.
        Log::warn("Could not start the log of connection {}", logFailure, uuid);
    }
    return connection;
}

void ConnectionManager::registerConnection(SshTransport& transport,
                                           std::shared_ptr<ConnectionProtocol> connectionProtocol) {
    std::shared_ptr<AuthenticatedFuture> future;
    {
        std::lock_guard lock(mutex_);
        const std::string uuid = transport.getUUID();
        Log::debug("Connection {} is now authenticated", uuid);
        auto it = activeConnections_.find(uuid);
        if (it == activeConnections_.end())
            throw platform::IllegalArgumentException("Cannot set connection instance on non-existent transport!");
        it->second->setConnectionProtocol(std::move(connectionProtocol));
        Log::debug("Notifying future that authentication is complete");
        future = it->second->getAuthenticatedFuture();
    }
    // The future's listeners run on this thread, outside the manager's lock.
    if (future) future->done(true);
}

void ConnectionManager::unregisterTransport(SshTransport& transport) {
    std::shared_ptr<Connection> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = activeConnections_.find(transport.getUUID());
        if (it == activeConnections_.end()) return;
        removed = std::move(it->second);
        activeConnections_.erase(it);
        removed->close();
        loggingContext_->close(*removed);
        if (activeConnections_.empty()) connectionsLeft_.notify_all();
    }
    // `removed` may be the last reference; it goes outside the lock.
}

std::shared_ptr<Connection> ConnectionManager::getConnectionById(std::string_view uuid) const {
    std::lock_guard lock(mutex_);
    auto it = activeConnections_.find(uuid);
    return it == activeConnections_.end() ? nullptr : it->second;
}

std::int32_t ConnectionManager::getNumberOfConnections() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int32_t>(activeConnections_.size());
}

bool ConnectionManager::awaitNoConnections(std::int64_t millis) const {
    std::unique_lock lock(mutex_);
    return platform::Thread::waitFor(connectionsLeft_, lock, millis, [&] { return activeConnections_.empty(); });
}

std::shared_ptr<Connection> ConnectionManager::getCurrentConnection() {
    return std::dynamic_pointer_cast<Connection>(common::ssh::ConnectionManager::getCurrentConnection());
}

}  // namespace brenlow::ssh
