#pragma once
// Posts the outcome reports of allowed executions to Covrel from one background thread,
// "cov-outcome-reporter", in the order queued. A report is tried up to three times, 1000 ms and
// 2000 ms apart; after the third failure it is logged at WARN and dropped. The queue holds at
// most `capacity` reports: a report that finds it full is dropped, counted and logged at WARN,
// so a hung service cannot make the backlog grow without bound.
//
// Threads: submit from any thread; it never waits. The thread starts with the first report and
// is stopped and joined by the destructor, or by the process's shutdown hooks when they run
// first, either of which drops what is still queued (a report being sent is finished first,
// within the service's own time-out): the process's own teardown must not find it still sending.
// One lock guards the queue and the counters; nothing is called while it is held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcpcov/covrel/CovrelRecords.h"
#include "platform/Shutdown.h"
#include "platform/Thread.h"

namespace mcpcov::covrel {

class OutcomeReporter {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 1000;
    static constexpr const char* THREAD_NAME = "cov-outcome-reporter";

    // Sends one report; a throw is a failed try.
    using Send = std::function<void(const std::string& executionId, const ExecutionOutcome& outcome)>;
    using Warn = std::function<void(const std::string& message)>;

    // `retryDelays` are the waits before the second and third tries; `warn` defaults to the log.
    explicit OutcomeReporter(Send send, std::size_t capacity = DEFAULT_CAPACITY, Warn warn = {},
                             std::vector<std::chrono::milliseconds> retryDelays = {std::chrono::milliseconds(1000),
                                                                                   std::chrono::milliseconds(2000)});
    ~OutcomeReporter();
    OutcomeReporter(const OutcomeReporter&) = delete;
    OutcomeReporter& operator=(const OutcomeReporter&) = delete;

    // False when the report was dropped because the queue is full (or the reporter is stopping).
    bool submit(std::string executionId, ExecutionOutcome outcome);
    std::uint64_t dropped() const;
    // Waits until nothing is queued or being sent; false when the wait ran out.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;

private:
    struct Report {
        std::string executionId;
        ExecutionOutcome outcome;
    };
    void run();
    void deliver(const Report& report);
    // Stops taking reports, drops the queued ones and joins the thread; idempotent.
    void stop() noexcept;

    Send send_;
    std::size_t capacity_;
    Warn warn_;
    std::vector<std::chrono::milliseconds> retryDelays_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Report> queue_;
    bool sending_ = false;
    bool stopping_ = false;
    std::uint64_t dropped_ = 0;
    std::unique_ptr<platform::Thread> thread_;
    std::optional<platform::ShutdownHookId> shutdownHook_;  // guarded by mutex_
    std::mutex joinMutex_;
};

}  // namespace mcpcov::covrel
