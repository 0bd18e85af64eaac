#pragma once
// A readiness selector over epoll with an eventfd wake-up: channels register with a selector for
// an interest set and get a SelectionKey; a select fills the selector's ready set with the keys
// whose channels are ready for something they are interested in.
//
// Rules for users:
// - Close a channel only through SelectableChannel::close (never its raw descriptor). It
//   cancels every key of the channel, which takes the descriptor out of each epoll set, before
//   the descriptor is released; so a reused descriptor number never reaches a stale key.
// - Cancel is deferred: a cancelled key stops reporting at once, stays in keys() until the next
//   select of its selector, and is then forgotten (and lets go of its attachment).
// - Threads: wakeup, registerChannel, keys, keyCount, isOpen and close may be called from any
//   thread, as may everything on SelectionKey and SelectableChannel. select, selectNow and
//   selectedKeys belong to one selecting thread at a time.
// - Re-opening: open a new selector, registerChannel each valid key's channel with the old key's
//   interest set and attachment, cancel the old key, then close the old selector. A channel may
//   be registered with several selectors at once.
#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Errors.h"

namespace platform {

class Selector;
class SelectionKey;
class SelectorCore;  // the selector's state shared with its keys; defined in Selector.cpp

// An operation on a channel that has been closed.
class ClosedChannelException : public IOException {
public:
    explicit ClosedChannelException(const std::string& message = "Channel is closed",
                                    std::exception_ptr cause = nullptr)
        : IOException(message, std::move(cause)) {}
};

// A channel that can be registered with a selector: one owned descriptor, its blocking mode and
// its keys. Thread-safe. Operations of subclasses run inside a Use, so close() from another
// thread never releases the descriptor while a call is still using it.
class SelectableChannel : public std::enable_shared_from_this<SelectableChannel> {
public:
    virtual ~SelectableChannel();
    SelectableChannel(const SelectableChannel&) = delete;
    SelectableChannel& operator=(const SelectableChannel&) = delete;

    // The operations (SelectionKey::OP_*) this kind of channel can be registered for.
    virtual int validOps() const noexcept = 0;

    bool isOpen() const noexcept { return !closed_.load(); }
    // Cancels every key of the channel, then releases the descriptor (at once, or when the last
    // call in progress on another thread returns; a blocked read or accept is woken). Idempotent;
    // never throws.
    void close() noexcept;

    // Throws ClosedChannelException when closed, IllegalStateException when asked to block while
    // registered with a selector, IOException when fcntl fails.
    void configureBlocking(bool block);
    bool isBlocking() const noexcept { return blocking_.load(); }
    // Whether any key of the channel is still valid.
    bool isRegistered() const;
    // The valid key of the channel with that selector, or null.
    std::shared_ptr<SelectionKey> keyFor(const Selector& selector) const;

    // The descriptor, -1 once closed; for diagnostics and tests only. Never close it.
    int nativeHandle() const noexcept { return isOpen() ? fd_ : -1; }

protected:
    // Takes ownership of an open descriptor, in blocking mode unless told otherwise.
    explicit SelectableChannel(int fd, bool blocking = true);

    // Holds the descriptor open for one call; throws ClosedChannelException when the channel is
    // closed. Every subclass call on the descriptor runs inside one.
    class Use {
    public:
        explicit Use(const SelectableChannel& channel);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        int fd() const noexcept { return fd_; }

    private:
        const SelectableChannel& channel_;
        int fd_;
    };

    // Which of the interest set a readiness reported by epoll satisfies. Called by the selector
    // with the interest set of the key; the default maps readable to read and accept, writable
    // to write and connect, and an error or hang-up to the whole interest set.
    virtual int translateReadyOps(bool readable, bool writable, bool errorOrHangup, int interest) const noexcept;
    // Run by close() when calls are still in progress, before the descriptor is released later;
    // a socket shuts itself down here so blocked calls return.
    virtual void wakeBlockedCalls(int /*fd*/) noexcept {}

private:
    friend class Selector;
    friend class SelectorCore;
    friend class SelectionKey;
    void releaseUse() const noexcept;

    const int fd_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> blocking_;
    mutable std::mutex mutex_;  // guards keys_, uses_, released_, keysCancelled_; taken before a selector's lock
    mutable int uses_ = 0;
    mutable bool released_ = false;
    // Set by close once every key is out of its epoll set; only then may the descriptor go.
    bool keysCancelled_ = false;
    std::vector<std::weak_ptr<SelectionKey>> keys_;
};

// The registration of one channel with one selector. Thread-safe. Valid until cancelled, or
// until its channel or its selector is closed.
class SelectionKey {
public:
    static constexpr int OP_READ = 1;
    static constexpr int OP_WRITE = 4;
    static constexpr int OP_CONNECT = 8;
    static constexpr int OP_ACCEPT = 16;

    // Made only by Selector::registerChannel.
    class Token {
        friend class SelectorCore;
        Token() = default;
    };
    SelectionKey(Token, std::weak_ptr<SelectorCore> core, std::uint64_t id, std::shared_ptr<SelectableChannel> channel,
                 int interestOps, std::any attachment);
    SelectionKey(const SelectionKey&) = delete;
    SelectionKey& operator=(const SelectionKey&) = delete;

    const std::shared_ptr<SelectableChannel>& channel() const noexcept { return channel_; }
    template <class T>
    std::shared_ptr<T> channelAs() const {
        return std::dynamic_pointer_cast<T>(channel_);
    }

    int interestOps() const noexcept { return interestOps_.load(); }
    // Replaces the interest set and applies it to epoll at once (a select in progress sees it).
    // No effect on an invalid key. Throws IllegalArgumentException for operations outside the
    // channel's validOps, IOException when epoll_ctl fails.
    void interestOps(int ops);
    // What the last select that reported this key found ready (within the interest set then).
    int readyOps() const noexcept { return readyOps_.load(); }
    bool isReadable() const noexcept { return (readyOps() & OP_READ) != 0; }
    bool isWritable() const noexcept { return (readyOps() & OP_WRITE) != 0; }
    bool isConnectable() const noexcept { return (readyOps() & OP_CONNECT) != 0; }
    bool isAcceptable() const noexcept { return (readyOps() & OP_ACCEPT) != 0; }

    // The attachment as stored; empty once the key has been deregistered.
    std::any attachment() const;
    // The attachment when it was stored as std::shared_ptr<T> (exactly that T), else null. Store
    // handlers under one common base type and cast from there.
    template <class T>
    std::shared_ptr<T> attachmentAs() const {
        const std::any value = attachment();
        if (const auto* p = std::any_cast<std::shared_ptr<T>>(&value)) return *p;
        return nullptr;
    }
    // Replaces the attachment and answers the earlier one.
    std::any attach(std::any attachment);

    // Not cancelled, and both channel and selector open.
    bool isValid() const noexcept;
    // Takes the channel out of the selector's epoll set at once; the key leaves the selector's
    // key sets at its next select. Idempotent; never throws.
    void cancel() noexcept;

private:
    friend class Selector;
    friend class SelectorCore;
    friend class SelectedKeySet;
    friend class SelectableChannel;

    const std::weak_ptr<SelectorCore> core_;
    const std::uint64_t id_;  // epoll's data for this key; never reused within a selector
    const std::shared_ptr<SelectableChannel> channel_;
    const int fd_;
    std::atomic<int> interestOps_;
    std::atomic<int> readyOps_{0};
    std::atomic<bool> cancelled_{false};
    bool inEpoll_ = false;  // guarded by the selector's lock
    // Whether epoll reports the key's events: a key is armed for one report at a time, so after
    // one its descriptor stays in epoll, silent, until its interest is set again. Guarded by the
    // selector's lock.
    bool armed_ = false;
    bool selected_ = false;  // touched by the selecting thread only
    mutable std::mutex attachmentMutex_;
    std::any attachment_;
};

// The selector's ready set: keys a select found ready, oldest first, each at most once. A key
// stays until it is taken or removed; a later select adds what else became ready to its ready
// set. Only the selecting thread uses it.
class SelectedKeySet {
public:
    using const_iterator = std::deque<std::shared_ptr<SelectionKey>>::const_iterator;

    bool empty() const noexcept { return keys_.empty(); }
    std::size_t size() const noexcept { return keys_.size(); }
    // Removes and answers the oldest key; null when the set is empty.
    std::shared_ptr<SelectionKey> take();
    // Removes the key; false when it was not in the set.
    bool remove(const std::shared_ptr<SelectionKey>& key);
    bool contains(const SelectionKey& key) const noexcept { return key.selected_; }
    void clear();
    const_iterator begin() const noexcept { return keys_.begin(); }
    const_iterator end() const noexcept { return keys_.end(); }

private:
    friend class SelectorCore;
    void add(std::shared_ptr<SelectionKey> key);

    std::deque<std::shared_ptr<SelectionKey>> keys_;
};

class Selector {
public:
    // Opens epoll and the wake-up eventfd. Throws IOException.
    static std::unique_ptr<Selector> open();
    Selector();
    // Closes the selector.
    virtual ~Selector();
    Selector(const Selector&) = delete;
    Selector& operator=(const Selector&) = delete;

    // Registers an open, non-blocking channel for the interest set with the attachment; a
    // channel already registered here keeps its key, which takes the new interest set and
    // attachment. Any thread; a select in progress sees the new key. Throws
    // ClosedChannelException for a closed channel, IOException for a closed selector or an
    // epoll failure, IllegalStateException for a channel in blocking mode,
    // IllegalArgumentException for operations outside the channel's validOps.
    std::shared_ptr<SelectionKey> registerChannel(const std::shared_ptr<SelectableChannel>& channel, int interestOps,
                                                  std::any attachment = {});

    // Waits until a key is ready, wakeup() is called, or timeoutMillis pass (0: no limit);
    // answers the number of keys added to the ready set or given more ready operations. Drops
    // cancelled keys first. Throws IOException on a closed selector, IllegalArgumentException for
    // a negative time-out.
    virtual int select(std::int64_t timeoutMillis);
    // select without waiting; also clears a pending wakeup.
    virtual int selectNow();
    SelectedKeySet& selectedKeys() noexcept { return selected_; }

    // The registered keys in registration order, including cancelled keys not yet dropped.
    std::vector<std::shared_ptr<SelectionKey>> keys() const;
    std::size_t keyCount() const;

    // Makes a select in progress return at once, or else the next one. Any thread; never throws.
    virtual void wakeup() noexcept;

    bool isOpen() const noexcept;
    // Invalidates every key (their channels stay open), waits for a select in progress to return,
    // and closes epoll and the eventfd. Idempotent; never throws. Must not be called from the
    // selecting thread while it selects (it cannot be).
    virtual void close() noexcept;

private:
    friend class SelectableChannel;

    std::shared_ptr<SelectorCore> core_;
    SelectedKeySet selected_;
};

}  // namespace platform
