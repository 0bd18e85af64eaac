#pragma once
// Named task queues of one protocol object on its context's executor. The tasks of one queue
// run one at a time, in the order they were added, on executor threads; different queues run
// in parallel. A queue holds an executor thread only while it has pending tasks.
//
// Any thread may add tasks. A queue's worker keeps that queue alive on its own, so the support
// may be destroyed while tasks still run; the tasks' connections must outlive them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ProtocolContext.h"

namespace common::ssh {

class ExecutorOperationSupport {
public:
    // The process-wide ids of the four queues every support may use, registered in this order
    // as "ExecutorOperationSupport.in", ".out", ".events" and ".callbacks".
    static int incomingQueue();
    static int outgoingQueue();
    // Connection and authentication events.
    static int eventsQueue();
    // Channel callbacks: close completion, blocking sends, idle checks.
    static int callbacksQueue();

    // `name` appears in the queues' log lines.
    explicit ExecutorOperationSupport(std::string name);
    ExecutorOperationSupport(const ExecutorOperationSupport&) = delete;
    ExecutorOperationSupport& operator=(const ExecutorOperationSupport&) = delete;
    virtual ~ExecutorOperationSupport();

    // The context whose executor runs the queues.
    virtual ProtocolContext& getContext() = 0;

    // Queues `task` on queue `queueId`, starting a worker when none is running. When the
    // executor refuses the worker (platform::RejectedExecutionException, it has been shut
    // down) the task is taken back out and the refusal passes to the caller.
    void addTask(int queueId, std::shared_ptr<ConnectionAwareTask> task);
    void addOutgoingTask(std::shared_ptr<ConnectionAwareTask> task);
    // Runs `work` on the calling thread as queue `queueId`'s current task when the queue has
    // nothing pending and no worker; false, with nothing run, when it is busy (the caller then
    // queues the work). Tasks added while `work` runs wait for it and then go to a worker, so
    // order is kept and the caller never runs anyone else's task. Failures of `work` pass to the
    // caller. For work that never waits: it holds the caller's own queue meanwhile.
    bool runNowIfIdle(int queueId, const std::function<void()>& work);
    // Starts the one clean-up this support ever makes (a job that waits for the first running
    // queue's worker) and queues `finalTask` on the events queue. Tasks may still be queued after.
    void cleanupOperations(std::shared_ptr<ConnectionAwareTask> finalTask);

    const std::string& getName() const noexcept { return name_; }
    bool isCleanedUp() const noexcept { return cleanedUp_.load(); }

    // For an owner that has stopped adding work and must wait until none of it runs any more
    // before it destroys what the tasks refer to (their context, its manager): the ids of the
    // queues made so far (a queue is made by its first task), whether none of them has a task
    // pending or running (work run in place included), and how many tasks were ever added. A
    // reading of isIdle() between two equal readings of addedTasks() means nothing ran between.
    std::vector<int> queuesInUse();
    bool isIdle();
    std::uint64_t addedTasks() const noexcept { return addedTasks_.load(); }

private:
    class OperationTask;
    class OperationCleanupTask;

    std::shared_ptr<OperationTask> queueFor(int queueId);

    std::string name_;
    std::mutex queuesMutex_;
    std::map<int, std::shared_ptr<OperationTask>> queues_;  // guarded by queuesMutex_
    std::atomic<bool> cleanedUp_{false};
    std::atomic<std::uint64_t> addedTasks_{0};
};

}  // namespace common::ssh
