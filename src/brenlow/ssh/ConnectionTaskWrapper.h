#pragma once
// Puts plain work for one connection on one of its ordered queues; the base makes the connection
// current, records a failure and completes the task's future.
#include <functional>
#include <memory>
#include <utility>

#include "common/ssh/ConnectionAwareTask.h"

namespace brenlow::ssh {

class ConnectionTaskWrapper : public common::ssh::ConnectionAwareTask {
public:
    ConnectionTaskWrapper(std::shared_ptr<common::ssh::Connection> connection, std::function<void()> runnable)
        : common::ssh::ConnectionAwareTask(std::move(connection)), runnable_(std::move(runnable)) {}

protected:
    void doTask() override {
        if (runnable_) runnable_();
    }

private:
    std::function<void()> runnable_;
};

}  // namespace brenlow::ssh
