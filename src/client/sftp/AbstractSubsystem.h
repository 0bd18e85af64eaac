#pragma once
// The client's base for a channel subsystem that exchanges length-framed messages (a uint32
// big-endian length, then that many bytes) over its own "session" channel. It opens the
// channel, reads one whole message at a time and sends one whole message at a time; starting the
// subsystem on the channel and the meaning of the messages are the subclass's.
//
// Time: a bounded read measures its limit on the monotonic system clock and waits on the channel's
// cache until then, woken by whatever makes the read possible or ends the stream.
//
// Two-phase construction: C++ cannot reach the subclass's size hooks from the base constructor,
// so the subclass's constructor calls openSession() itself, first thing.
//
// Threads: nextMessage() is serialised by the read lock, one frame per call. sendMessage() may be
// called from any thread (never a selector thread); the send lock keeps each frame whole on the
// channel even while a send waits for window space. onCloseSession() runs on the thread that
// processes the channel's close. Lock order: read lock and send lock are never held together;
// each is taken before the channel's own lock.
//
// A failed read leaves the subsystem unusable: the channel is closed and every later read fails
// with the same error, since the reader could no longer tell where the next frame starts.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/util/Packet.h"
#include "common/util/UnsignedInteger32.h"

namespace brenlow::ssh {
class Connection;
class PacketPool;
}  // namespace brenlow::ssh

namespace client {
class SessionChannelNG;
}

namespace client::sftp {

class AbstractSubsystem {
public:
    using UnsignedInteger32 = common::util::UnsignedInteger32;

    // How long openSession() waits for the channel to open.
    static constexpr std::int64_t OPEN_TIMEOUT_MILLIS = 60000;
    // The server's standard error kept unread on the session; the rest is dropped as it arrives.
    static constexpr std::size_t STDERR_KEPT_BYTES = 8192;

    // Gives one sent packet back to the process-wide pool, at most once however often it runs.
    class PacketReturner {
    public:
        explicit PacketReturner(std::shared_ptr<common::util::Packet> packet) : packet_(std::move(packet)) {}
        void run();

    private:
        std::mutex mutex_;
        std::shared_ptr<common::util::Packet> packet_;  // guarded by mutex_; null once returned
    };

    AbstractSubsystem(const AbstractSubsystem&) = delete;
    AbstractSubsystem& operator=(const AbstractSubsystem&) = delete;
    virtual ~AbstractSubsystem();

    // The process-wide pool sent packets go back to; made on first use.
    static brenlow::ssh::PacketPool& getPacketPool();

    // The session channel filed on the connection under this subsystem's UUID; null when the
    // property is absent (the open failed) or holds something else.
    std::shared_ptr<SessionChannelNG> getSession() const;
    const std::string& getUUID() const noexcept { return uuid_; }
    const std::shared_ptr<brenlow::ssh::Connection>& getConnection() const noexcept { return con_; }

    // Blocks until one whole message has arrived and returns it without its length prefix. No
    // time limit. Throws common::ssh::SshException:
    // - "Negative message length in SFTP protocol." (reason 3) for a length of 2^31 or more;
    // - "Invalid message length in SFTP protocol [N]" (reason 3) above the context's maximum
    //   packet length, or when the buffer cannot be had;
    // - "The channel unexpectedly terminated" (reason 6) at end of stream;
    // - reason 6 with the I/O failure as cause for any other read failure; the SshException an
    //   SshIOException carries passes unchanged.
    // Each closes the channel (see the header comment).
    std::vector<std::uint8_t> nextMessage();
    // The same, waiting at most timeoutMillis (0 or less: without limit) for the message to arrive.
    // Nothing when no byte of a message came in that time; the subsystem stays usable then. A
    // message that started arriving must be whole by the same time, else SshException "Timed out
    // in the middle of an SFTP message" (reason 6), which closes the channel like any failed read.
    std::optional<std::vector<std::uint8_t>> nextMessage(std::int64_t timeoutMillis);

    // Fills in the packet's length prefix and sends the packet as one frame of channel data,
    // returning once the channel has taken all of it. The packet then belongs to the pool: the
    // caller must not touch it again. A failed send is logged ("Channel I/O error") and thrown as
    // common::ssh::SshException reason 6 with the failure's message and the failure as cause (the
    // SshException an SshIOException carries passes unchanged).
    void sendMessage(std::shared_ptr<common::util::Packet> packet);

    // The session channel has closed (either side). The base closes the input reader quietly.
    virtual void onCloseSession(SessionChannelNG& session);

protected:
    // Keeps the connection; opens nothing yet.
    explicit AbstractSubsystem(std::shared_ptr<brenlow::ssh::Connection> con);

    // Opens the session channel with the hooks' sizes and waits for it at most the open timeout;
    // on success files it on the connection under getUUID(). platform::IllegalStateException
    // "Could not open session channel" when it does not open in time or the open fails; the
    // channel is then left to the connection protocol. Call once, from the subclass's constructor.
    void openSession();

    // Stops close notifications reaching this object. Every subclass calls it first thing in its
    // own destructor: the hook is a virtual call, and by the time this base's destructor runs the
    // object is no longer the subclass a hook on another thread would dispatch to.
    void detachFromSession() noexcept;

    // The sizes of the session channel, asked once by openSession() before it exists.
    virtual std::int32_t getMaximumPacketSize() = 0;
    virtual UnsignedInteger32 getMaximumWindowSize() = 0;
    virtual UnsignedInteger32 getMinimumWindowSize() = 0;

    // For tests: how long openSession() waits.
    void setTimeout(std::int64_t millis) noexcept { timeout_ = millis; }

private:
    class CloseLink;
    class CloseListener;
    class Reader;

    // deadline: a monotonic time, or none. Nothing when no byte came before the deadline.
    std::optional<std::vector<std::uint8_t>> readFrame(std::optional<std::int64_t> deadline);
    void closeSessionQuietly() noexcept;

    std::shared_ptr<Reader> in_;  // set by openSession()
    const std::string uuid_;
    const std::shared_ptr<brenlow::ssh::Connection> con_;
    std::shared_ptr<SessionChannelNG> session_;  // set by openSession()
    std::int64_t timeout_ = OPEN_TIMEOUT_MILLIS;

    std::shared_ptr<CloseLink> closeLink_;

    std::mutex readMutex_;
    std::exception_ptr readFailure_;  // guarded by readMutex_: the first failure, rethrown by every later read

    std::mutex sendMutex_;  // held across one frame's blocking send
};

}  // namespace client::sftp
