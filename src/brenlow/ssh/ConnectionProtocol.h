#pragma once
// The SSH connection service of RFC 4254 for one authenticated connection, in both roles: the
// channel table and its ids, the dispatch of message numbers 80 to 100, opening and closing
// channels in both directions, channel and global requests, and the keep-alive ping.
//
// Threads and locks:
// - processMessage runs on the transport's ordered queue for received service messages, one
//   message at a time; data, extended data and window adjustments, which never wait, may run in
//   that queue's place on the thread that decoded them while the queue is idle. Received data,
//   extended data, EOF and CLOSE are handed on to this service's queue
//   "ConnectionProtocol.channelDataIn", so each channel sees them in arrival order; data is
//   delivered in that queue's place when it is idle. Close completion and the ping run on
//   "ExecutorOperationSupport.callbacks".
// - The channel table (ChannelIdTable: the channels, the free ids and who else holds an id) has
//   its own lock, always the innermost: no channel code, listener or transport call runs under
//   it, so a thread holding a channel's lock may take it, and stop() closes the channels over a
//   copy.
// - globalRequestMutex_ is the service's lock for sendGlobalRequestAndWait, held for the whole
//   wait; the receive side never takes it. slotMutex_ guards only the outstanding-request slot.
//
// Lifetime: the Connection owns the service (its manager attaches it); the service refers to
// the connection and to its transport weakly, so neither keeps the other alive.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ChannelIdTable.h"
#include "brenlow/ssh/ChannelWindowBudget.h"
#include "brenlow/ssh/ConnectionMessageNumbers.h"
#include "brenlow/ssh/Service.h"
#include "brenlow/ssh/SshContext.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Clock.h"

namespace brenlow::ssh {

class ChannelNG;
class Connection;
class GlobalRequest;
class GlobalRequestHandler;
class SshContext;
class SshMessage;
class SshTransport;

class ConnectionProtocol : public common::ssh::ExecutorOperationSupport,
                           public Service,
                           public ConnectionMessageNumbers,
                           public std::enable_shared_from_this<ConnectionProtocol> {
public:
    // Open-failure reason codes.
    static constexpr std::int32_t ADMINISTRATIVELY_PROHIBITED = 1;
    static constexpr std::int32_t CONNECT_FAILED = 2;
    static constexpr std::int32_t UNKNOWN_CHANNEL_TYPE = 3;
    static constexpr std::int32_t RESOURCE_SHORTAGE = 4;

    static constexpr std::int32_t MINIMUM_PACKET_SIZE = 4096;
    static constexpr std::size_t MAXIMUM_NAME_LENGTH = 256;
    static constexpr std::int64_t DEFAULT_PING_TIMEOUT_MILLIS = 60000;
    // The domain the vendor-specific request names end in.
    static constexpr std::string_view VENDOR_DOMAIN = "tolvane.com";
    static constexpr std::string_view PING_REQUEST = "ping@tolvane.com";

    // The process-wide queue id of "ConnectionProtocol.channelDataIn".
    static int channelDataInQueue();

    // Takes the transport's context and Connection (which must exist by now) and fills the free
    // ids with 0 to the context's channel limit - 1.
    ConnectionProtocol(const std::shared_ptr<SshTransport>& transport, std::string username);
    ~ConnectionProtocol() override;

    // ---- Service (keep-alive and idle handling).
    // "%d channels currently open" with the size of the channel table.
    std::string getIdleLog() override;
    // The context's KeepAliveInterval, read at each call.
    std::int32_t getIdleTimeoutSeconds() override;
    // Writes each channel's state line; queues a ping when the idle disconnect is off. False.
    bool idle() override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    bool processMessage(const std::shared_ptr<const std::vector<std::uint8_t>>& payload) override;
    bool processesInPlace(std::uint8_t number) const override;
    void start() override;
    // onStop, then every channel is closed by force, over a copy of the table.
    void stop() override;

    // The context the transport was made with; a subclass may answer its own type.
    SshContext& getContext() override;
    // The channel for a type the peer opens, or a refusal (see ChannelFactory).
    virtual std::shared_ptr<ChannelNG> createChannel(std::string_view channelType,
                                                     std::shared_ptr<Connection> connection) = 0;
    // Null once the transport is gone.
    virtual std::shared_ptr<SshTransport> getTransport() const;

    // ---- Channels.
    // Opens a channel of ours; the outcome arrives on the channel's open future.
    void openChannel(const std::shared_ptr<ChannelNG>& channel);
    // Queues the confirmation of a peer's open and makes the channel open. `data` is not sent.
    void sendChannelOpenConfirmation(const std::shared_ptr<ChannelNG>& channel,
                                     const std::optional<std::vector<std::uint8_t>>& data);
    // Queues the refusal of a peer's open to the channel's remote id and frees the channel.
    void sendChannelOpenFailure(const std::shared_ptr<ChannelNG>& channel, std::int32_t reason,
                                const std::string& description);
    // The lowest free id, now mapped to the channel, or -1 when none is free.
    std::int32_t allocateChannel(const std::shared_ptr<ChannelNG>& channel);
    // Removes the channel from the table, only when the table holds this very channel under its
    // id. The id is free again once the peer no longer holds it either: an unanswered open of
    // ours waits for its answer, a channel open at the peer for the peer's CLOSE.
    void freeChannel(ChannelNG& channel);
    // The channel of that id. None: disconnects with reason 2 and returns null.
    std::shared_ptr<ChannelNG> getChannel(std::int32_t id);
    // The table's entry, without the disconnect of getChannel.
    std::shared_ptr<ChannelNG> findChannel(std::int32_t id) const;
    std::size_t getChannelCount() const;
    // The share of the context's connection window limit that this connection's channels hold.
    const std::shared_ptr<ChannelWindowBudget>& getWindowBudget() const noexcept { return windowBudget_; }

    // ---- Requests.
    // Sends with want-reply false; the request's future is never completed.
    void sendGlobalRequest(const std::shared_ptr<GlobalRequest>& request);
    // Sends with want-reply true and waits until the reply or the time-out, measured on the
    // service's clock. The outcome is on the request: not done (time-out), failure, or success
    // with the reply's data. One such request is outstanding per connection. Once the service has
    // stopped (the connection is gone) a request fails at once, and stopping fails every request
    // still waiting, so nobody waits out the time-out on a dead connection.
    void sendGlobalRequestAndWait(const std::shared_ptr<GlobalRequest>& request, std::int64_t timeoutMillis);
    void sendGlobalRequestSuccess(const std::string& name, std::span<const std::uint8_t> data);
    void sendGlobalRequestFailure(const std::string& name);
    // Registers the handler under every name it supports, replacing earlier ones.
    void addGlobalRequestHandler(const std::shared_ptr<GlobalRequestHandler>& handler);
    // platform::IOException "<label> exceeds maximum length <max>" when `value` has more
    // characters (not bytes) than `maxLength`.
    static void validateField(std::string_view label, std::string_view value, std::size_t maxLength);

    // ---- Connection state and sending.
    // Negotiating, exchanging keys or connected.
    bool isConnected() const;
    // The transport's postMessage; dropped when the transport is gone.
    void sendMessage(std::shared_ptr<SshMessage> message);
    // The transport's postMessageUnflushed and flush (see SshTransport).
    void sendMessageUnflushed(std::shared_ptr<SshMessage> message);
    void flushMessages();
    // The transport's UUID text.
    std::string getSessionIdentifier() const;
    // Null once the connection handle has been released.
    std::shared_ptr<Connection> getConnection() const { return connection_.lock(); }
    const std::string& getUsername() const noexcept { return username_; }

    // The clock the global-request wait measures its time-out on; it must outlive the service.
    void setClock(const platform::Clock& clock) noexcept { clock_.store(&clock); }

protected:
    virtual void onStart() = 0;
    virtual void onStop() = 0;
    // Forwarding global requests. `reader` stands at the request-specific data; what is written
    // into `response` becomes the SUCCESS reply's data.
    virtual bool processForward(common::forwarding::ForwardingRequest::Protocol protocol,
                                common::util::ByteArrayReader& reader, common::util::ByteArrayWriter& response) = 0;
    virtual bool processForwardCancel(common::forwarding::ForwardingRequest::Protocol protocol,
                                      common::util::ByteArrayReader& reader,
                                      common::util::ByteArrayWriter& response) = 0;

    // The ping of the keep-alive, run from the callbacks queue.
    void runPing();

private:
    // `owner`, when set, holds `payload`'s bytes (see Service::processMessage).
    bool processMessage(std::span<const std::uint8_t> payload,
                        const std::shared_ptr<const std::vector<std::uint8_t>>& owner);
    void dispatch(std::span<const std::uint8_t> payload, std::uint8_t number,
                  const std::shared_ptr<const std::vector<std::uint8_t>>& owner);
    void processChannelOpen(std::span<const std::uint8_t> payload);
    void processChannelOpenConfirmation(std::span<const std::uint8_t> payload);
    void processChannelOpenFailure(std::span<const std::uint8_t> payload);
    void processChannelEOF(std::span<const std::uint8_t> payload);
    void processChannelClose(std::span<const std::uint8_t> payload);
    void processChannelData(std::span<const std::uint8_t> payload,
                            const std::shared_ptr<const std::vector<std::uint8_t>>& owner);
    void processChannelWindowAdjust(std::span<const std::uint8_t> payload);
    void processChannelRequest(std::span<const std::uint8_t> payload);
    void processChannelRequestResponse(std::span<const std::uint8_t> payload, bool success);
    void processGlobalRequest(std::span<const std::uint8_t> payload);
    void processGlobalRequestSuccess(std::span<const std::uint8_t> payload);
    void processGlobalRequestFailure(std::span<const std::uint8_t> payload);

    void sendChannelFailure(std::int32_t recipient, std::int32_t reason, const std::string& description);
    void sendChannelClose(std::int32_t recipient);
    // The id is reserved but its channel is gone: the peer's messages for it are absorbed.
    bool isOrphan(std::int32_t localId) const;
    std::shared_ptr<GlobalRequest> takeReplyTarget(bool success);
    void addChannelTask(std::function<void()> work);
    std::shared_ptr<GlobalRequestHandler> findGlobalRequestHandler(const std::string& name);

    std::weak_ptr<SshTransport> transport_;
    SshContext& context_;
    std::weak_ptr<Connection> connection_;
    const std::string username_;
    const std::string uuid_;
    std::atomic<const platform::Clock*> clock_;

    // An id held at the peer is not handed out again, even once our channel is freed, so the
    // peer's late messages never reach another channel.
    ChannelIdTable table_;
    // Shared with the channels, which give their share back even after the service is gone.
    const std::shared_ptr<ChannelWindowBudget> windowBudget_;

    std::mutex handlersMutex_;
    std::map<std::string, std::shared_ptr<GlobalRequestHandler>> handlers_;  // guarded by handlersMutex_

    std::mutex globalRequestMutex_;
    std::mutex slotMutex_;
    std::shared_ptr<GlobalRequest> outstanding_;  // guarded by slotMutex_
    // Every request sent with want-reply whose reply has not arrived, oldest first; replies come
    // in this order, so a late reply to a request that timed out is recognised as such.
    // Held weakly: a request holds its Connection, which holds this service.
    std::deque<std::weak_ptr<GlobalRequest>> awaitingReply_;  // guarded by slotMutex_
    bool stopped_ = false;                                    // guarded by slotMutex_
};

}  // namespace brenlow::ssh
