#include "client/SessionChannelNG.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "brenlow/ssh/CachingDataWindow.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/SshContext.h"
#include "common/logger/Log.h"
#include "common/policy/ShellPolicy.h"
#include "platform/Errors.h"

namespace client {

using common::logger::Log;
using common::util::UnsignedInteger32;

// Standard error waiting for its reader, in the chunks it arrived in. It never refuses or waits
// (see the header); the channel's window is what bounds it.
class SessionChannelNG::StderrStore {
public:
    // False once the reader closed the store; nothing is taken then.
    bool append(std::span<const std::uint8_t> data) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (limit_ && unread_ + data.size() > *limit_) {
            dropped_ += data.size() - (*limit_ - std::min(unread_, *limit_));
            data = data.first(*limit_ - std::min(unread_, *limit_));
        }
        if (data.empty()) return true;
        chunks_.emplace_back(data.begin(), data.end());
        unread_ += data.size();
        changed_.notify_all();
        return true;
    }

    // Waits while empty and `ended` is false, with no limit: data, the close and every change of
    // the channel that `ended` looks at (our close, the peer's EOF, the channel's free and end)
    // wake it. `ended` runs with the store's lock let go, as the channel reference it takes may be
    // the last and the channel's destructor wakes the store; the count of wake-ups tells whether
    // one came meanwhile. The count copied, or -1 when nothing is left and the stream has ended.
    template <typename Ended>
    std::int32_t read(std::uint8_t* dest, std::size_t length, Ended&& ended) {
        std::unique_lock lock(mutex_);
        while (unread_ == 0) {
            if (closed_) return -1;
            const std::uint64_t seen = wakeUps_;
            lock.unlock();
            const bool over = ended();
            lock.lock();
            if (unread_ > 0) break;
            if (over) return -1;
            if (!closed_ && wakeUps_ == seen) changed_.wait(lock);
        }
        std::size_t copied = 0;
        while (copied < length && !chunks_.empty()) {
            auto& head = chunks_.front();
            const std::size_t n = std::min(length - copied, head.size() - headOffset_);
            std::memcpy(dest + copied, head.data() + headOffset_, n);
            copied += n;
            headOffset_ += n;
            if (headOffset_ == head.size()) {
                chunks_.pop_front();
                headOffset_ = 0;
            }
        }
        unread_ -= copied;
        return static_cast<std::int32_t>(copied);
    }

    std::int32_t available() const {
        std::lock_guard lock(mutex_);
        return static_cast<std::int32_t>(std::min<std::size_t>(unread_, INT32_MAX));
    }

    // From now on, unread bytes past `bytes` are dropped as they arrive.
    void setLimit(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        limit_ = bytes;
    }

    std::uint64_t dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

    // Refuses further data; bytes already here stay readable.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    void wake() {
        std::lock_guard lock(mutex_);
        ++wakeUps_;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> chunks_;  // guarded by mutex_
    std::size_t headOffset_ = 0;                    // guarded by mutex_
    std::size_t unread_ = 0;                        // guarded by mutex_
    bool closed_ = false;                           // guarded by mutex_
    std::optional<std::size_t> limit_;              // guarded by mutex_
    std::uint64_t dropped_ = 0;                     // guarded by mutex_
    std::uint64_t wakeUps_ = 0;                     // guarded by mutex_
};

// The application's reader of standard error. It reads the store rather than a cache of its own,
// so the base stream's cache is an empty placeholder that is never used. The channel is held
// weakly: the channel holds this stream, and a stream outliving its channel simply ends.
class SessionChannelNG::StderrInputStream : public ChannelInputStream {
public:
    StderrInputStream(std::shared_ptr<StderrStore> store, std::weak_ptr<ChannelNG> channel)
        : ChannelInputStream(std::make_shared<brenlow::ssh::CachingDataWindow>(0, nullptr), nullptr),
          store_(std::move(store)),
          channel_(std::move(channel)) {}

    void close() override {
        ChannelInputStream::close();
        store_->close();
    }

    std::int32_t available() override {
        if (isClosed()) throw platform::IOException("Stream closed.");
        return store_->available();
    }

    std::int32_t read(std::span<std::uint8_t> dest, std::int32_t offset, std::int32_t length) override {
        if (offset < 0 || length < 0 || static_cast<std::size_t>(offset) > dest.size() ||
            static_cast<std::size_t>(length) > dest.size() - static_cast<std::size_t>(offset)) {
            throw platform::IndexOutOfBoundsException("Range [" + std::to_string(offset) + ", " +
                                                      std::to_string(offset) + " + " + std::to_string(length) +
                                                      ") out of bounds for length " + std::to_string(dest.size()));
        }
        if (length == 0) return 0;
        const std::int32_t n = store_->read(dest.data() + offset, static_cast<std::size_t>(length), [this] {
            auto channel = channel_.lock();
            return !channel || channel->isChannelClosed() || channel->isRemoteEOFDelivered();
        });
        // After the store's lock is released: this takes the channel's local window lock.
        if (n > 0) {
            if (auto channel = channel_.lock()) channel->extendedDataRead(n);
        }
        return n;
    }

private:
    const std::shared_ptr<StderrStore> store_;
    const std::weak_ptr<ChannelNG> channel_;
};

namespace {

std::shared_ptr<common::policy::ShellPolicy> shellPolicyOf(
    const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    if (!connection) throw platform::NullPointerException("connection");
    return connection->getContext().getPolicy<common::policy::ShellPolicy>();
}

}  // namespace

SessionChannelNG::SessionChannelNG(std::shared_ptr<brenlow::ssh::Connection> connection)
    : SessionChannelNG(*shellPolicyOf(connection)) {}

SessionChannelNG::SessionChannelNG(const common::policy::ShellPolicy& policy)
    : SessionChannelNG(policy.getSessionMaxPacketSize(), policy.getSessionMaxWindowSize(),
                       policy.getSessionMaxWindowSize(), policy.getSessionMinWindowSize()) {}

SessionChannelNG::SessionChannelNG(std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
                                   UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize)
    : AbstractSessionChannel(maximumPacketSize, initialWindowSize, maximumWindowSize, minimumWindowSize),
      stderrStore_(std::make_shared<StderrStore>()) {
    // As much unread standard error as standard output's cache can hold leaves standard output
    // flowing; more than that waits for the reader.
    keepExtendedData(SSH_EXTENDED_DATA_STDERR, maximumWindowSize.longValue());
}

SessionChannelNG::~SessionChannelNG() {
    // A standard-error reader that outlives the channel holds only the store; this is its end.
    stderrStore_->wake();
}

std::shared_ptr<brenlow::ssh::ChannelNG::ChannelInputStream> SessionChannelNG::getStderrInputStream() {
    std::lock_guard lock(stderrStreamMutex_);
    if (!stderrStream_) stderrStream_ = std::make_shared<StderrInputStream>(stderrStore_, weak_from_this());
    return stderrStream_;
}

void SessionChannelNG::limitStderr(std::size_t bytes) {
    stderrStore_->setLimit(bytes);
    keepExtendedData(-1, 0);
}

std::uint64_t SessionChannelNG::getDroppedStderr() const {
    return stderrStore_->dropped();
}

void SessionChannelNG::wakeStderrReader() {
    stderrStore_->wake();
}

void SessionChannelNG::close(bool forceClose) {
    AbstractSessionChannel::close(forceClose);
    wakeStderrReader();
}

void SessionChannelNG::onExtendedData(std::span<const std::uint8_t> data, std::int32_t type) {
    AbstractSessionChannel::onExtendedData(data, type);
    if (type != SSH_EXTENDED_DATA_STDERR) return;
    if (!stderrStore_->append(data)) {
        Log::error("Attempt to write extended data to channel cache failed because the cache is closed");
        close();
    }
}

void SessionChannelNG::onRemoteEOF() {
    AbstractSessionChannel::onRemoteEOF();
    wakeStderrReader();
}

void SessionChannelNG::onChannelFree() {
    AbstractSessionChannel::onChannelFree();
    wakeStderrReader();
}

}  // namespace client
