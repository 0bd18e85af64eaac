#pragma once
// One thread that owns one readiness selector and serves the non-blocking channels registered
// with it: it waits for readiness, applies the registrations and operations other threads
// queue on it, hands every ready key to its thread kind, and services the idle-state registry
// of its connections once per idle period. It never reads or writes a connected socket.
//
// Threads: register, addSelectorOperation, setInterestNow, wakeup, getThreadLoad, flagShutdown, shutdown and
// closeAllChannels may be called on any thread; everything else runs on the selector thread.
// Locks, in this order: the pool's lock, then this thread's own lock (register, getThreadLoad,
// applying a registration, the decision of a temporary thread to end), then the registration
// queue's lock. The operation queue's lock and the shutdown lock are taken alone. No lock is
// held while a handler, an operation or the thread kind runs.
//
// Lifetime: made and started by its pool, which keeps it until the pool has shut down and the
// thread has been joined. Handlers hold it through std::shared_ptr.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brenlow/nio/EpollBugWorkaround.h"
#include "brenlow/nio/SelectorHandler.h"
#include "common/ssh/IdleStateManager.h"
#include "platform/Clock.h"
#include "platform/Selector.h"
#include "platform/Thread.h"

namespace brenlow::nio {

class SelectorProvider;
class SelectorThreadImpl;
class SelectorThreadPool;

class SelectorThread : public std::enable_shared_from_this<SelectorThread> {
public:
    // How long a select waits when nothing wakes it; bounds how late idle servicing and the end
    // of a temporary thread come.
    static constexpr std::int64_t SELECT_TIMEOUT_MILLIS = 1000;
    // How long shutdown() waits for the thread to end.
    static constexpr std::int64_t SHUTDOWN_WAIT_MILLIS = 30000;

    // One request to register a channel, applied on the selector thread.
    struct Registration {
        std::shared_ptr<platform::SelectableChannel> channel;
        std::int32_t interestOps;
        std::shared_ptr<SelectorHandler> handler;
    };

    // Opens the first selector; does not start the thread (the pool does). `pool` may be null
    // (a thread serving on its own) and must otherwise outlive the thread's run; `clock` must
    // outlive the object. Throws platform::IOException when the selector cannot be opened.
    SelectorThread(SelectorThreadPool* pool, std::shared_ptr<SelectorThreadImpl> kind, bool permanent,
                   std::int32_t maximumChannels, std::int32_t id, std::int32_t idlePeriod, std::int32_t idleEvents,
                   std::shared_ptr<SelectorProvider> selectorProvider,
                   const platform::Clock& clock = platform::systemClock());
    // Ends and joins a thread still running (never from the thread itself).
    ~SelectorThread();
    SelectorThread(const SelectorThread&) = delete;
    SelectorThread& operator=(const SelectorThread&) = delete;

    // Starts the thread. Once only.
    void start();

    // Queues the channel's registration for the interest set with the handler attached, and
    // wakes the selector. False, with nothing queued, once the thread has stopped taking
    // registrations (a temporary thread that decided to end, or a thread that is ending); the
    // caller then chooses another thread. (Named so because `register` is a C++ keyword.)
    bool registerChannel(std::shared_ptr<platform::SelectableChannel> channel, std::int32_t interestOps,
                         std::shared_ptr<SelectorHandler> handler);
    // Queues an operation to run on the selector thread and wakes the selector. An operation
    // queued after the thread has ended is dropped unrun.
    void addSelectorOperation(std::function<void()> operation);
    void wakeup() noexcept;
    // Sets a key's interest from any thread, where a queued operation would cost a wake-up and a
    // pass of the loop: epoll takes the change at once, also during a select. False when the key
    // is no longer valid, the change failed, or a re-open of the selector may have moved the key
    // meanwhile; the caller then goes through addSelectorOperation, which runs after the re-open.
    bool setInterestNow(platform::SelectionKey& key, int ops);

    // Registered keys plus registrations still queued.
    std::int32_t getThreadLoad();
    // Whether registerChannel would queue a registration now.
    bool isAcceptingRegistrations();
    // Ends the loop after the current pass.
    void flagShutdown() noexcept;
    // Asks the thread to end and waits up to SHUTDOWN_WAIT_MILLIS for it, then joins it when it
    // has ended. Returns at once for a thread that has already ended or never started. From the
    // thread itself it only flags the end.
    void shutdown();
    // Closes every channel registered with the selector or still waiting in the registration
    // queue (a socket connection's protocol engine is told its socket closed) and cancels the
    // keys. Any thread; failures are only logged.
    void closeAllChannels();

    const std::string& getName() const noexcept { return name_; }
    std::int32_t getId() const noexcept { return id_; }
    bool isPermanent() const noexcept { return permanent_; }
    std::int32_t getMaximumChannels() const noexcept { return maximumChannels_; }
    SelectorThreadImpl& getKind() noexcept { return *kind_; }
    // The idle-state registry of the connections served here.
    common::ssh::IdleStateManager& getIdleStates() noexcept { return idleStates_; }
    // True on the selector thread itself.
    bool isSelectorThread() const noexcept;
    bool isRunning() const noexcept { return running_.load(); }
    // True once the end sequence has finished.
    bool hasEnded();
    // The current selector; replaced when it is re-opened.
    std::shared_ptr<platform::Selector> getSelector() const;
    // How often the selector has been re-opened (the epoll workaround); for diagnostics.
    std::int64_t getSelectorReopenCount() const noexcept { return reopenCount_.load(); }

private:
    void run();
    // False when the select failed on a closed selector, which ends the loop.
    bool runPass(EpollBugWorkaround& workaround);
    void performPendingOperations();
    void performPendingRegistrations();
    void openSelector();
    void endIfIdle();
    void endSequence();
    // The end sequence's closing of channels: like closeAllChannels, except that a listening
    // channel its running pool serves on other threads only loses this thread's key.
    void closeChannelsAtEnd();
    // Closes the channel of a registration that no thread will apply.
    void discardRegistration(const Registration& registration);
    static void closeChannelAndEngine(const std::shared_ptr<platform::SelectableChannel>& channel,
                                      const std::shared_ptr<SelectorHandler>& handler);
    std::string kindName() const;

    SelectorThreadPool* const pool_;
    const std::shared_ptr<SelectorThreadImpl> kind_;
    const bool permanent_;
    const std::int32_t maximumChannels_;
    const std::int32_t id_;
    const std::shared_ptr<SelectorProvider> selectorProvider_;
    const platform::Clock& clock_;
    const std::string name_;
    common::ssh::IdleStateManager idleStates_;

    mutable std::mutex selectorMutex_;              // guards the pointer only
    std::shared_ptr<platform::Selector> selector_;  // replaced only on the selector thread

    std::mutex mutex_;       // the thread's own lock
    bool accepting_ = true;  // guarded by mutex_

    std::mutex registrationsMutex_;
    std::deque<Registration> registrations_;  // guarded by registrationsMutex_

    std::mutex operationsMutex_;
    std::deque<std::function<void()>> operations_;  // guarded by operationsMutex_
    std::atomic<bool> operationsPending_{false};
    bool operationsClosed_ = false;  // guarded by operationsMutex_; set by the end sequence

    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> selectorThreadId_{};
    std::atomic<std::int64_t> reopenCount_{0};
    // Odd while openSelector moves the keys: an interest set from another thread then may land
    // on a key already copied (setInterestNow).
    std::atomic<std::uint64_t> reopenSequence_{0};

    std::mutex shutdownMutex_;
    std::condition_variable shutdownCondition_;
    bool started_ = false;  // guarded by shutdownMutex_
    bool ended_ = false;    // guarded by shutdownMutex_

    platform::Thread thread_;
};

}  // namespace brenlow::nio
