#include "brenlow/nio/SelectorThread.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "brenlow/nio/ProtocolEngine.h"
#include "brenlow/nio/SelectionKeyAware.h"
#include "brenlow/nio/SelectorProvider.h"
#include "brenlow/nio/SelectorRegistrationListener.h"
#include "brenlow/nio/SelectorThreadImpl.h"
#include "brenlow/nio/SelectorThreadPool.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SocketHandler.h"
#include "common/logger/Log.h"
#include "platform/Properties.h"

namespace brenlow::nio {

using common::logger::Log;

namespace {

std::shared_ptr<SelectorHandler> handlerOf(const std::any& attachment) {
    if (const auto* handler = std::any_cast<std::shared_ptr<SelectorHandler>>(&attachment)) return *handler;
    return nullptr;
}

}  // namespace

SelectorThread::SelectorThread(SelectorThreadPool* pool, std::shared_ptr<SelectorThreadImpl> kind, bool permanent,
                               std::int32_t maximumChannels, std::int32_t id, std::int32_t idlePeriod,
                               std::int32_t idleEvents, std::shared_ptr<SelectorProvider> selectorProvider,
                               const platform::Clock& clock)
    : pool_(pool),
      kind_(std::move(kind)),
      permanent_(permanent),
      maximumChannels_(maximumChannels),
      id_(id),
      selectorProvider_(selectorProvider ? std::move(selectorProvider) : SelectorProvider::provider()),
      clock_(clock),
      name_(kind_->getName() + "-" + std::to_string(id)),
      idleStates_(idlePeriod, idleEvents, clock),
      thread_(
          name_, [this] { run(); }, true) {
    openSelector();
}

SelectorThread::~SelectorThread() {
    if (!isSelectorThread()) {
        flagShutdown();
        thread_.join();
    }
    if (auto selector = getSelector()) selector->close();
}

void SelectorThread::start() {
    std::lock_guard lock(shutdownMutex_);
    // Set before the thread runs, so that a shutdown asked for right after the start holds.
    running_ = true;
    started_ = true;
    thread_.start();
}

bool SelectorThread::registerChannel(std::shared_ptr<platform::SelectableChannel> channel, std::int32_t interestOps,
                                     std::shared_ptr<SelectorHandler> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) return false;
        Log::trace("Adding registration request to queue");
        std::lock_guard queueLock(registrationsMutex_);
        registrations_.push_back(Registration{std::move(channel), interestOps, std::move(handler)});
    }
    wakeup();
    return true;
}

void SelectorThread::addSelectorOperation(std::function<void()> operation) {
    {
        std::lock_guard lock(operationsMutex_);
        if (!operationsClosed_) {
            operations_.push_back(std::move(operation));
            operationsPending_ = true;
            wakeup();
            return;
        }
    }
    // Dropped outside the lock: what it holds (a connection, which holds this thread) may go.
    operation = nullptr;
}

bool SelectorThread::setInterestNow(platform::SelectionKey& key, int ops) {
    const std::uint64_t before = reopenSequence_.load();
    if (before % 2 != 0 || !key.isValid()) return false;
    try {
        key.interestOps(ops);
    } catch (...) {
        return false;  // the queued operation meets the same failure where it is handled
    }
    return reopenSequence_.load() == before && key.isValid();
}

void SelectorThread::wakeup() noexcept {
    if (auto selector = getSelector()) selector->wakeup();
}

std::int32_t SelectorThread::getThreadLoad() {
    std::lock_guard lock(mutex_);
    std::size_t queued;
    {
        std::lock_guard queueLock(registrationsMutex_);
        queued = registrations_.size();
    }
    return static_cast<std::int32_t>(getSelector()->keyCount() + queued);
}

bool SelectorThread::isAcceptingRegistrations() {
    std::lock_guard lock(mutex_);
    return accepting_;
}

void SelectorThread::flagShutdown() noexcept {
    running_ = false;
    if (!isSelectorThread()) wakeup();
}

bool SelectorThread::isSelectorThread() const noexcept {
    return selectorThreadId_.load() == std::this_thread::get_id();
}

bool SelectorThread::hasEnded() {
    std::lock_guard lock(shutdownMutex_);
    return ended_;
}

std::shared_ptr<platform::Selector> SelectorThread::getSelector() const {
    std::lock_guard lock(selectorMutex_);
    return selector_;
}

std::string SelectorThread::kindName() const {
    return kind_->getName();
}

void SelectorThread::shutdown() {
    if (isSelectorThread()) {
        flagShutdown();
        return;
    }
    bool ended;
    {
        std::unique_lock lock(shutdownMutex_);
        Log::trace("Waiting for {} to shutdown", name_);
        // Flagged under the lock, so the end sequence cannot signal before the wait begins.
        flagShutdown();
        if (started_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SHUTDOWN_WAIT_MILLIS);
            // In slices, so that an interruption of the waiting thread ends the wait early. A
            // thread that has already ended does not make the caller wait at all.
            while (!ended_ && std::chrono::steady_clock::now() < deadline) {
                shutdownCondition_.wait_until(
                    lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
                if (!ended_ && platform::Thread::interrupted()) break;
            }
        }
        Log::trace("{} has shutdown", name_);
        ended = ended_;
    }
    if (ended) thread_.join();
}

void SelectorThread::run() {
    selectorThreadId_ = std::this_thread::get_id();
    Log::trace("Starting {}{} thread id={}", permanent_ ? "permanent " : "temporary ", kindName(), id_);
    EpollBugWorkaround workaround(platform::SystemProperties::getBoolean("tolvane.workaroundEpollBug"),
                                  platform::SystemProperties::getBoolean("tolvane.simulateEpollBug"),
                                  clock_.monotonicMillis());
    while (running_) {
        try {
            if (!runPass(workaround)) break;
        } catch (...) {
            Log::error("Selector thread encountered an error", std::current_exception());
        }
    }
    endSequence();
}

bool SelectorThread::runPass(EpollBugWorkaround& workaround) {
    performPendingOperations();

    auto selector = getSelector();
    int ready = 0;
    try {
        const std::int64_t start = clock_.monotonicMillis();
        ready = selector->select(SELECT_TIMEOUT_MILLIS);
        if (workaround.afterSelect(ready, start, clock_.monotonicMillis())) {
            openSelector();
            return true;
        }
    } catch (...) {
        if (getSelector()->isOpen()) return true;  // a passing failure: the next pass selects again
        Log::debug("Failed to select", std::current_exception());
        return false;
    }

    if (idleStates_.isReady()) idleStates_.service();

    performPendingOperations();
    performPendingRegistrations();

    if (ready == 0) {
        if (!permanent_) endIfIdle();
        return true;
    }

    auto& selected = selector->selectedKeys();
    while (auto key = selected.take()) {
        if (key->isValid()) {
            Log::trace("Selected key");
            kind_->processSelectionKey(key, *this);
        } else {
            Log::trace("Selector is not valid");
        }
    }
    return true;
}

void SelectorThread::endIfIdle() {
    // Under the thread's own lock, which registerChannel takes too: a registration either lands
    // before this test (and keeps the thread alive) or is refused and goes to another thread.
    std::lock_guard lock(mutex_);
    if (getSelector()->keyCount() != 0) return;
    {
        std::lock_guard queueLock(registrationsMutex_);
        if (!registrations_.empty()) return;
    }
    accepting_ = false;
    flagShutdown();
}

void SelectorThread::performPendingOperations() {
    if (!operationsPending_.load()) return;
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(operationsMutex_);
        if (operations_.empty()) return;
        batch.swap(operations_);
        operationsPending_ = false;
    }
    for (auto& operation : batch) {
        try {
            operation();
        } catch (...) {
            Log::error("Consumed exception in pending operation", std::current_exception());
        }
    }
}

void SelectorThread::performPendingRegistrations() {
    while (true) {
        Registration registration;
        std::shared_ptr<platform::SelectionKey> key;
        {
            // Taken off the queue and registered under the thread's own lock, so that the load
            // the pool reads counts it exactly once throughout.
            std::lock_guard lock(mutex_);
            {
                std::lock_guard queueLock(registrationsMutex_);
                if (registrations_.empty()) return;
                registration = std::move(registrations_.front());
                registrations_.pop_front();
            }
            Log::trace("Registering channel with interested ops {}", registration.interestOps);
            if (!registration.channel->isOpen()) {
                Log::trace("Cannot register channel because it is closed!");
                continue;
            }
            try {
                Log::trace("Channel is open");
                key = getSelector()->registerChannel(registration.channel, registration.interestOps,
                                                     std::any(registration.handler));
                Log::trace("Channel is registered");
            } catch (const platform::IOException&) {
                Log::trace("Failed to register channel as it is closed");
                continue;
            }
        }
        // Told outside the locks: the listener may register further channels.
        try {
            if (auto listener = std::dynamic_pointer_cast<SelectorRegistrationListener>(registration.handler))
                listener->registrationCompleted(registration.channel, key, shared_from_this());
            Log::trace("Registration complete");
        } catch (const platform::IOException&) {
            Log::trace("Failed to register channel as it is closed");
        }
    }
}

void SelectorThread::openSelector() {
    if (!getSelector()) {
        std::shared_ptr<platform::Selector> first = selectorProvider_->openSelector();
        std::lock_guard lock(selectorMutex_);
        selector_ = std::move(first);
        return;
    }

    auto old = getSelector();
    ++reopenSequence_;
    struct Reopened {
        std::atomic<std::uint64_t>& sequence;
        ~Reopened() { ++sequence; }
    } reopened{reopenSequence_};
    Log::trace("Opening new selector and transferring {} keys", old->keyCount());
    std::shared_ptr<platform::Selector> fresh = selectorProvider_->openSelector();
    for (const auto& key : old->keys()) {
        if (key->isValid()) {
            const std::any attachment = key->attachment();
            const auto handler = handlerOf(attachment);
            int ops = key->interestOps();
            // A socket with no interest has a read-write task in flight that would re-arm the
            // old key; armed here instead, or the socket would never be served again.
            if (ops == 0 && std::dynamic_pointer_cast<SocketHandler>(handler))
                ops = platform::SelectionKey::OP_READ | platform::SelectionKey::OP_WRITE;
            auto fresher = fresh->registerChannel(key->channel(), ops, attachment);
            if (auto aware = std::dynamic_pointer_cast<SelectionKeyAware>(handler)) aware->setSelectionKey(fresher);
        }
        key->cancel();
    }
    // The old keys are cancelled already; a select without waiting lets the selector drop them.
    old->selectNow();
    old->close();
    {
        std::lock_guard lock(selectorMutex_);
        selector_ = std::move(fresh);
    }
    ++reopenCount_;
}

void SelectorThread::closeChannelAndEngine(const std::shared_ptr<platform::SelectableChannel>& channel,
                                           const std::shared_ptr<SelectorHandler>& handler) {
    if (auto connection = std::dynamic_pointer_cast<SocketConnection>(handler)) {
        try {
            // Through the connection, whose own flag makes sure the engine hears of the close
            // once, even when a read task meets the end of the stream at the same moment.
            connection->closeConnection(true);
        } catch (...) {
            // Closing goes on for the other channels whatever one engine's close does.
            Log::debug("Protocol engine failed while its socket was closed", std::current_exception());
        }
    }
    if (channel && channel->isOpen()) channel->close();
}

void SelectorThread::closeAllChannels() {
    Log::trace("{} closing all channels", name_);
    // Queued registrations are closed too, or they would be applied later and stay open. Under
    // the thread's own lock, held from dequeuing a registration until its key exists.
    std::deque<Registration> queued;
    std::vector<std::shared_ptr<platform::SelectionKey>> keys;
    {
        std::lock_guard lock(mutex_);
        {
            std::lock_guard queueLock(registrationsMutex_);
            queued.swap(registrations_);
        }
        if (auto selector = getSelector()) keys = selector->keys();
    }
    for (const auto& registration : queued)
        discardRegistration(registration);
    for (const auto& key : keys) {
        closeChannelAndEngine(key->channel(), handlerOf(key->attachment()));
        key->cancel();
    }
    // The next pass drops the cancelled keys; an idle temporary thread then ends without
    // waiting out a select.
    if (!isSelectorThread()) wakeup();
}

void SelectorThread::closeChannelsAtEnd() {
    if (!pool_ || pool_->isShuttingDown()) {
        closeAllChannels();
        return;
    }
    Log::trace("{} closing all channels", name_);
    for (const auto& key : getSelector()->keys()) {
        if (!pool_->isListeningChannel(*key->channel()))
            closeChannelAndEngine(key->channel(), handlerOf(key->attachment()));
        key->cancel();
    }
}

void SelectorThread::discardRegistration(const Registration& registration) {
    Log::trace("Closing channel of a registration that no thread will apply");
    closeChannelAndEngine(registration.channel, registration.handler);
}

void SelectorThread::endSequence() {
    std::deque<Registration> leftovers;
    try {
        Log::trace("Shutting down {}{} thread id={}", permanent_ ? "permanent " : "temporary ", kindName(), id_);
        {
            std::lock_guard lock(mutex_);
            accepting_ = false;
            std::lock_guard queueLock(registrationsMutex_);
            leftovers.swap(registrations_);
        }
        if (pool_) pool_->removeThread(*this);
        // Registrations that arrived after the last pass: a running pool gives them to another
        // thread, one that is shutting down has them closed.
        for (auto& registration : leftovers) {
            if (!pool_ || !pool_->reassign(registration)) discardRegistration(registration);
        }
        closeChannelsAtEnd();
        try {
            Log::trace("{} performing final select to cancel all keys", kindName());
            getSelector()->selectNow();
            Log::trace("{} completed final select", kindName());
        } catch (...) {
            Log::trace(kindName() + " exception occured in final select", std::current_exception());
        }
    } catch (...) {
        // Nothing above may keep the selector open or the waiters waiting.
        Log::error("Selector thread encountered an error", std::current_exception());
    }
    getSelector()->close();
    // Operations left unrun hold their connections, which hold this thread: dropped, or the
    // two would keep each other alive.
    std::deque<std::function<void()>> unrun;
    {
        std::lock_guard lock(operationsMutex_);
        operationsClosed_ = true;
        unrun.swap(operations_);
        operationsPending_ = false;
    }
    unrun.clear();
    {
        std::lock_guard lock(shutdownMutex_);
        ended_ = true;
    }
    shutdownCondition_.notify_all();
}

}  // namespace brenlow::nio
