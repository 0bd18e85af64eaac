#include "common/ssh/ExecutorOperationSupport.h"

#include <deque>
#include <utility>
#include <vector>

#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "platform/Errors.h"
#include "platform/Executor.h"

namespace common::ssh {
namespace {

using common::logger::Log;

struct QueueIds {
    int in;
    int out;
    int events;
    int callbacks;
};

const QueueIds& queueIds() {
    // Registered together and in this order, so the four ids follow one another.
    static const QueueIds ids = [] {
        QueueIds q{};
        q.in = ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.in");
        q.out = ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.out");
        q.events = ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.events");
        q.callbacks = ExecutorOperationQueues::generateUniqueQueue("ExecutorOperationSupport.callbacks");
        return q;
    }();
    return ids;
}

// The queue whose worker this thread is submitting, under that queue's lock. A job the executor
// refuses is destroyed right there, and what waits in the queue is then the caller's to decide.
thread_local const void* submittingWorkerOf = nullptr;

std::shared_ptr<platform::ExecutorService> executorOf(ProtocolContext& context) {
    auto executor = context.getExecutorService();
    if (!executor) throw platform::IllegalStateException("The protocol context has no executor service");
    return executor;
}

}  // namespace

// One queue: its pending tasks and at most one worker draining them. The worker job holds the
// queue, so a queue lives as long as its support or its last run, whichever is longer.
class ExecutorOperationSupport::OperationTask : public std::enable_shared_from_this<OperationTask> {
    // The worker job's hold on its queue. The job's copies share it, so its destructor runs when
    // the executor lets go of the job: after the run, or without one when the executor drops the
    // job. A dropped worker is replaced by the next task added, unless its executor has stopped
    // for good: then what waited for it is abandoned.
    class WorkerHold {
    public:
        WorkerHold(std::shared_ptr<OperationTask> queue, const std::shared_ptr<platform::ExecutorService>& executor)
            : queue_(std::move(queue)), executor_(executor) {}
        WorkerHold(const WorkerHold&) = delete;
        WorkerHold& operator=(const WorkerHold&) = delete;
        ~WorkerHold() {
            if (started_ || submittingWorkerOf == queue_.get()) return;
            const std::shared_ptr<platform::ExecutorService> executor = executor_.lock();
            if (!executor || executor->isShutdown()) queue_->abandonPending();
        }
        void runQueue() {
            started_ = true;
            queue_->run();
        }

    private:
        std::shared_ptr<OperationTask> queue_;
        std::weak_ptr<platform::ExecutorService> executor_;
        bool started_ = false;
    };

public:
    explicit OperationTask(std::string name) : name_(std::move(name)) {}

    void addTask(std::shared_ptr<ConnectionAwareTask> task, ProtocolContext& context) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        // The running worker, or the thread running work in place, takes it. A worker whose run is
        // over while running is still set was dropped by a stopping executor before it started;
        // left alone the queue would never move.
        if (running_ && (inPlace_ || !(handle_ && handle_->isDone()))) return;
        startWorkerLocked(context);
    }

    bool runNowIfIdle(const std::function<void()>& work, ProtocolContext& context) {
        {
            std::lock_guard lock(mutex_);
            if (running_ || !tasks_.empty()) return false;
            running_ = true;
            inPlace_ = true;
        }
        try {
            work();
        } catch (...) {
            finishInPlace(context);
            throw;
        }
        finishInPlace(context);
        return true;
    }

    // Submits the support's one clean-up job, unless an earlier call did.
    void cleanupOperations(std::atomic<bool>& cleanedUp, ProtocolContext& context);

    bool isRunning() {
        std::lock_guard lock(mutex_);
        return running_;
    }

    // running_ is cleared only with the list empty and after the worker let go of its last task.
    bool isIdle() {
        std::lock_guard lock(mutex_);
        return !running_ && tasks_.empty();
    }

    std::shared_ptr<platform::JobHandle> currentRun() {
        std::lock_guard lock(mutex_);
        return handle_;
    }

    const std::string& name() const noexcept { return name_; }

private:
    void startWorkerLocked(ProtocolContext& context) {
        running_ = true;
        Log::trace("{}: Starting new subsystem task", name_);
        // Submitted under the lock so the stored handle is always that of the current run.
        struct Submitting {
            explicit Submitting(const void* queue) { submittingWorkerOf = queue; }
            ~Submitting() { submittingWorkerOf = nullptr; }
        } submitting(this);
        try {
            const std::shared_ptr<platform::ExecutorService> executor = executorOf(context);
            handle_ = executor->submit(
                [hold = std::make_shared<WorkerHold>(shared_from_this(), executor)] { hold->runQueue(); });
        } catch (...) {
            // Left as it was, the queue would count as running with no worker and never start
            // one again; take the task back so the caller alone decides what becomes of it.
            running_ = false;
            handle_.reset();
            tasks_.pop_back();
            throw;
        }
    }

    // What was queued behind work run in place goes to a worker, never to the caller's thread.
    void finishInPlace(ProtocolContext& context) noexcept {
        std::deque<std::shared_ptr<ConnectionAwareTask>> dropped;
        {
            std::lock_guard lock(mutex_);
            inPlace_ = false;
            running_ = false;
            if (tasks_.empty()) return;
            try {
                startWorkerLocked(context);
                return;
            } catch (...) {
                // The executor is stopping: the last task was taken back, and the rest can never
                // run. They hold the connection that holds this queue, so they go now.
                Log::debug("{}: No worker for the tasks queued behind work run in place", name_);
                dropped.swap(tasks_);
            }
        }
    }

    // A stopped executor dropped the worker before it started: the tasks waiting for it can never
    // run, and each holds the connection that holds this queue, so keeping them would keep the
    // whole connection alive. They are let go, outside the lock (their release may end the
    // connection and with it the support that lists this queue).
    void abandonPending() noexcept {
        std::deque<std::shared_ptr<ConnectionAwareTask>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (inPlace_) return;
            dropped.swap(tasks_);
            running_ = false;
            handle_.reset();
        }
        if (!dropped.empty())
            Log::debug("{}: {} tasks dropped with a worker the stopping executor never started", name_, dropped.size());
    }

    void run() {
        Log::trace("{}: Operation task is starting", name_);
        bool more = true;
        while (more) {
            executeAllTasks();
            Log::trace("{}: No more tasks, will wait for a few more seconds before completing task", name_);
            // Cleared only here, under the lock and with the list empty, so a task added after
            // the drain either is seen now or finds the queue idle and starts a new worker.
            std::lock_guard lock(mutex_);
            running_ = !tasks_.empty();
            more = running_;
        }
        Log::trace("{}: Operation task has ended", name_);
    }

    void executeAllTasks() {
        while (true) {
            std::shared_ptr<ConnectionAwareTask> task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            if (!task) {
                Log::warn("{}: Unexpected null task in operation queue", name_);
                continue;
            }
            try {
                task->run();
            } catch (...) {
                std::size_t remaining;
                {
                    std::lock_guard lock(mutex_);
                    remaining = tasks_.size();
                }
                Log::error("{}: Caught exception in operation remainingTasks={}", std::current_exception(), name_,
                           remaining);
            }
        }
    }

    const std::string name_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<ConnectionAwareTask>> tasks_;  // guarded by mutex_
    bool running_ = false;                                    // guarded by mutex_
    bool inPlace_ = false;                                    // guarded by mutex_
    std::shared_ptr<platform::JobHandle> handle_;             // guarded by mutex_
};

// Waits for one queue's current worker to end, so the support's clean-up is in the log.
class ExecutorOperationSupport::OperationCleanupTask {
public:
    explicit OperationCleanupTask(std::shared_ptr<OperationTask> operation) : operation_(std::move(operation)) {}

    void run() {
        auto handle = operation_->currentRun();
        if (!handle) return;
        const std::string& name = operation_->name();
        Log::trace("{}: Cleaning up operations", name);
        Log::trace("{}: Waiting for operations to complete", name);
        try {
            handle->waitDone();
        } catch (...) {
            return;  // interrupted (the executor is stopping): nothing more to report
        }
        Log::trace("{}: All operations have completed", name);
    }

private:
    std::shared_ptr<OperationTask> operation_;
};

void ExecutorOperationSupport::OperationTask::cleanupOperations(std::atomic<bool>& cleanedUp,
                                                                ProtocolContext& context) {
    std::lock_guard lock(mutex_);
    if (cleanedUp.exchange(true)) return;
    Log::trace("{}: Submitting clean up operation to executor service", name_);
    auto executor = executorOf(context);
    if (executor->isShutdown()) return;
    try {
        executor->submit([cleanup = std::make_shared<OperationCleanupTask>(shared_from_this())] { cleanup->run(); });
    } catch (const platform::RejectedExecutionException&) {
        // Shut down since the test above: there is nothing left to wait for.
        Log::debug("{}: Executor service refused the clean up operation", name_);
    }
}

int ExecutorOperationSupport::incomingQueue() {
    return queueIds().in;
}
int ExecutorOperationSupport::outgoingQueue() {
    return queueIds().out;
}
int ExecutorOperationSupport::eventsQueue() {
    return queueIds().events;
}
int ExecutorOperationSupport::callbacksQueue() {
    return queueIds().callbacks;
}

ExecutorOperationSupport::ExecutorOperationSupport(std::string name) : name_(std::move(name)) {
    queueIds();  // the queue names are registered when the class is first used
}

ExecutorOperationSupport::~ExecutorOperationSupport() = default;

std::shared_ptr<ExecutorOperationSupport::OperationTask> ExecutorOperationSupport::queueFor(int queueId) {
    std::lock_guard lock(queuesMutex_);
    auto& queue = queues_[queueId];
    if (!queue) queue = std::make_shared<OperationTask>(name_);
    return queue;
}

void ExecutorOperationSupport::addTask(int queueId, std::shared_ptr<ConnectionAwareTask> task) {
    // Counted before the task can be seen, so a count read after an idle queue includes it.
    ++addedTasks_;
    queueFor(queueId)->addTask(std::move(task), getContext());
}

std::vector<int> ExecutorOperationSupport::queuesInUse() {
    std::lock_guard lock(queuesMutex_);
    std::vector<int> ids;
    ids.reserve(queues_.size());
    for (const auto& [id, queue] : queues_)
        ids.push_back(id);
    return ids;
}

bool ExecutorOperationSupport::isIdle() {
    std::vector<std::shared_ptr<OperationTask>> queues;
    {
        std::lock_guard lock(queuesMutex_);
        for (const auto& [id, queue] : queues_)
            queues.push_back(queue);
    }
    for (const auto& queue : queues)
        if (!queue->isIdle()) return false;
    return true;
}

bool ExecutorOperationSupport::runNowIfIdle(int queueId, const std::function<void()>& work) {
    return queueFor(queueId)->runNowIfIdle(work, getContext());
}

void ExecutorOperationSupport::addOutgoingTask(std::shared_ptr<ConnectionAwareTask> task) {
    addTask(outgoingQueue(), std::move(task));
}

void ExecutorOperationSupport::cleanupOperations(std::shared_ptr<ConnectionAwareTask> finalTask) {
    std::vector<std::shared_ptr<OperationTask>> queues;
    {
        std::lock_guard lock(queuesMutex_);
        for (const auto& [id, queue] : queues_)
            queues.push_back(queue);
    }
    for (const auto& queue : queues) {
        if (queue->isRunning()) queue->cleanupOperations(cleanedUp_, getContext());
    }
    addTask(eventsQueue(), std::move(finalTask));
}

}  // namespace common::ssh
