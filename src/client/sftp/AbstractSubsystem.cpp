#include "client/sftp/AbstractSubsystem.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "brenlow/ssh/CachingDataWindow.h"
#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/PacketPool.h"
#include "brenlow/ssh/SshContext.h"
#include "client/SessionChannelNG.h"
#include "common/logger/Log.h"
#include "common/ssh/ChannelEventListener.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/RandomUuid.h"
#include "common/util/IOUtils.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace client::sftp {

using common::logger::Log;
using common::ssh::SshException;

// The blocking reader over the channel's input: exact byte counts, end of stream as EOFException.
class AbstractSubsystem::Reader {
public:
    // Thrown by a bounded read that ran out of time; `started` says whether bytes were taken.
    struct TimedOut {
        bool started;
    };

    Reader(std::shared_ptr<brenlow::ssh::ChannelNG::ChannelInputStream> in,
           std::shared_ptr<brenlow::ssh::CachingDataWindow> cache, std::weak_ptr<SessionChannelNG> session)
        : in_(std::move(in)), cache_(std::move(cache)), session_(std::move(session)) {}

    // deadline: a monotonic time; none waits without limit. `started` tells TimedOut whether an
    // earlier part of the same message was read already.
    void readFully(std::span<std::uint8_t> dest, std::optional<std::int64_t> deadline, bool started) {
        std::size_t done = 0;
        while (done < dest.size()) {
            if (deadline && !waitReadable(*deadline)) throw TimedOut{started || done > 0};
            const auto n =
                in_->read(dest, static_cast<std::int32_t>(done), static_cast<std::int32_t>(dest.size() - done));
            if (n < 0) throw platform::EOFException("End of stream");
            done += static_cast<std::size_t>(n);
        }
    }
    void close() { in_->close(); }

private:
    // True once a read would not block: data is cached, or the stream has ended (the read then
    // reports it). False when the deadline passed first. One wait to the deadline: data, the
    // stream's and the cache's close, the channel's EOF, close and end all wake the cache. The
    // channel is looked at with the cache's lock let go, as the reference taken for it may be the
    // last and the channel's destructor wakes the cache; its count of wake-ups tells whether one
    // came meanwhile.
    bool waitReadable(std::int64_t deadline) {
        const auto& clock = platform::systemClock();
        for (;;) {
            std::uint64_t seen;
            {
                auto held = cache_->lock();
                if (cache_->remaining(held) > 0 || in_->isClosed() || !cache_->isOpen(held)) return true;
                seen = cache_->wakeUps(held);
            }
            if (ended()) return true;
            auto held = cache_->lock();
            if (cache_->remaining(held) > 0 || !cache_->isOpen(held) || cache_->wakeUps(held) != seen) continue;
            const std::int64_t left = deadline - clock.monotonicMillis();
            if (left <= 0) return false;
            cache_->waitFor(held, left);
        }
    }
    bool ended() const {
        auto session = session_.lock();
        return !session || session->isChannelClosed() || session->isRemoteEOFDelivered();
    }

    std::shared_ptr<brenlow::ssh::ChannelNG::ChannelInputStream> in_;
    std::shared_ptr<brenlow::ssh::CachingDataWindow> cache_;
    std::weak_ptr<SessionChannelNG> session_;
};

// What the channel's close listener reaches: the reader, and the subsystem while it lives. The
// channel may outlive the subsystem (the connection keeps it as a property), so the listener
// never holds the subsystem itself.
class AbstractSubsystem::CloseLink {
public:
    void attach(AbstractSubsystem* owner, std::shared_ptr<Reader> reader) {
        std::lock_guard lock(mutex_);
        owner_ = owner;
        reader_ = std::move(reader);
    }
    // Waits while another thread is in the owner's close hook, so the owner outlives that call.
    // The hook's own thread (a hook that lets go of the subsystem) does not wait for itself.
    void detach() noexcept {
        std::unique_lock lock(mutex_);
        owner_ = nullptr;
        hookDone_.wait(lock, [&] { return !inHook_ || hookThread_ == std::this_thread::get_id(); });
    }
    void setReader(std::shared_ptr<Reader> reader) {
        std::lock_guard lock(mutex_);
        reader_ = std::move(reader);
    }

    // Quietly: the channel is gone either way.
    void closeReader() {
        std::shared_ptr<Reader> reader;
        {
            std::lock_guard lock(mutex_);
            reader = reader_;
        }
        common::util::IOUtils::closeStream(reader);
    }

    void closed(common::ssh::Channel& channel) {
        closeReader();
        auto* session = dynamic_cast<SessionChannelNG*>(&channel);
        if (!session) return;
        AbstractSubsystem* owner;
        {
            std::lock_guard lock(mutex_);
            owner = owner_;
            if (!owner) return;
            // The close listener of a channel runs once, so one hook call at a time is all there is.
            inHook_ = true;
            hookThread_ = std::this_thread::get_id();
        }
        // Called with the lock let go; detach() waits for the end of the call, so the subsystem
        // cannot be destroyed under it by another thread.
        struct EndOfHook {
            CloseLink& link;
            ~EndOfHook() {
                {
                    std::lock_guard lock(link.mutex_);
                    link.inHook_ = false;
                    link.hookThread_ = {};
                }
                link.hookDone_.notify_all();
            }
        } endOfHook{*this};
        owner->onCloseSession(*session);
    }

private:
    std::mutex mutex_;
    std::condition_variable hookDone_;
    AbstractSubsystem* owner_ = nullptr;  // guarded by mutex_
    std::shared_ptr<Reader> reader_;      // guarded by mutex_
    bool inHook_ = false;                 // guarded by mutex_
    std::thread::id hookThread_;          // guarded by mutex_
};

class AbstractSubsystem::CloseListener : public common::ssh::ChannelEventListener {
public:
    explicit CloseListener(std::shared_ptr<CloseLink> link) : link_(std::move(link)) {}
    void onChannelClose(common::ssh::Channel& channel) override { link_->closed(channel); }

private:
    std::shared_ptr<CloseLink> link_;
};

void AbstractSubsystem::PacketReturner::run() {
    std::shared_ptr<common::util::Packet> packet;
    {
        std::lock_guard lock(mutex_);
        packet = std::move(packet_);
        packet_.reset();
    }
    if (packet) getPacketPool().putPacket(std::move(packet));
}

brenlow::ssh::PacketPool& AbstractSubsystem::getPacketPool() {
    static brenlow::ssh::PacketPool pool;
    return pool;
}

AbstractSubsystem::AbstractSubsystem(std::shared_ptr<brenlow::ssh::Connection> con)
    : uuid_(common::ssh::components::randomUuid()), con_(std::move(con)), closeLink_(std::make_shared<CloseLink>()) {
    if (!con_) throw platform::NullPointerException("A subsystem needs a connection");
}

AbstractSubsystem::~AbstractSubsystem() {
    detachFromSession();
}

void AbstractSubsystem::detachFromSession() noexcept {
    closeLink_->detach();
}

void AbstractSubsystem::openSession() {
    const std::int32_t maximumPacketSize = getMaximumPacketSize();
    const UnsignedInteger32 initialWindowSize = getMaximumWindowSize();
    const UnsignedInteger32 maximumWindowSize = getMaximumWindowSize();
    const UnsignedInteger32 minimumWindowSize = getMinimumWindowSize();

    auto session =
        std::make_shared<SessionChannelNG>(maximumPacketSize, initialWindowSize, maximumWindowSize, minimumWindowSize);
    // Nothing reads a subsystem's standard error while it runs; a server that logs there must not
    // stall the channel once the window's share of unread bytes is used up.
    session->limitStderr(STDERR_KEPT_BYTES);
    closeLink_->attach(this, nullptr);
    session->addEventListener(std::make_shared<CloseListener>(closeLink_));
    con_->openChannel(session);
    in_ = std::make_shared<Reader>(session->getInputStream(), session->getCache(), session);
    closeLink_->setReader(in_);
    session_ = session;
    // A close that came before the reader existed found nothing to close.
    if (session->isChannelClosed()) common::util::IOUtils::closeStream(in_);

    if (!session->getOpenFuture()->waitFor(timeout_).isSuccess()) {
        throw platform::IllegalStateException("Could not open session channel");
    }
    con_->setProperty(uuid_, session);
}

std::shared_ptr<SessionChannelNG> AbstractSubsystem::getSession() const {
    const std::any value = con_->getProperty(uuid_);
    if (const auto* session = std::any_cast<std::shared_ptr<SessionChannelNG>>(&value)) return *session;
    return nullptr;
}

void AbstractSubsystem::onCloseSession(SessionChannelNG&) {
    // Through the link: the close may arrive on another thread while openSession still runs.
    closeLink_->closeReader();
}

std::vector<std::uint8_t> AbstractSubsystem::nextMessage() {
    return *nextMessage(0);
}

std::optional<std::vector<std::uint8_t>> AbstractSubsystem::nextMessage(std::int64_t timeoutMillis) {
    std::optional<std::int64_t> deadline;
    if (timeoutMillis > 0) deadline = platform::systemClock().monotonicMillis() + timeoutMillis;
    std::exception_ptr failure;
    {
        std::lock_guard lock(readMutex_);
        if (readFailure_) std::rethrow_exception(readFailure_);
        try {
            return readFrame(deadline);
        } catch (const SshException&) {
            readFailure_ = std::current_exception();
        }
        failure = readFailure_;
    }
    // Outside the read lock: the close runs the channel's listeners, which may call back in.
    closeSessionQuietly();
    std::rethrow_exception(failure);
}

std::optional<std::vector<std::uint8_t>> AbstractSubsystem::readFrame(std::optional<std::int64_t> deadline) {
    if (!in_) throw SshException(std::string("The channel unexpectedly terminated"), SshException::CHANNEL_FAILURE);
    try {
        std::array<std::uint8_t, 4> prefix{};
        in_->readFully(prefix, deadline, false);
        const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(prefix[0]) << 24 |
                                                      static_cast<std::uint32_t>(prefix[1]) << 16 |
                                                      static_cast<std::uint32_t>(prefix[2]) << 8 | prefix[3]);
        if (length < 0) {
            throw SshException(std::string("Negative message length in SFTP protocol."),
                               SshException::PROTOCOL_VIOLATION);
        }
        const std::string invalid = "Invalid message length in SFTP protocol [" + std::to_string(length) + "]";
        if (static_cast<std::uint32_t>(length) > con_->getContext().getMaximumPacketLength()) {
            throw SshException(invalid, SshException::PROTOCOL_VIOLATION);
        }
        std::vector<std::uint8_t> message;
        try {
            message.resize(static_cast<std::size_t>(length));
        } catch (const std::bad_alloc&) {
            throw SshException(invalid, SshException::PROTOCOL_VIOLATION);
        }
        in_->readFully(message, deadline, true);
        return message;
    } catch (const Reader::TimedOut& t) {
        // Before the first byte the stream is still at a message boundary; after it, the next
        // read could not tell where a message starts.
        if (!t.started) return std::nullopt;
        throw SshException(std::string("Timed out in the middle of an SFTP message"), SshException::CHANNEL_FAILURE);
    } catch (const platform::EOFException&) {
        throw SshException(std::string("The channel unexpectedly terminated"), SshException::CHANNEL_FAILURE);
    } catch (const common::ssh::SshIOException& e) {
        throw e.getRealException();
    } catch (const platform::IOException&) {
        throw SshException(std::current_exception(), SshException::CHANNEL_FAILURE);
    }
}

void AbstractSubsystem::closeSessionQuietly() noexcept {
    if (!session_) return;
    try {
        session_->close(false);
    } catch (const std::exception& e) {
        // The read's own failure is what the caller needs; a close that fails as well adds nothing.
        Log::debug("Failed to close the subsystem channel: {}", std::string(e.what()));
    }
}

void AbstractSubsystem::sendMessage(std::shared_ptr<common::util::Packet> packet) {
    if (!packet) throw platform::NullPointerException("Cannot send a null packet");
    auto session = getSession();
    try {
        if (!session) throw platform::IOException("Channel has been closed");
        packet->finish();
        PacketReturner returner(packet);
        const auto frame = packet->data();
        {
            // Held across the blocking send on purpose: the channel lets go of its own lock while
            // it waits for window space, and another sender's frame must not slip into the gap.
            std::lock_guard lock(sendMutex_);
            session->sendChannelDataAndBlock(frame, 0, static_cast<std::int32_t>(frame.size()), nullptr);
        }
        // The channel sent its own copy of the frame, so the packet may go back at once; a
        // callback task for it would cost a thread wake-up on every request.
        returner.run();
    } catch (const common::ssh::SshIOException& e) {
        Log::error("Channel I/O error", std::current_exception());
        throw e.getRealException();
    } catch (const platform::IOException& e) {
        Log::error("Channel I/O error", std::current_exception());
        throw SshException(std::string(e.what()), SshException::CHANNEL_FAILURE, std::current_exception());
    }
}

}  // namespace client::sftp
