#pragma once
// A connection for tests of code that queues tasks, disconnects or fires events: tasks run on
// a real task-queue support over the process-wide executor; disconnects and events are recorded.
#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ssh/Connection.h"
#include "common/ssh/ConnectionManager.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/ProtocolContext.h"
#include "platform/Errors.h"

namespace test_support {

class FakeConnection : public common::ssh::Connection {
public:
    // The protocol context must outlive the connection; a default one is made when none is given.
    explicit FakeConnection(common::ssh::ProtocolContext* context = nullptr)
        : manager_("test-connections"),
          ownContext_(context ? nullptr : std::make_unique<common::ssh::ProtocolContext>()),
          support_(context ? *context : *ownContext_) {}

    common::ssh::ConnectionManager& getConnectionManager() override { return manager_; }
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        {
            std::lock_guard lock(mutex_);
            if (rejections_ > 0 && rejectedQueue_ == queueId) {
                --rejections_;
                throw platform::RejectedExecutionException("The test refuses tasks on this queue");
            }
        }
        support_.addTask(queueId, std::move(task));
    }
    // The next `count` tasks for `queueId` are refused, as an executor that has shut down does.
    void rejectTasks(int queueId, int count) {
        std::lock_guard lock(mutex_);
        rejectedQueue_ = queueId;
        rejections_ = count;
    }
    void disconnect(std::string_view description) override {
        std::lock_guard lock(mutex_);
        disconnects_.emplace_back(description);
        changed_.notify_all();
    }
    void fireEvent(const common::events::Event& event) override {
        std::function<void(const common::events::Event&)> listener;
        {
            std::lock_guard lock(mutex_);
            ++eventsFired_;
            listener = eventListener_;
        }
        if (listener) listener(event);
    }

    bool hasEventListeners() const override {
        std::lock_guard lock(mutex_);
        return reportsListeners_;
    }
    // What hasEventListeners() answers; true unless a test says otherwise, as a connection that
    // cannot tell answers.
    void reportListeners(bool listening) {
        std::lock_guard lock(mutex_);
        reportsListeners_ = listening;
    }

    // Called for every fired event, on the firing thread.
    void onEvent(std::function<void(const common::events::Event&)> listener) {
        std::lock_guard lock(mutex_);
        eventListener_ = std::move(listener);
    }
    std::vector<std::string> disconnects() const {
        std::lock_guard lock(mutex_);
        return disconnects_;
    }
    // Waits until something asked the connection to go; false when nothing did within `timeout`.
    bool awaitDisconnect(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return !disconnects_.empty(); });
    }
    int eventsFired() const {
        std::lock_guard lock(mutex_);
        return eventsFired_;
    }
    common::ssh::ProtocolContext& context() { return support_.getContext(); }

private:
    class Support : public common::ssh::ExecutorOperationSupport {
    public:
        explicit Support(common::ssh::ProtocolContext& context)
            : ExecutorOperationSupport("test-connection"), context_(context) {}
        common::ssh::ProtocolContext& getContext() override { return context_; }

    private:
        common::ssh::ProtocolContext& context_;
    };

    common::ssh::ConnectionManager manager_;
    std::unique_ptr<common::ssh::ProtocolContext> ownContext_;
    Support support_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> disconnects_;
    int eventsFired_ = 0;
    bool reportsListeners_ = true;
    std::function<void(const common::events::Event&)> eventListener_;
    int rejectedQueue_ = -1;  // guarded by mutex_
    int rejections_ = 0;      // guarded by mutex_
};

}  // namespace test_support
