#include "platform/Selector.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <utility>

namespace platform {

namespace {

// epoll data of the wake-up eventfd; key ids start at 1.
constexpr std::uint64_t kWakeupId = 0;
constexpr std::size_t kMinEvents = 16;
constexpr std::size_t kMaxEvents = 1024;

std::uint32_t epollEventsFor(int ops) {
    std::uint32_t events = 0;
    if ((ops & (SelectionKey::OP_READ | SelectionKey::OP_ACCEPT)) != 0) events |= EPOLLIN;
    if ((ops & (SelectionKey::OP_WRITE | SelectionKey::OP_CONNECT)) != 0) events |= EPOLLOUT;
    // One report, then silence until re-armed: a consumer that clears the interest on each event
    // (a socket handed to its task) then costs one epoll_ctl per event rather than a delete and
    // an add, and nothing is reported for it in between, not even a hang-up.
    return events | EPOLLONESHOT;
}

std::string opsText(int ops) {
    return std::to_string(ops);
}

}  // namespace

// State shared by a selector and its keys. One lock guards the key table, the cancelled list and
// every epoll_ctl, so a key's descriptor is changed in epoll only while the key is not cancelled,
// and channels cancel their keys before they release their descriptors.
class SelectorCore {
public:
    SelectorCore() {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) throwErrno("epoll_create1", errno);
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            const int err = errno;
            ::close(epollFd_);
            throwErrno("eventfd", err);
        }
        ::epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeupId;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &event) != 0) {
            const int err = errno;
            ::close(wakeFd_);
            ::close(epollFd_);
            throwErrno("epoll_ctl ADD eventfd", err);
        }
    }

    ~SelectorCore() { close(); }

    bool isOpen() const noexcept { return !closed_.load(); }

    // Called with the channel's lock held, which keeps the descriptor open and orders this
    // against the channel's close. The attachment is taken only once the key is in epoll, so a
    // failure leaves it with the caller, to be released outside the locks.
    std::shared_ptr<SelectionKey> registerChannel(const std::shared_ptr<SelectorCore>& self,
                                                  const std::shared_ptr<SelectableChannel>& channel, int ops,
                                                  std::any& attachment) {
        std::lock_guard lock(mutex_);
        if (closed_.load()) throw IOException("Selector is closed");
        auto key = std::make_shared<SelectionKey>(SelectionKey::Token{}, self, nextId_, channel, 0, std::any{});
        applyInterestLocked(*key, ops);
        ++nextId_;
        key->attachment_ = std::move(attachment);
        keys_.emplace(key->id_, key);
        return key;
    }

    void setInterest(SelectionKey& key, int ops) {
        std::lock_guard lock(mutex_);
        if (closed_.load() || key.cancelled_.load()) return;
        applyInterestLocked(key, ops);
    }

    // `first`: this call cancelled the key; a later one only waits, under the lock, for the
    // first one's epoll_ctl to be done.
    void cancel(SelectionKey& key, bool first) noexcept {
        std::lock_guard lock(mutex_);
        if (closed_.load()) return;
        if (key.inEpoll_) {
            // The descriptor is still open here: channels cancel their keys before releasing it.
            ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, key.fd_, nullptr);
            key.inEpoll_ = false;
        }
        if (first) cancelled_.push_back(key.id_);
    }

    std::vector<std::shared_ptr<SelectionKey>> keys() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<SelectionKey>> out;
        out.reserve(keys_.size());
        for (const auto& [id, key] : keys_)
            out.push_back(key);
        return out;
    }

    std::size_t keyCount() const {
        std::lock_guard lock(mutex_);
        return keys_.size();
    }

    int select(SelectedKeySet& selected, int waitMillis) {
        std::vector<std::shared_ptr<SelectionKey>> dropped;
        std::size_t capacity;
        {
            std::lock_guard lock(mutex_);
            if (closed_.load()) throw IOException("Selector is closed");
            selecting_ = true;
            takeCancelledLocked(selected, dropped);
            rearmReportedLocked();
            capacity = std::clamp(keys_.size() + 1, kMinEvents, kMaxEvents);
        }
        struct Leave {
            SelectorCore& core;
            ~Leave() {
                std::lock_guard lock(core.mutex_);
                core.selecting_ = false;
                core.selectDone_.notify_all();
            }
        } leave{*this};
        forget(dropped);

        if (events_.size() < capacity) events_.resize(capacity);
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMillis, 0));
        int n;
        while (true) {
            int wait = waitMillis;
            if (waitMillis > 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
            }
            n = ::epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()), wait);
            if (n >= 0) break;
            if (errno != EINTR) throwErrno("epoll_wait", errno);
            if (waitMillis == 0) {
                n = 0;
                break;
            }
        }

        int updated = 0;
        bool woken = false;
        {
            std::lock_guard lock(mutex_);
            for (int i = 0; i < n; ++i) {
                const ::epoll_event& event = events_[static_cast<std::size_t>(i)];
                // epoll_event is packed, so its data is not aligned for a reference: read a copy.
                const std::uint64_t id = event.data.u64;
                if (id == kWakeupId) {
                    woken = true;
                    continue;
                }
                // An id that is no longer in the table belongs to a key already dropped.
                const auto it = keys_.find(id);
                if (it == keys_.end()) continue;
                SelectionKey& key = *it->second;
                if (key.cancelled_.load() || !key.inEpoll_) continue;
                key.armed_ = false;
                reported_.push_back(key.id_);
                const int ready = key.channel_->translateReadyOps(
                    (event.events & EPOLLIN) != 0, (event.events & EPOLLOUT) != 0,
                    (event.events & (EPOLLERR | EPOLLHUP)) != 0, key.interestOps_.load());
                if (ready == 0) continue;
                if (key.selected_) {
                    const int before = key.readyOps_.load();
                    if ((before | ready) != before) {
                        key.readyOps_.store(before | ready);
                        ++updated;
                    }
                } else {
                    key.readyOps_.store(ready);
                    selected.add(it->second);
                    ++updated;
                }
            }
            takeCancelledLocked(selected, dropped);
        }
        if (woken) drainWakeup();
        forget(dropped);
        return updated;
    }

    void wakeup() noexcept {
        std::lock_guard lock(wakeMutex_);
        if (wakePending_ || closed_.load()) return;
        const std::uint64_t one = 1;
        ssize_t rc;
        do {
            rc = ::write(wakeFd_, &one, sizeof one);
        } while (rc < 0 && errno == EINTR);
        wakePending_ = true;  // EAGAIN means the counter is already set, which wakes as well
    }

    void close() noexcept {
        std::vector<std::shared_ptr<SelectionKey>> dropped;
        {
            std::unique_lock lock(mutex_);
            if (closed_.load()) return;
            {
                // Wake a select in progress so that close need not wait for its time-out.
                std::lock_guard wakeLock(wakeMutex_);
                const std::uint64_t one = 1;
                while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
                }
            }
            selectDone_.wait(lock, [&] { return !selecting_; });
            closed_.store(true);
            for (auto& [id, key] : keys_) {
                key->inEpoll_ = false;
                dropped.push_back(std::move(key));
            }
            keys_.clear();
            cancelled_.clear();
            ::close(epollFd_);
            std::lock_guard wakeLock(wakeMutex_);
            ::close(wakeFd_);
        }
        forget(dropped);
    }

private:
    void applyInterestLocked(SelectionKey& key, int ops) {
        if (ops == 0) {
            // An armed descriptor left in epoll with no events would still report hang-ups; one
            // that has just reported is silent already.
            if (key.inEpoll_ && key.armed_) {
                if (::epoll_ctl(epollFd_, EPOLL_CTL_DEL, key.fd_, nullptr) != 0) throwErrno("epoll_ctl DEL", errno);
                key.inEpoll_ = false;
            }
            key.armed_ = false;
        } else {
            ::epoll_event event{};
            event.events = epollEventsFor(ops);
            event.data.u64 = key.id_;
            const int op = key.inEpoll_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
            if (::epoll_ctl(epollFd_, op, key.fd_, &event) != 0)
                throwErrno(std::string(key.inEpoll_ ? "epoll_ctl MOD" : "epoll_ctl ADD") + " ops=" + opsText(ops),
                           errno);
            key.inEpoll_ = true;
            key.armed_ = true;
        }
        key.interestOps_.store(ops);
    }

    // Keys that reported at the last select and whose interest nobody has set since (a listening
    // socket's, say) are armed again, so a key's readiness is reported for as long as it lasts.
    void rearmReportedLocked() {
        for (const std::uint64_t id : reported_) {
            const auto it = keys_.find(id);
            if (it == keys_.end()) continue;
            SelectionKey& key = *it->second;
            if (key.cancelled_.load() || !key.inEpoll_ || key.armed_) continue;
            const int ops = key.interestOps_.load();
            if (ops == 0) continue;
            try {
                applyInterestLocked(key, ops);
            } catch (const IOException&) {
                // Its owner meets the same failure on its next use of the socket.
            }
        }
        reported_.clear();
    }

    // Moves the cancelled keys out of the tables; the caller releases them outside the lock,
    // since dropping an attachment may close channels, which cancel keys.
    void takeCancelledLocked(SelectedKeySet& selected, std::vector<std::shared_ptr<SelectionKey>>& dropped) {
        for (const std::uint64_t id : cancelled_) {
            const auto it = keys_.find(id);
            if (it == keys_.end()) continue;
            if (it->second->selected_) selected.remove(it->second);
            dropped.push_back(std::move(it->second));
            keys_.erase(it);
        }
        cancelled_.clear();
    }

    static void forget(std::vector<std::shared_ptr<SelectionKey>>& dropped) noexcept {
        for (const auto& key : dropped) {
            std::any attachment;
            {
                std::lock_guard lock(key->attachmentMutex_);
                attachment.swap(key->attachment_);
            }
        }
        dropped.clear();
    }

    void drainWakeup() noexcept {
        std::lock_guard lock(wakeMutex_);
        std::uint64_t value;
        while (::read(wakeFd_, &value, sizeof value) < 0 && errno == EINTR) {
        }
        wakePending_ = false;
    }

    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> closed_{false};
    mutable std::mutex mutex_;
    std::condition_variable selectDone_;
    bool selecting_ = false;
    std::map<std::uint64_t, std::shared_ptr<SelectionKey>> keys_;
    std::vector<std::uint64_t> cancelled_;
    std::vector<std::uint64_t> reported_;  // keys that reported at the last select
    std::uint64_t nextId_ = 1;
    std::mutex wakeMutex_;  // taken after mutex_ when both are held
    bool wakePending_ = false;
    std::vector<::epoll_event> events_;  // the selecting thread's
};

// ---- SelectableChannel ----

SelectableChannel::SelectableChannel(int fd, bool blocking) : fd_(fd), blocking_(blocking) {}

SelectableChannel::~SelectableChannel() {
    close();
}

SelectableChannel::Use::Use(const SelectableChannel& channel) : channel_(channel) {
    std::lock_guard lock(channel.mutex_);
    if (channel.closed_.load()) throw ClosedChannelException();
    ++channel.uses_;
    fd_ = channel.fd_;
}

SelectableChannel::Use::~Use() {
    channel_.releaseUse();
}

void SelectableChannel::releaseUse() const noexcept {
    std::lock_guard lock(mutex_);
    // A use that ends while close is still cancelling keys leaves the descriptor to close: an
    // epoll_ctl on a number already closed could reach another file that reused it.
    if (--uses_ == 0 && closed_.load() && keysCancelled_ && !released_) {
        released_ = true;
        ::close(fd_);
    }
}

void SelectableChannel::close() noexcept {
    std::vector<std::weak_ptr<SelectionKey>> keys;
    {
        std::lock_guard lock(mutex_);
        if (closed_.exchange(true)) return;
        keys.swap(keys_);
    }
    // Out of every epoll set before the number can be reused.
    for (const auto& weak : keys)
        if (auto key = weak.lock()) key->cancel();
    std::lock_guard lock(mutex_);
    keysCancelled_ = true;
    if (uses_ == 0) {
        released_ = true;
        ::close(fd_);
    } else {
        // Under the lock, so the last call cannot release the descriptor in between.
        wakeBlockedCalls(fd_);
    }
}

void SelectableChannel::configureBlocking(bool block) {
    std::lock_guard lock(mutex_);
    if (closed_.load()) throw ClosedChannelException();
    if (block == blocking_.load()) return;
    if (block)
        for (const auto& weak : keys_)
            if (auto key = weak.lock(); key && key->isValid())
                throw IllegalStateException("A channel registered with a selector cannot block");
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) throwErrno("fcntl F_GETFL", errno);
    const int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, wanted) < 0) throwErrno("fcntl F_SETFL", errno);
    blocking_.store(block);
}

bool SelectableChannel::isRegistered() const {
    std::lock_guard lock(mutex_);
    return std::any_of(keys_.begin(), keys_.end(), [](const std::weak_ptr<SelectionKey>& weak) {
        const auto key = weak.lock();
        return key && key->isValid();
    });
}

std::shared_ptr<SelectionKey> SelectableChannel::keyFor(const Selector& selector) const {
    std::lock_guard lock(mutex_);
    for (const auto& weak : keys_) {
        auto key = weak.lock();
        if (key && key->isValid() && key->core_.lock() == selector.core_) return key;
    }
    return nullptr;
}

int SelectableChannel::translateReadyOps(bool readable, bool writable, bool errorOrHangup,
                                         int interest) const noexcept {
    if (errorOrHangup) return interest;
    int ready = 0;
    if (readable) ready |= interest & (SelectionKey::OP_READ | SelectionKey::OP_ACCEPT);
    if (writable) ready |= interest & (SelectionKey::OP_WRITE | SelectionKey::OP_CONNECT);
    return ready;
}

// ---- SelectionKey ----

SelectionKey::SelectionKey(Token, std::weak_ptr<SelectorCore> core, std::uint64_t id,
                           std::shared_ptr<SelectableChannel> channel, int interestOps, std::any attachment)
    : core_(std::move(core)),
      id_(id),
      channel_(std::move(channel)),
      fd_(channel_->fd_),
      interestOps_(interestOps),
      attachment_(std::move(attachment)) {}

void SelectionKey::interestOps(int ops) {
    if ((ops & ~channel_->validOps()) != 0)
        throw IllegalArgumentException("Interest set " + opsText(ops) + " is not valid for this channel");
    if (auto core = core_.lock()) core->setInterest(*this, ops);
}

std::any SelectionKey::attachment() const {
    std::lock_guard lock(attachmentMutex_);
    return attachment_;
}

std::any SelectionKey::attach(std::any attachment) {
    std::lock_guard lock(attachmentMutex_);
    attachment_.swap(attachment);
    return attachment;
}

bool SelectionKey::isValid() const noexcept {
    if (cancelled_.load() || !channel_->isOpen()) return false;
    const auto core = core_.lock();
    return core && core->isOpen();
}

void SelectionKey::cancel() noexcept {
    const bool first = !cancelled_.exchange(true);
    // Through the selector's lock even when another thread cancelled the key first: a channel
    // closing returns from here to release its descriptor, which must wait until that thread's
    // epoll_ctl on it is done, or the call could reach a file that took the number over.
    if (auto core = core_.lock()) core->cancel(*this, first);
}

// ---- SelectedKeySet ----

std::shared_ptr<SelectionKey> SelectedKeySet::take() {
    if (keys_.empty()) return nullptr;
    auto key = std::move(keys_.front());
    keys_.pop_front();
    key->selected_ = false;
    return key;
}

bool SelectedKeySet::remove(const std::shared_ptr<SelectionKey>& key) {
    if (!key || !key->selected_) return false;
    const auto it = std::find(keys_.begin(), keys_.end(), key);
    if (it == keys_.end()) return false;
    keys_.erase(it);
    key->selected_ = false;
    return true;
}

void SelectedKeySet::clear() {
    for (const auto& key : keys_)
        key->selected_ = false;
    keys_.clear();
}

void SelectedKeySet::add(std::shared_ptr<SelectionKey> key) {
    key->selected_ = true;
    keys_.push_back(std::move(key));
}

// ---- Selector ----

std::unique_ptr<Selector> Selector::open() {
    return std::make_unique<Selector>();
}

Selector::Selector() : core_(std::make_shared<SelectorCore>()) {}

Selector::~Selector() {
    close();
    selected_.clear();
}

std::shared_ptr<SelectionKey> Selector::registerChannel(const std::shared_ptr<SelectableChannel>& channel,
                                                        int interestOps, std::any attachment) {
    if (!channel) throw NullPointerException("No channel to register");
    if ((interestOps & ~channel->validOps()) != 0)
        throw IllegalArgumentException("Interest set " + opsText(interestOps) + " is not valid for this channel");
    std::any previous;  // released after the channel's lock: dropping it may close channels
    std::lock_guard lock(channel->mutex_);
    if (channel->closed_.load()) throw ClosedChannelException();
    if (channel->blocking_.load()) throw IllegalStateException("A channel in blocking mode cannot be registered");
    std::erase_if(channel->keys_, [](const std::weak_ptr<SelectionKey>& weak) {
        const auto key = weak.lock();
        return !key || key->cancelled_.load();
    });
    for (const auto& weak : channel->keys_) {
        auto key = weak.lock();
        if (key && key->core_.lock() == core_) {
            if (!core_->isOpen()) throw IOException("Selector is closed");
            core_->setInterest(*key, interestOps);
            previous = key->attach(std::move(attachment));
            return key;
        }
    }
    channel->keys_.reserve(channel->keys_.size() + 1);  // so the key cannot go missing from its channel
    auto key = core_->registerChannel(core_, channel, interestOps, attachment);
    channel->keys_.push_back(key);
    return key;
}

int Selector::select(std::int64_t timeoutMillis) {
    if (timeoutMillis < 0) throw IllegalArgumentException("Negative select time-out: " + std::to_string(timeoutMillis));
    const int wait = timeoutMillis == 0 ? -1 : static_cast<int>(std::min<std::int64_t>(timeoutMillis, INT_MAX));
    return core_->select(selected_, wait);
}

int Selector::selectNow() {
    return core_->select(selected_, 0);
}

std::vector<std::shared_ptr<SelectionKey>> Selector::keys() const {
    return core_->keys();
}

std::size_t Selector::keyCount() const {
    return core_->keyCount();
}

void Selector::wakeup() noexcept {
    core_->wakeup();
}

bool Selector::isOpen() const noexcept {
    return core_->isOpen();
}

void Selector::close() noexcept {
    core_->close();
}

}  // namespace platform
