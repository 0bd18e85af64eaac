#pragma once
// The base of every SSH channel (RFC 4254 section 5) in both roles: its flow-control windows and
// cache, its open, end-of-file and close handshake, its data path in both directions, its channel
// requests, and the streams applications read and write it through.
//
// Ownership: channels live in std::shared_ptr (the connection service's table, queued tasks and
// the application share them); the service and the connection are held weakly, so a channel never
// keeps its connection alive. Both streams refer back to the channel weakly and stay with it for its
// whole life, freed or not, so a getter never answers null: after the close the output stream's
// writes fail with "Channel has been closed" and its close does nothing, and the input stream hands
// back what was cached, then end of stream.
//
// Construction is two-phase: C++ cannot call the subclass's createCache from the base
// constructor, so the cache is made on the first create, open, getCache or getInputStream,
// exactly once (the connection service always calls create or open before any data can arrive).
//
// Threads and locks (lock order: channel -> remote window; cache -> local window):
// - channelMutex() guards the channel's lifecycle (ChannelLifecycle: its phase and its EOF and
//   close facts), the close decision, the open and confirmation steps and the blocking send's
//   slicing loop; threads wait on it for window space and for the close. It stays recursive
//   because the hooks asked under it re-enter it (canClose of a forwarding channel, the output
//   stream's close around sendEOF, a deferred open answered under it).
// - Every change of the lifecycle is made under the channel's lock, and then published as one
//   packed word; the getters (isOpen, isLocalEOF, ...) read that word without the lock, so they may
//   be called under the cache's, a window's or the service's table lock.
// - Listeners are called with the channel's lock released. A close completion that another
//   thread requests while our closing notifications still run is deferred to the end of those
//   notifications, so every listener hears onChannelClosing before onChannelClose.
// - Received data is checked on the service's dispatch thread and delivered by tasks of the
//   connection's "ConnectionProtocol.channelDataIn" queue; completion runs on the callbacks queue.
// - A blocking send may run on any thread except the socket's selector thread.
//
// Failures raised by hooks and listeners are not caught: they pass to whoever drove the step.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brenlow/ssh/CachingDataWindow.h"
#include "brenlow/ssh/ChannelDataWindow.h"
#include "brenlow/ssh/ChannelLifecycle.h"
#include "brenlow/ssh/ChannelWindowBudget.h"
#include "brenlow/ssh/ConnectionMessageNumbers.h"
#include "brenlow/ssh/SshMessage.h"
#include "common/ssh/Channel.h"
#include "common/ssh/ChannelEventListener.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Clock.h"

namespace brenlow::ssh {

class ChannelNG;
class ChannelRequestFuture;
class Connection;
class ConnectionProtocol;
class SshContext;

// Bytes with a shared owner: a view [offset, offset + length) of a vector that every holder keeps
// alive. Outgoing slices and received payloads travel this way between threads, so a message still
// queued after its sender returned (or failed) never points into freed storage.
struct SharedBytes {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t offset = 0;
    std::size_t length = 0;

    SharedBytes() = default;
    SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> b, std::size_t off, std::size_t len);
    // Copies once into a new shared vector.
    static SharedBytes copyOf(std::span<const std::uint8_t> data);

    std::span<const std::uint8_t> span() const noexcept;
    // The next n bytes as their own view; this one moves past them.
    SharedBytes take(std::size_t n);
    std::size_t remaining() const noexcept { return length; }
    bool hasRemaining() const noexcept { return length > 0; }
};

// The blocking byte stream through which applications write a channel. Type below 0 writes
// ordinary data, 0 and above extended data of that code. Flushing does nothing: every write is
// queued for the socket, and written when the socket's queue was idle, before it returns. Any
// thread except a selector thread.
class ChannelOutputStream {
public:
    ChannelOutputStream(std::weak_ptr<ChannelNG> channel, std::int32_t type);
    virtual ~ChannelOutputStream() = default;
    ChannelOutputStream(const ChannelOutputStream&) = delete;
    ChannelOutputStream& operator=(const ChannelOutputStream&) = delete;

    // Sends the channel's EOF once, under the channel's lock, unless the channel is closing.
    virtual void close();
    // Returns once the peer's window has let every byte go and the last message was written;
    // every failure of the blocking send passes unchanged.
    virtual void write(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length);
    // The low 8 bits.
    virtual void write(std::int32_t b);

    void write(std::span<const std::uint8_t> data) { write(data, 0, static_cast<std::int32_t>(data.size())); }
    void flush() {}
    bool isClosed() const noexcept { return closed_.load(); }
    std::int32_t getType() const noexcept { return type_; }

private:
    std::shared_ptr<ChannelNG> lockChannel() const;

    std::weak_ptr<ChannelNG> channel_;
    const std::int32_t type_;
    std::atomic<bool> closed_{false};
};

class ChannelNG : public common::ssh::Channel,
                  public CachingDataWindow::Owner,
                  public ConnectionMessageNumbers,
                  public std::enable_shared_from_this<ChannelNG> {
public:
    using UnsignedInteger32 = common::util::UnsignedInteger32;

    static constexpr std::int32_t CHANNEL_NEW = 0;
    static constexpr std::int32_t CHANNEL_OPEN = 1;
    static constexpr std::int32_t CHANNEL_CLOSING = 2;

    static constexpr std::int32_t SSH_EXTENDED_DATA_STDERR = 1;

    // Waits and slices of the data path.
    static constexpr std::int64_t WINDOW_WAIT_SLICE_MILLIS = 500;
    static constexpr std::int64_t DEFAULT_WINDOW_WAIT_MILLIS = 120000;
    static constexpr std::int64_t SENT_WAIT_SLICE_MILLIS = 1000;
    static constexpr std::int64_t SENT_WAIT_MILLIS = 120000;
    // Queued data of one channel not yet written to the socket past which a sender waits.
    static constexpr std::int64_t OUTGOING_BACKLOG_BYTES = 256 * 1024;
    // What a waiting sender is woken at: well below the backlog, so it is woken once per run of
    // writes rather than once per write buffer.
    static constexpr std::int64_t OUTGOING_RESUME_BYTES = OUTGOING_BACKLOG_BYTES / 4;
    static constexpr std::int64_t READ_WAIT_SLICE_MILLIS = 1000;

    class ChannelInputStream;
    // Outgoing messages of the channel (defined in ChannelNG.cpp).
    class ChannelData;
    class WindowAdjust;
    class ChannelEOF;
    class ChannelClose;
    class ChannelRequest;
    class RequestSuccess;
    class RequestFailure;

    // closeFuture null: a new one. autoConsume is ignored: received data always goes to the cache
    // when there is one.
    ChannelNG(std::string channelType, std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
              UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize,
              std::shared_ptr<ChannelRequestFuture> closeFuture, bool autoConsume);
    ChannelNG(std::string channelType, std::int32_t maximumPacketSize, UnsignedInteger32 initialWindowSize,
              UnsignedInteger32 maximumWindowSize, UnsignedInteger32 minimumWindowSize);
    ~ChannelNG() override;
    ChannelNG(const ChannelNG&) = delete;
    ChannelNG& operator=(const ChannelNG&) = delete;

    // ---- Virtual hooks, in slot order. Subclasses' own virtuals go between close and canClose.

    // Orderly close: close(false).
    virtual void close();
    // Asked under the channel's lock before an orderly close queues our CLOSE.
    virtual bool canClose() { return true; }
    // Called once (see the header comment) with the initial window size; the default makes a
    // cache of that capacity charging this channel's local window. Null: the channel consumes its
    // input itself.
    virtual std::shared_ptr<CachingDataWindow> createCache(std::int32_t maximumWindowSpace);
    // The type-specific data of our SSH_MSG_CHANNEL_OPEN.
    virtual std::optional<std::vector<std::uint8_t>> createChannel() = 0;
    // The diagnostic dump, when the property tolvane.channelDebug is "true".
    virtual void log();
    virtual void onChannelClosed() = 0;
    virtual void onChannelClosing() = 0;
    // Received data; the span is valid for the call only. Default: into the cache.
    virtual void onChannelData(std::span<const std::uint8_t> data);
    // A forced close reports its cause. Default: nothing.
    virtual void onChannelError(std::exception_ptr cause) {}
    virtual void onChannelFree() = 0;
    // Opened by the peer and confirmed; called by the connection service after the confirmation.
    virtual void onChannelOpen() = 0;
    virtual void onChannelOpenConfirmation() = 0;
    virtual void onChannelOpenFailure() {}
    // A received channel request; the hook alone decides whether to reply (sendRequestResponse).
    virtual void onChannelRequest(const std::string& requestType, bool wantReply,
                                  const std::optional<std::vector<std::uint8_t>>& data) = 0;
    // Received extended data, already charged to the local window; valid for the call only.
    // Default: a channel without cache re-evaluates its window; otherwise nothing.
    virtual void onExtendedData(std::span<const std::uint8_t> data, std::int32_t type);
    virtual void onLocalEOF() = 0;
    // Default: close(false).
    virtual void onRemoteClose();
    virtual void onRemoteEOF() = 0;
    // The peer opened this channel with that type-specific data. May throw ChannelOpenException
    // or WriteOperationRequest (the answer comes later through the connection service).
    virtual std::optional<std::vector<std::uint8_t>> openChannel(
        const std::optional<std::vector<std::uint8_t>>& requestData) = 0;

    // ---- common::ssh::Channel.
    State getState() const override;
    std::shared_ptr<common::ssh::Connection> getConnection() const override;
    // Set when the peer's EOF arrives (before the data queued ahead of it has been delivered).
    bool isRemoteEOF() const override { return snapshot().isRemoteEOF(); }
    // Set once the peer's EOF has been processed, after every byte sent before it was delivered;
    // what readers test, so that no queued data is cut off.
    bool isRemoteEOFDelivered() const noexcept { return snapshot().isEOFDelivered(); }
    // A null listener is ignored.
    void addEventListener(std::shared_ptr<common::ssh::ChannelEventListener> listener) override;
    void close(bool forceClose) override;
    // CachingDataWindow::Owner as well. IOException "Data length of N bytes exceeded available
    // window space of M bytes." when the count exceeds the space.
    void consumeWindowSpace(std::int32_t count) override;
    void consumeWindowSpace(std::uint32_t count) override;
    // Copies once, then sends as ordinary data without callback.
    void sendChannelDataAndBlock(std::span<const std::uint8_t> data) override;

    // ---- CachingDataWindow::Owner.
    UnsignedInteger32 getLocalWindowSpace() const override;
    UnsignedInteger32 getLocalWindowCeiling() const override { return localWindow_.getWindowCeiling(); }
    std::optional<std::uint32_t> localWindowSpace() const override {
        return static_cast<std::uint32_t>(getLocalWindowSpace().longValue());
    }

    // ---- Lifecycle, driven by the connection service.
    // Records the local id and answers createChannel.
    std::optional<std::vector<std::uint8_t>> create(std::int32_t localId);
    // Records both ids and the remote window from the peer's sizes; answers openChannel.
    std::optional<std::vector<std::uint8_t>> open(std::int32_t localId, std::int32_t remoteId,
                                                  UnsignedInteger32 remoteWindow, std::int32_t remotePacket,
                                                  const std::optional<std::vector<std::uint8_t>>& requestData);
    // IllegalStateException "Duplicate channel open confirmation" unless the state is new; a
    // channel closed before the peer's confirmation arrived is not open again.
    void confirmOpen();
    // confirmOpen in two steps, for the end that sends the confirmation: the state is open before
    // the confirmation can reach the peer, whose data may then come back at once on another
    // thread; the future and the listeners follow once it is out. markOpen throws as confirmOpen.
    void markOpen();
    void completeOpen();
    // The open failed: open future failure, onChannelOpenFailure; the close future (failure) and
    // every outstanding request complete too, so nobody waits on a channel that never opened.
    void fail();
    // Queues the close-completion task on the callbacks queue; the task works once.
    void completeClose();
    void free();
    // Our EOF, once, while open and not closing.
    void sendEOF();
    // The peer's EOF and CLOSE, from the channelDataIn queue.
    void processChannelEOF();
    void processChannelClose();
    // The peer's EOF and CLOSE as they arrive, checked against the lifecycle in one step: false
    // for a message the channel's state does not allow (see ChannelLifecycle).
    bool acceptRemoteEOF();
    bool acceptRemoteClose();
    // First setting, whatever the state; false when already set.
    bool compareAndSetRemoteEOF();
    bool compareAndSetReceivedClose();

    void setConnectionProtocol(const std::shared_ptr<ConnectionProtocol>& connectionProtocol);
    void setConnection(const std::shared_ptr<Connection>& connection);
    void setRemoteId(std::int32_t remoteId) noexcept { remoteId_.store(remoteId); }
    void setRemoteWindow(UnsignedInteger32 windowSpace, std::int32_t packetSize);

    // ---- Data path.
    // Where a received data message's bytes lie in it, and their extended-data type if any.
    struct ReceivedData {
        std::size_t offset = 0;
        std::size_t length = 0;
        bool extended = false;
        std::int32_t type = 0;
    };
    // Validates a received data or extended-data message (number first), charges what must be
    // charged on arrival, and answers where its bytes are; deliverChannelData hands them on, on
    // the channelDataIn queue or in its place. IOExceptions: "Channel data received before channel
    // open for id N", the length check, and a peer that sends more than the window we gave it.
    ReceivedData receiveChannelData(std::span<const std::uint8_t> message);
    // The bytes of a message receiveChannelData accepted: to the cache or the subclass.
    void deliverChannelData(const ReceivedData& received, std::span<const std::uint8_t> bytes);
    // True when onChannelData and onExtendedData never wait (the cache's put and ours never do):
    // data may then be delivered on the thread that decoded it, while no earlier delivery of the
    // connection is queued. A subclass whose hooks may wait answers false, and its data always
    // takes the connection's channelDataIn queue.
    virtual bool deliversInPlace() const { return true; }
    // 1 <= length <= available and length <= the local packet size, else IOException
    // "Invalid channel data length L (available=A, maximum=M)". No side effects.
    static void validateChannelData(const ChannelNG& channel, std::int32_t length, std::int32_t available);
    // IOException "Channel window adjustment before channel open" unless open or closing.
    void receiveWindowAdjust(const UnsignedInteger32& count);
    void processChannelData(std::span<const std::uint8_t> data);
    void processExtendedData(std::span<const std::uint8_t> data, std::int32_t type);

    // Takes the connection's window budget (ConnectionProtocol::getWindowBudget) and reserves the
    // initial window from it, cutting the window down to what the budget grants. The connection
    // service calls it before our open or open confirmation announces the window; a channel
    // that never had it called is bound by no budget.
    void grantInitialWindow();
    // Gives the channel's share of the budget back, once; the window grows no further after it.
    void releaseWindowBudget() noexcept;
    // The bytes of the connection's budget the channel holds.
    std::int64_t getReservedWindowSpace() const;

    void evaluateWindowSpace();
    // Window space + unread cached bytes <= the local window's adjustment floor.
    bool checkWindowSpace();
    // Tops the window up to its ceiling, first reserving from the budget what takes the channel
    // towards its maximum.
    void sendWindowAdjust();
    void sendWindowAdjust(const UnsignedInteger32& count);
    // Credits the remote window and wakes blocked senders.
    void adjustWindow(const UnsignedInteger32& count);

    // Cuts the data into messages within the peer's packet size and window, queues them and
    // writes them out itself when the socket's queue is idle; returns once the last one is queued
    // and this channel's unwritten bytes are within OUTGOING_BACKLOG_BYTES, so a sender keeps the
    // socket busy without waiting for each packet. Callback then runs on the callbacks queue. Type
    // below 1 is ordinary data. Call with no lock held that a socket task may take.
    // IllegalStateException on the selector thread; IOException "Channel has been closed",
    // "Timeout whilst waiting for window space on channel T id=N", "Timeout waiting for data to be
    // sent on channel N".
    void sendChannelDataAndBlock(SharedBytes data, std::int32_t type, std::function<void()> callback);
    // Copies the range once, then as above with type 0.
    void sendChannelDataAndBlock(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length,
                                 std::function<void()> callback);
    void sendData(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length);
    void sendExtendedData(std::span<const std::uint8_t> data, std::int32_t offset, std::int32_t length,
                          std::int32_t type);

    // ---- Requests.
    // Requests and replies go out only until our CLOSE is queued (what the closing notifications
    // send still precedes it): after it the peer may have freed the channel's number.
    // Always asks for a reply; the future joins the queue before the message is queued. On a
    // closed channel nothing is sent and the future fails.
    void sendChannelRequest(const std::string& requestType, bool wantReply,
                            const std::optional<std::vector<std::uint8_t>>& data,
                            const std::shared_ptr<ChannelRequestFuture>& future);
    // platform::IOException "Channel has been closed" on a closed channel; nothing is sent.
    void sendChannelRequest(const std::string& requestType, bool wantReply,
                            const std::optional<std::vector<std::uint8_t>>& data) override;
    // On a closed channel the reply is dropped.
    void sendRequestResponse(bool success);
    // IllegalStateException "Unsolicited channel request response" when nothing is outstanding.
    void processChannelRequestResponse(bool success);

    // ---- Streams.
    // IllegalStateException "Channel is configured to auto consume input, therefore,
    // ChannelInputStream is not available" without a cache. Always the same stream.
    std::shared_ptr<ChannelInputStream> getInputStream();
    // The ordinary-data stream; always the same one, also once the channel was freed.
    std::shared_ptr<ChannelOutputStream> getOutputStream();

    // ---- Extended data kept for a reader.
    // Extended data of `type` is kept for the application (a session's standard error) rather than
    // dropped. SSH has one window per channel for data and extended data (RFC 4254 section 5.2): up
    // to `share` unread bytes of the kept type are given back to the peer on arrival, so ordinary
    // data goes on flowing while they sit unread; bytes past the share hold the window until
    // extendedDataRead reports them read, so what the peer can make us keep stays bounded. A type
    // of -1 keeps none: all extended data is then charged on arrival. Best called before the channel
    // opens; a later call gives back what the previous rule held.
    void keepExtendedData(std::int32_t type, std::int64_t share);
    // The application has read count bytes of the kept extended data: what was held back is charged
    // and the window reopens once it has run low. Takes the local window's lock; call it with no
    // lock of the reader's store held.
    void extendedDataRead(std::int64_t count);
    // Kept extended data received and not yet read, charged or held back.
    std::int64_t getUnreadExtendedData() const;

    // ---- Accessors.
    std::shared_ptr<ConnectionProtocol> getConnectionProtocol() const;
    std::shared_ptr<Connection> getSshConnection() const;
    // IllegalStateException before the channel has a connection service.
    SshContext& getContext() const;
    ChannelDataWindow& getLocalWindow() noexcept { return localWindow_; }
    const ChannelDataWindow& getLocalWindow() const noexcept { return localWindow_; }
    // Null before the peer's sizes are known.
    std::shared_ptr<ChannelDataWindow> getRemoteWindow() const;
    std::int32_t getLocalPacket() const { return localWindow_.getPacketSize(); }
    // 0 before the remote window exists.
    std::int32_t getRemotePacket() const;
    std::shared_ptr<CachingDataWindow> getCache();
    std::shared_ptr<ChannelRequestFuture> getOpenFuture() const noexcept { return openFuture_; }
    std::shared_ptr<ChannelRequestFuture> getCloseFuture() const noexcept { return closeFuture_; }
    // The lifecycle as last published: the getters below read it, and so may any caller that must
    // not take the channel's lock. A decision that depends on it is taken under that lock.
    ChannelLifecycle snapshot() const noexcept {
        return ChannelLifecycle::unpack(published_.load(std::memory_order_acquire));
    }
    bool isLocalEOF() const noexcept { return snapshot().isLocalEOF(); }
    bool isOpen() const noexcept { return snapshot().isOpen(); }
    bool isClosing() const noexcept { return snapshot().isClosing(); }
    // Closing, or completed (a close on a dead connection completes without the closing state).
    bool isChannelClosed() const noexcept { return snapshot().isClosed(); }
    bool wasConfirmed() const noexcept { return snapshot().isConfirmed(); }
    bool isSentClose() const noexcept { return snapshot().isSentClose(); }
    bool isReceivedClose() const noexcept { return snapshot().isReceivedClose(); }
    bool isCompletedClose() const noexcept { return snapshot().isCompletedClose(); }
    std::int32_t getChannelState() const noexcept { return static_cast<std::int32_t>(snapshot().phase()); }
    const std::string& getChannelType() const noexcept { return channelType_; }
    std::int32_t getLocalId() const noexcept { return localId_.load(); }
    std::int32_t getRemoteId() const noexcept { return remoteId_.load(); }
    std::recursive_mutex& channelMutex() const noexcept { return mutex_; }

    // Records a failure for the next forced close to report.
    void setFailureCause(std::exception_ptr cause);

    // DEBUG "{} channel={} remote={} localWindow={} remoteWindow={}".
    void log(const std::string& message, std::exception_ptr error = nullptr);
    // DEBUG "{} {} channel={} ..." with the action first.
    void log(const std::string& action, const std::string& message);
    void logMessage(const std::string& messageName) { log("Sent", messageName); }

    // The clock the send's time limits are measured on; it must outlive the channel.
    void setClock(const platform::Clock& clock) noexcept { clock_.store(&clock); }
    const platform::Clock& getClock() const noexcept { return *clock_.load(); }

protected:
    // Wakes every thread waiting on the channel's lock (blocked senders, close waiters).
    void notifyChannel() { channelChanged_.notify_all(); }
    // Waits on the channel's lock, held once by `held`, for at most millis.
    void waitOnChannel(std::unique_lock<std::recursive_mutex>& held, std::int64_t millis);

private:
    class CloseCompletionTask;

    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> copyListeners();
    void ensureCache();
    bool isSelectorThread() const;
    std::int64_t windowWaitLimitMillis() const;
    void postMessage(std::shared_ptr<SshMessage> message);
    // A data message whose write the sender makes itself (flushMessages) once unlocked.
    void postDataUnflushed(std::shared_ptr<ChannelData> message);
    void flushMessages();
    // A data message of `count` bytes reached the socket: wakes a sender held by the backlog.
    void dataWritten(std::int32_t count);
    void runCloseCompletion();
    // Applies one transition to the lifecycle under the channel's lock and publishes the result.
    template <typename Transition>
    auto changeLifecycle(Transition&& transition);
    void publishLifecycleLocked() noexcept { published_.store(lifecycle_.pack(), std::memory_order_release); }
    // The cache once it exists, without making it.
    std::shared_ptr<CachingDataWindow> readyCache() const noexcept;
    // Ends our closing notifications; starts a completion that was deferred while they ran.
    void finishClosingNotifications(bool failed);
    void failOutstandingRequests();
    std::string remoteWindowText() const;
    // Under the local window's lock: holds up to `target` bytes of the budget and limits the
    // window's ceiling to what is held.
    void reserveWindowLocked(std::int64_t target);

    mutable std::recursive_mutex mutex_;
    std::condition_variable_any channelChanged_;

    std::weak_ptr<ConnectionProtocol> connectionProtocol_;  // guarded by refsMutex_
    std::weak_ptr<Connection> connection_;                  // guarded by refsMutex_
    mutable std::mutex refsMutex_;

    const std::string channelType_;
    std::exception_ptr failureCause_;  // guarded by mutex_
    ChannelDataWindow localWindow_;
    std::shared_ptr<ChannelDataWindow> remoteWindow_;  // guarded by refsMutex_
    std::shared_ptr<CachingDataWindow> cache_;         // set once by ensureCache, before cacheMade
    std::once_flag cacheOnce_;
    const std::int32_t cacheSize_;

    ChannelLifecycle lifecycle_;  // guarded by mutex_
    // lifecycle_ packed, stored under mutex_ after each transition; read anywhere.
    std::atomic<std::uint32_t> published_{ChannelLifecycle().pack()};

    std::mutex listenersMutex_;
    std::deque<std::shared_ptr<common::ssh::ChannelEventListener>> listeners_;  // guarded by listenersMutex_

    std::shared_ptr<ChannelRequestFuture> openFuture_;
    std::mutex requestsMutex_;
    std::deque<std::shared_ptr<ChannelRequestFuture>> requestFutures_;  // guarded by requestsMutex_
    std::shared_ptr<ChannelRequestFuture> closeFuture_;

    std::mutex streamsMutex_;
    std::shared_ptr<ChannelInputStream> inputStream_;    // guarded by streamsMutex_
    std::shared_ptr<ChannelOutputStream> outputStream_;  // guarded by streamsMutex_

    // Ordinary data received and not yet charged to the local window (queued for delivery or
    // sitting in the cache): what the peer has sent against the space we advertised. Guarded by
    // the local window's lock.
    std::int64_t unconsumed_ = 0;
    // Bytes of this channel's data messages queued and not yet written to the socket. Atomic, so
    // the socket task's per-packet count needs no channel lock (a sender holds that lock while it
    // queues); it takes the lock only to wake a sender that waits on the backlog.
    std::atomic<std::int64_t> unwritten_{0};
    // Senders waiting on the backlog: changed under mutex_, read without it by the writer,
    // which takes mutex_ only to wake one.
    std::atomic<int> backlogWaiters_{0};
    // Kept extended data (keepExtendedData): its type (-1: none) and share, the unread bytes charged
    // within the share, and the unread bytes past it, held back from the window like unconsumed_.
    // Guarded by the local window's lock.
    std::int64_t keptExtendedType_ = -1;
    std::int64_t keptExtendedShare_ = 0;
    std::int64_t extendedCharged_ = 0;
    std::int64_t extendedHeld_ = 0;
    // The connection's window budget once grantInitialWindow took it, and the bytes of it this
    // channel holds (the local window never grows past them). Guarded by the local window's lock.
    std::shared_ptr<ChannelWindowBudget> windowBudget_;
    std::int64_t windowReserved_ = 0;
    bool windowBudgetReleased_ = false;

    std::atomic<std::int32_t> localId_{0};
    std::atomic<std::int32_t> remoteId_{0};
    const bool autoConsume_ = false;
    std::atomic<const platform::Clock*> clock_;
};

// The blocking stream over a channel's cache (or any cache the channel hands it, such as a
// second one for standard error). Reading charges the cache's owner and tops the channel's window
// up when it runs low. Bytes already cached are always delivered before end of stream.
class ChannelNG::ChannelInputStream {
public:
    ChannelInputStream(std::shared_ptr<CachingDataWindow> cache, std::shared_ptr<ChannelNG> channel);
    virtual ~ChannelInputStream() = default;
    ChannelInputStream(const ChannelInputStream&) = delete;
    ChannelInputStream& operator=(const ChannelInputStream&) = delete;

    // Marks closed, closes the cache (its bytes stay readable) and wakes a waiting reader.
    virtual void close();
    // IOException "Stream closed." after close; else the unread bytes.
    virtual std::int32_t available();
    // A byte as 0..255, or -1 at end of stream.
    virtual std::int32_t read();
    // The count, or -1 at end of stream (stream closed, channel closed or the peer's EOF, with
    // nothing left cached). Waits without limit, woken by whatever ends the wait.
    virtual std::int32_t read(std::span<std::uint8_t> dest, std::int32_t offset, std::int32_t length);

    std::int32_t read(std::span<std::uint8_t> dest) { return read(dest, 0, static_cast<std::int32_t>(dest.size())); }
    bool isClosed() const noexcept { return closed_.load(); }

private:
    bool endOfStream() const;

    std::shared_ptr<CachingDataWindow> cache_;
    // Weak: the channel holds its stream, and an application may drop a channel it never closed.
    std::weak_ptr<ChannelNG> channel_;
    const bool hasChannel_;
    std::atomic<bool> closed_{false};
};

}  // namespace brenlow::ssh
