#pragma once
// The application's handle on one SSH connection, as the foundation sees it. The transport
// derives the real connection from it. Connections are shared by the tasks queued for them,
// so they are held in std::shared_ptr.
#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace common::events {
class Event;
}

namespace common::ssh {

class ConnectionManager;
class ConnectionAwareTask;

class Connection {
public:
    virtual ~Connection() = default;
    // The manager of the connection's context; it outlives the connection.
    virtual ConnectionManager& getConnectionManager() = 0;
    // Queues the task on the connection's transport protocol under the queue id.
    virtual void addTask(int queueId, std::shared_ptr<ConnectionAwareTask> task) = 0;
    // Unless already closed, sends a disconnect "by application" with the description and waits
    // a bounded time for the disconnect to complete.
    virtual void disconnect(std::string_view description) = 0;
    // Delivers the event to the connection's listeners on the calling thread.
    virtual void fireEvent(const common::events::Event& event) = 0;
    // Whether fireEvent would reach any listener of the connection's own, so that an event
    // nobody hears need not be built. A connection that cannot tell answers true.
    virtual bool hasEventListeners() const { return true; }

    // The value stored under the name, or an empty std::any. Any thread.
    std::any getProperty(std::string_view name) const {
        std::lock_guard lock(propertiesMutex_);
        auto it = properties_.find(name);
        return it == properties_.end() ? std::any() : it->second;
    }
    // Stores the value under the name, replacing an earlier one. Any thread.
    void setProperty(std::string_view name, std::any value) {
        std::lock_guard lock(propertiesMutex_);
        properties_.insert_or_assign(std::string(name), std::move(value));
    }
    // Drops the value stored under the name, if any. Any thread.
    void removeProperty(std::string_view name) {
        std::lock_guard lock(propertiesMutex_);
        if (auto it = properties_.find(name); it != properties_.end()) properties_.erase(it);
    }
    // Whether a value is stored under the name. Any thread.
    bool containsProperty(std::string_view name) const {
        std::lock_guard lock(propertiesMutex_);
        return properties_.find(name) != properties_.end();
    }

private:
    mutable std::mutex propertiesMutex_;
    std::map<std::string, std::any, std::less<>> properties_;
};

}  // namespace common::ssh
