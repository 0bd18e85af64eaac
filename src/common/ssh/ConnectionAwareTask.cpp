#include "common/ssh/ConnectionAwareTask.h"

#include <mutex>
#include <utility>

#include "common/logger/Log.h"
#include "common/ssh/Connection.h"
#include "common/ssh/ConnectionManager.h"
#include "platform/Errors.h"

namespace common::ssh {
namespace {

// Clears the thread's current connection however run() ends.
class CurrentConnectionScope {
public:
    explicit CurrentConnectionScope(ConnectionManager& manager) : manager_(manager) {}
    ~CurrentConnectionScope() { manager_.clearConnection(); }
    CurrentConnectionScope(const CurrentConnectionScope&) = delete;
    CurrentConnectionScope& operator=(const CurrentConnectionScope&) = delete;

private:
    ConnectionManager& manager_;
};

}  // namespace

ConnectionAwareTask::ConnectionAwareTask(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
    if (!connection_) throw platform::IllegalArgumentException("A connection task needs a connection");
}

std::exception_ptr ConnectionAwareTask::getLastError() const {
    std::lock_guard lock(futureMutex());
    return lastError_;
}

void ConnectionAwareTask::setLastError(std::exception_ptr error) {
    std::lock_guard lock(futureMutex());
    lastError_ = std::move(error);
}

void ConnectionAwareTask::run() {
    ConnectionManager& manager = connection_->getConnectionManager();
    CurrentConnectionScope scope(manager);
    manager.setupConnection(connection_);
    try {
        doTask();
        done(getLastError() == nullptr);
    } catch (...) {
        auto failure = std::current_exception();
        setLastError(failure);
        common::logger::Log::error("Connection task failed with an error", failure);
        done(false);
    }
}

}  // namespace common::ssh
