/*
 * Delivers outcome reports in the background so that a tool call does not wait for the network.
 * submit puts a report in a bounded queue and starts the single worker on first use; run takes
 * reports in order, and deliver sends each with retries. mutex_ guards the queue, the flags and
 * the drop count, but is not held while sending; changed_ signals new work, idleness and shutdown.
 * stop discards what is queued and joins the worker.
 */
#include "mcpcov/covrel/OutcomeReporter.h"

#include "common/logger/Log.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace mcpcov::covrel {
namespace {

std::string safeMessage(const std::exception& e) {
    const std::string message = e.what();
    return common::util::Utils::isBlank(message) ? platform::typeName(e) : message;
}

}  // namespace

OutcomeReporter::OutcomeReporter(Send send, std::size_t capacity, Warn warn,
                                 std::vector<std::chrono::milliseconds> retryDelays)
    : send_(std::move(send)), capacity_(capacity), warn_(std::move(warn)), retryDelays_(std::move(retryDelays)) {
    if (!send_) throw platform::NullPointerException("send");
    if (!warn_) warn_ = [](const std::string& message) { common::logger::Log::warn("{}", message); };
}

OutcomeReporter::~OutcomeReporter() {
    std::optional<platform::ShutdownHookId> hook;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but removed after it is released: the hook runs stop, which
        // needs mutex_, so waiting for it here would block both.
        hook.swap(shutdownHook_);
    }
    // Waits for the hook when it is running on another thread, so it never outlives this object.
    if (hook) platform::removeShutdownHook(*hook);
    stop();
}

void OutcomeReporter::stop() noexcept {
    std::size_t abandoned = 0;
    {
        std::lock_guard lock(mutex_);
        // Set together with clearing the queue, so no report can slip in between. A repeated stop
        // finds the queue empty and gives no second warning.
        stopping_ = true;
        abandoned = queue_.size();
        dropped_ += abandoned;
        queue_.clear();
    }
    changed_.notify_all();
    {
        // The shutdown hook and another caller may both be here; this lock lets one join while the
        // other then finds the thread no longer joinable. mutex_ must be free meanwhile, since the
        // worker needs it to finish. A send in progress is waited for.
        std::lock_guard join(joinMutex_);
        if (thread_ && thread_->joinable()) thread_->join();
    }
    if (abandoned > 0) {
        try {
            warn_("Dropped " + std::to_string(abandoned) + " Covrel outcome reports still queued at shutdown");
        } catch (const std::exception&) {
            // Called from a destructor and a shutdown hook, neither of which may throw; the count was kept.
        }
    }
}

bool OutcomeReporter::submit(std::string executionId, ExecutionOutcome outcome) {
    std::uint64_t droppedSoFar = 0;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        // The id is moved away only on this branch; the refusing branch leaves it intact for the
        // warning below.
        if (!stopping_ && queue_.size() < capacity_) {
            queue_.push_back(Report{std::move(executionId), std::move(outcome)});
            if (!thread_) {
                thread_ = std::make_unique<platform::Thread>(
                    THREAD_NAME, [this] { run(); }, true);
                thread_->start();
                started = true;
            }
            changed_.notify_all();
        } else {
            droppedSoFar = ++dropped_;
        }
    }
    if (started) {
        // A daemon thread still sending while the process tears down its libraries would use
        // them after they are gone. Outside the lock: once shutdown has begun the hook runs here.
        const platform::ShutdownHookId hook = platform::addShutdownHook("Covrel outcome reporter", [this] { stop(); });
        std::lock_guard lock(mutex_);
        shutdownHook_ = hook;
    }
    if (droppedSoFar == 0) return true;
    warn_("Dropped the outcome report for execution " + executionId + ": " + std::to_string(capacity_) +
          " reports are already queued (" + std::to_string(droppedSoFar) + " dropped so far)");
    return false;
}

std::uint64_t OutcomeReporter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

bool OutcomeReporter::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, because the report being sent has already left it. False means
    // the time ran out.
    return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

void OutcomeReporter::run() {
    for (;;) {
        Report report;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            report = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the removal, so waitUntilIdle cannot see an empty queue
            // while this report is still unsent.
            sending_ = true;
        }
        // Runs without the lock, so submit stays quick during a slow send; later reports wait
        // until this one's retries end.
        deliver(report);
        {
            std::lock_guard lock(mutex_);
            sending_ = false;
        }
        changed_.notify_all();
    }
}

void OutcomeReporter::deliver(const Report& report) {
    // Makes one attempt more than there are delays: two delays allow three sends, an empty list a
    // single one. The same report goes out each time, with its reportId unchanged.
    for (std::size_t attempt = 0;; ++attempt) {
        try {
            send_(report.executionId, report.outcome);
            return;
        } catch (const std::exception& e) {
            if (attempt >= retryDelays_.size()) {
                warn_("Failed to report outcome for execution " + report.executionId + ": " + safeMessage(e));
                return;
            }
        }
        std::unique_lock lock(mutex_);
        // Shutdown ends a wait at once, and the report with it, unlogged.
        if (changed_.wait_for(lock, retryDelays_[attempt], [this] { return stopping_; })) return;
    }
}

}  // namespace mcpcov::covrel
