#pragma once
// The base of the channel subsystems that exchange length-framed messages with the peer (the
// SFTP server, the public-key subsystem): each message is a uint32 length followed by that many
// bytes. The base reassembles frames however the channel's data is split, hands every message
// to the subclass in arrival order on the connection's "Subsystem.queue.in", sends replies
// directly or through the bounded "Subsystem.queue.out", and cleans up once when the channel
// ends. Messages not yet processed wait as bytes in one inbox, at most a window's worth; those
// still waiting when the channel closes are dropped. (Processed on the delivering thread, they
// skip the inbox and run before processMessage() returns.)
//
// A subsystem is always owned by a std::shared_ptr (its queued tasks hold it); it keeps only a
// weak reference to its channel, which owns it through the listener that init() adds. Once the
// channel is gone the subsystem behaves as if it were closed.
//
// Threads: processMessage() on the thread that delivers the channel's data, one call at a time;
// messages and clean-up tasks on the worker of "Subsystem.queue.in" (messages on the delivering
// thread itself once setProcessOnDeliveringThread() is on); sendMessage() from any thread. Locks: the reassembly lock
// (buffer and expected length) is taken before the pool's, the connection's queue and the channel's; the clean-up lock
// is held while cleanupSubsystem() and the channel's close run, so that concurrent clean-ups happen once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/util/ByteBuffer.h"
#include "common/util/ByteBufferPool.h"
#include "common/util/Packet.h"

namespace common::ssh {

class Channel;
class Connection;
class ConnectionAwareTask;
class ProtocolContext;

class Subsystem : public std::enable_shared_from_this<Subsystem> {
public:
    // Outgoing packets queued at most, and their bytes at most, while the outgoing queue is on.
    static constexpr std::int32_t MAXIMUM_QUEUED_MESSAGES = 128;
    static constexpr std::int32_t MAXIMUM_QUEUED_BYTES = 16777216;

    // The process-wide ids of "Subsystem.queue.in" and "Subsystem.queue.out".
    static int incomingQueue();
    static int outgoingQueue();

    // `name` appears in log lines.
    explicit Subsystem(std::string name);
    Subsystem(const Subsystem&) = delete;
    Subsystem& operator=(const Subsystem&) = delete;
    virtual ~Subsystem();

    // Releases what the subclass holds; called once, by cleanup(), before the channel closes.
    virtual void cleanupSubsystem() = 0;
    // Runs a subclass task at once on the calling thread (normally the worker of
    // "Subsystem.queue.in"), or queues it under `queueId` when the process-wide property
    // "tolvane.additionalSFTPIncomingQueue" is "true". A failure of a task run at once is logged
    // ("Caught error in processing SFTP message") and ends the subsystem with cleanup().
    virtual void executeOperation(int queueId, std::shared_ptr<ConnectionAwareTask> task);
    // Binds the subsystem to its session channel and context and starts listening to the
    // channel's end. The subsystem must already be owned by a std::shared_ptr. The context must
    // outlive the subsystem.
    virtual void init(const std::shared_ptr<Channel>& session, ProtocolContext& context);
    // Processes the messages on the thread that calls processMessage(), before it returns, instead
    // of handing them to "Subsystem.queue.in": no thread hand-off per request. Only for a channel
    // whose data arrives on a thread of its own that may block on file I/O, such as a pipe's reader;
    // never on a transport's thread, which would stall every other channel behind one request. A
    // clean-up from another thread waits for the message being processed. Set before init().
    void setProcessOnDeliveringThread(bool on) noexcept { processOnDeliveringThread_ = on; }

    // Processes one message (without its length prefix); called on "Subsystem.queue.in", one
    // message at a time. Call onFreeMessage() once done with it. A platform::IOException ends the
    // subsystem ("Failed to process SFTP message" and cleanup()).
    virtual void onMessageReceived(std::vector<std::uint8_t> message) = 0;
    // Drops the subclass's references; called by free() before the final clean-up.
    virtual void onSubsystemFree() = 0;

    // Takes one piece of the channel's data (position to limit) and consumes all of it. Throws
    // platform::IOException "Session is closed" when the channel is closed.
    void processMessage(common::util::ByteBuffer& data);

    // Sends one message: a Packet holding the length placeholder and the message. Throws
    // platform::IOException when the packet (placeholder included) exceeds the maximum packet
    // length, when the outgoing queue is full (the channel is then closed) or when the channel
    // is closed. With the process-wide property "tolvane.outgoingSubsystemQueue" "true" the send
    // is queued on "Subsystem.queue.out"; otherwise it happens on the calling thread, which
    // blocks while the channel's window is closed.
    void sendMessage(common::util::Packet packet);
    // Sends one message on the calling thread; the packet's length prefix is filled in.
    void doSendMessage(common::util::Packet& packet);
    // Gives the window space of a processed message (its length plus the 4 bytes of its prefix)
    // back to the channel. A refusal of the channel becomes platform::IllegalStateException with
    // the channel's failure as its cause.
    void onFreeMessage(std::span<const std::uint8_t> message);

    // Once only: cleanupSubsystem(), then an ordinary close of the channel. Later calls do nothing.
    void cleanup();
    // The final release, when the channel is freed: onSubsystemFree(), cleanup(), and the
    // reassembly buffer back to the pool.
    void free();

    // The channel's connection, or null before init() or once it is gone.
    std::shared_ptr<Connection> getConnection() const;
    // Throws platform::IllegalStateException before init().
    ProtocolContext& getContext() const;
    const std::string& getName() const noexcept { return name_; }
    // The largest frame taken from the peer, length prefix included; 0 before init(). A longer
    // one ends the connection.
    std::uint32_t incomingLimit() const noexcept { return incomingLimit_; }

    class SubsystemChannelListener;
    class SendMessageTask;
    class DrainInboxTask;
    class CloseCleanupTask;
    class EOFCleanupTask;

protected:
    // Reassembles frames from the data and queues each message; see processMessage().
    void parseMessage(common::util::ByteBuffer& data);

private:
    std::shared_ptr<Channel> channel() const { return session_.lock(); }
    // Moves as much of the data as fits behind the unread bytes, leaving the buffer for reading.
    void refill(common::util::ByteBuffer& data);
    std::int32_t readLength();
    bool acceptableLength(std::int32_t length) const;
    void giveBackWindow(Channel& channel, std::uint64_t count);
    void requestDisconnect(const std::shared_ptr<Connection>& connection);
    void takeBackQueued(std::int32_t size);
    // Hands the inbox's messages to onMessageReceived one by one, on "Subsystem.queue.in", until
    // it is empty; once the channel has closed, drops what is left instead.
    void drainInbox();
    // With processing on the delivering thread: waits until no other thread is processing a message.
    void awaitDeliveringThreadIdle();
    // Runs the messages on the calling thread, in order, until the channel ends or a clean-up
    // starts, when the rest are dropped.
    void runHere(std::vector<std::vector<std::uint8_t>>& messages);
    // Hands one message to onMessageReceived; an I/O failure ends the subsystem, any other is logged.
    void deliver(std::vector<std::uint8_t> message);

    // Read bytes at the inbox's front are let go once there are this many.
    static constexpr std::size_t INBOX_COMPACTION_BYTES = 65536;

    std::atomic<std::int32_t> queuedMessages_{0};
    std::atomic<std::int32_t> queuedBytes_{0};
    std::weak_ptr<Channel> session_;
    ProtocolContext* context_ = nullptr;
    const std::string name_;
    std::uint32_t maximumPacketLength_ = 0;  // M, set by init()
    std::uint32_t incomingLimit_ = 0;        // the largest frame the reassembly buffer holds

    std::mutex bufferMutex_;
    std::unique_ptr<common::util::ByteBuffer> buffer_;  // guarded by bufferMutex_
    common::util::ByteBufferPool* pool_ = nullptr;
    std::int32_t expectedLength_ = -1;  // guarded by bufferMutex_
    bool protocolError_ = false;        // guarded by bufferMutex_: the rest of the data is dropped

    // Whole messages waiting for "Subsystem.queue.in", each a uint32 length and its bytes. Its
    // size is bounded by the channel's window: a message's window space comes back only once it
    // has been processed. Taken after the reassembly lock.
    std::mutex inboxMutex_;
    std::vector<std::uint8_t> inbox_;  // guarded by inboxMutex_
    std::size_t inboxStart_ = 0;       // guarded by inboxMutex_: the first unread byte
    bool draining_ = false;            // guarded by inboxMutex_: a DrainInboxTask is queued or running
                                       // (or, on the delivering thread, a drain is running)
    std::condition_variable drained_;  // draining_ went false, with processOnDeliveringThread_
    std::thread::id drainingThread_;   // guarded by inboxMutex_: who drains on the delivering thread
    bool processOnDeliveringThread_ = false;
    std::atomic<bool> cleanupStarted_{false};  // with processOnDeliveringThread_: the rest is dropped

    enum class CleanupState { NOT_STARTED, RUNNING, DONE };
    std::mutex cleanupMutex_;
    std::condition_variable cleanupEnded_;
    CleanupState cleanupState_ = CleanupState::NOT_STARTED;  // guarded by cleanupMutex_
    std::thread::id cleanupThread_;                          // guarded by cleanupMutex_: who runs it
};

}  // namespace common::ssh
