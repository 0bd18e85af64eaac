#pragma once
// Two connection services joined in memory. Each side has its own context, manager, Connection
// and a LinkedTransport: what the side posts is written on the transport's ordered outgoing
// queue (payload recorded, messageSent called) and then handed to the other side's
// processMessage on that side's ordered incoming queue, as the real transport's service task
// would, with the same translation (an SshException disconnects with reason 2, an unhandled
// number is recorded as unimplemented). Tests can unlink a side, inject raw messages, and read
// what each side sent.
//
//   ConnectionHarness h;
//   auto channel = std::make_shared<HarnessChannel>();
//   h.b.protocol->setFactory(HarnessProtocol::acceptAll());
//   h.a.connection->openChannel(channel);
//   ASSERT_TRUE(channel->getOpenFuture()->waitFor(5000).isSuccess());
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/ChannelOpenException.h"
#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "brenlow/ssh/WriteOperationRequest.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace brenlow::ssh::test::harness {

using Bytes = std::vector<std::uint8_t>;

// Polls until `condition` holds or the time passes; answers the last reading.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs an empty task through `queue` and waits until it has run and the queue's worker has let go
// of it. The worker clears the thread's current connection (the side's manager) after a task's
// future completes and drops the task (and with it a reference to the connection) after that, so
// the future alone would let the side go while the worker still touches it.
template <typename Queues, typename SideConnection>
bool passThrough(Queues& queues, int queue, const std::shared_ptr<SideConnection>& connection) {
    auto task = std::make_shared<common::ssh::LambdaTask>(connection, [] {});
    queues.addTask(queue, task);
    task->waitFor(5000);
    if (!task->isDone()) return false;
    return eventually([&] { return task.use_count() == 1; }, std::chrono::seconds(5));
}

// Runs an empty task through every queue the support has made so far; false when one did not get
// through in time.
template <typename SideConnection>
bool passThroughAll(common::ssh::ExecutorOperationSupport& queues, const std::shared_ptr<SideConnection>& connection) {
    bool drained = true;
    for (int queue : queues.queuesInUse())
        drained = passThrough(queues, queue, connection) && drained;
    return drained;
}

// Waits until the supports' queues have gone quiet for good: every queue got an empty task
// through (which also restarts a queue whose worker a stopping executor dropped), and then none
// of them had a task pending or running while no task was added to any of them. A task of one
// queue may queue work on another (a socket task queues data on the outgoing queue, a close
// queues its completion on the callbacks queue), so one pass over the queues proves nothing; the
// tasks refer to their side's context and manager, which must not go while one still runs. A
// task that never ends (a send blocked for good) gives up after `within` rather than hang.
// `drain` runs the passes; `supports` are the queues it covers.
inline bool waitQuiet(const std::function<bool()>& drain,
                      const std::vector<common::ssh::ExecutorOperationSupport*>& supports,
                      std::chrono::milliseconds within = std::chrono::seconds(30)) {
    auto added = [&] {
        std::uint64_t n = 0;
        for (auto* support : supports)
            n += support->addedTasks();
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        const bool drained = drain();
        const auto before = added();
        bool idle = true;
        for (auto* support : supports)
            idle = support->isIdle() && idle;
        if (drained && idle && added() == before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// ---- Raw messages of RFC 4254, as a peer would send them.
namespace msg {
inline Bytes build(std::uint8_t number, const std::function<void(common::util::ByteArrayWriter&)>& body = {}) {
    common::util::ByteArrayWriter w(64);
    w.write(number);
    if (body) body(w);
    return w.toByteArray();
}
inline Bytes channelOpen(std::string_view type, std::uint32_t sender, std::uint32_t window = 65536,
                         std::uint32_t packet = 32768, const Bytes& data = {}) {
    return build(90, [&](auto& w) {
        w.writeString(type);
        w.writeInt(sender);
        w.writeInt(window);
        w.writeInt(packet);
        w.write(data);
    });
}
inline Bytes confirmation(std::uint32_t recipient, std::uint32_t sender, std::uint32_t window = 65536,
                          std::uint32_t packet = 32768, const Bytes& extra = {}) {
    return build(91, [&](auto& w) {
        w.writeInt(recipient);
        w.writeInt(sender);
        w.writeInt(window);
        w.writeInt(packet);
        w.write(extra);
    });
}
inline Bytes openFailure(std::uint32_t recipient, std::uint32_t reason = 2, std::string_view text = "no") {
    return build(92, [&](auto& w) {
        w.writeInt(recipient);
        w.writeInt(reason);
        w.writeString(text);
        w.writeString("");
    });
}
inline Bytes windowAdjust(std::uint32_t recipient, std::uint32_t count) {
    return build(93, [&](auto& w) {
        w.writeInt(recipient);
        w.writeInt(count);
    });
}
inline Bytes data(std::uint32_t recipient, const Bytes& bytes) {
    return build(94, [&](auto& w) {
        w.writeInt(recipient);
        w.writeBinaryString(bytes);
    });
}
inline Bytes extendedData(std::uint32_t recipient, std::uint32_t type, const Bytes& bytes) {
    return build(95, [&](auto& w) {
        w.writeInt(recipient);
        w.writeInt(type);
        w.writeBinaryString(bytes);
    });
}
inline Bytes eof(std::uint32_t recipient) {
    return build(96, [&](auto& w) { w.writeInt(recipient); });
}
inline Bytes close(std::uint32_t recipient) {
    return build(97, [&](auto& w) { w.writeInt(recipient); });
}
// wantReply absent: the message ends after the type.
inline Bytes channelRequest(std::uint32_t recipient, std::string_view type, std::optional<bool> wantReply,
                            const Bytes& data = {}) {
    return build(98, [&](auto& w) {
        w.writeInt(recipient);
        w.writeString(type);
        if (wantReply) w.writeBoolean(*wantReply);
        w.write(data);
    });
}
inline Bytes channelSuccess(std::uint32_t recipient) {
    return build(99, [&](auto& w) { w.writeInt(recipient); });
}
inline Bytes channelFailure(std::uint32_t recipient) {
    return build(100, [&](auto& w) { w.writeInt(recipient); });
}
inline Bytes globalRequest(std::string_view name, std::optional<bool> wantReply, const Bytes& data = {}) {
    return build(80, [&](auto& w) {
        w.writeString(name);
        if (wantReply) w.writeBoolean(*wantReply);
        w.write(data);
    });
}
inline Bytes requestSuccess(const Bytes& data = {}) {
    return build(81, [&](auto& w) { w.write(data); });
}
inline Bytes requestFailure() {
    return build(82);
}
}  // namespace msg

// A session-like channel that records its hooks. Its answer to the peer's open and its data for
// our own open are set by the test.
class HarnessChannel : public ChannelNG {
public:
    enum class OpenAnswer { ACCEPT, REFUSE, DEFER };

    struct Request {
        std::string type;
        bool wantReply;
        std::optional<Bytes> data;
    };

    explicit HarnessChannel(std::string type = "session", std::int32_t packet = 32768, std::uint32_t window = 65536,
                            std::uint32_t minimum = 16384)
        : ChannelNG(std::move(type), packet, UnsignedInteger32(window), UnsignedInteger32(window),
                    UnsignedInteger32(minimum)) {}

    std::atomic<OpenAnswer> openAnswer{OpenAnswer::ACCEPT};
    std::optional<Bytes> openData;  // sent in our SSH_MSG_CHANNEL_OPEN

    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int count(std::string_view event) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& e : events_)
            n += e == event ? 1 : 0;
        return n;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::optional<Bytes> receivedOpenData() const {
        std::lock_guard lock(mutex_);
        return receivedOpenData_;
    }

    std::optional<Bytes> createChannel() override {
        record("createChannel");
        return openData;
    }
    void onChannelClosed() override { record("onChannelClosed"); }
    void onChannelClosing() override { record("onChannelClosing"); }
    void onChannelFree() override { record("onChannelFree"); }
    void onChannelOpen() override { record("onChannelOpen"); }
    void onChannelOpenConfirmation() override { record("onChannelOpenConfirmation"); }
    void onChannelOpenFailure() override { record("onChannelOpenFailure"); }
    void onChannelRequest(const std::string& requestType, bool wantReply, const std::optional<Bytes>& data) override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({requestType, wantReply, data});
        }
        record("onChannelRequest");
    }
    void onLocalEOF() override { record("onLocalEOF"); }
    void onRemoteEOF() override { record("onRemoteEOF"); }
    std::optional<Bytes> openChannel(const std::optional<Bytes>& requestData) override {
        {
            std::lock_guard lock(mutex_);
            receivedOpenData_ = requestData;
        }
        record("openChannel");
        switch (openAnswer.load()) {
            case OpenAnswer::REFUSE:
                throw ChannelOpenException(std::string("refused by test"), 2);
            case OpenAnswer::DEFER:
                throw WriteOperationRequest();
            default:
                return std::nullopt;
        }
    }

private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<Request> requests_;
    std::optional<Bytes> receivedOpenData_;
};

// A connection service whose channel factory and forwarding hooks the test sets.
class HarnessProtocol : public ConnectionProtocol {
public:
    using Factory = std::function<std::shared_ptr<ChannelNG>(std::string_view, std::shared_ptr<Connection>)>;

    struct ForwardCall {
        bool cancel;
        common::forwarding::ForwardingRequest::Protocol protocol;
        Bytes requestData;
    };

    HarnessProtocol(const std::shared_ptr<SshTransport>& transport) : ConnectionProtocol(transport, "harness") {}

    // A factory that makes a HarnessChannel for every type and keeps it in `made`.
    static Factory acceptAll(std::shared_ptr<std::vector<std::shared_ptr<HarnessChannel>>> made = nullptr) {
        return [made](std::string_view type, std::shared_ptr<Connection>) {
            auto channel = std::make_shared<HarnessChannel>(std::string(type));
            if (made) made->push_back(channel);
            return channel;
        };
    }

    void setFactory(Factory factory) {
        std::lock_guard lock(mutex_);
        factory_ = std::move(factory);
    }
    std::shared_ptr<ChannelNG> createChannel(std::string_view channelType,
                                             std::shared_ptr<Connection> connection) override {
        Factory factory;
        {
            std::lock_guard lock(mutex_);
            factory = factory_;
        }
        if (!factory) throw UnsupportedChannelException("no factory");
        return factory(channelType, std::move(connection));
    }

    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    std::atomic<bool> forwardResult{false};
    Bytes forwardResponse;  // written into the reply when the hook succeeds

    std::vector<ForwardCall> forwardCalls() const {
        std::lock_guard lock(mutex_);
        return forwardCalls_;
    }

    using ConnectionProtocol::runPing;

protected:
    void onStart() override { ++started; }
    void onStop() override { ++stopped; }
    bool processForward(common::forwarding::ForwardingRequest::Protocol protocol, common::util::ByteArrayReader& reader,
                        common::util::ByteArrayWriter& response) override {
        return forward(false, protocol, reader, response);
    }
    bool processForwardCancel(common::forwarding::ForwardingRequest::Protocol protocol,
                              common::util::ByteArrayReader& reader, common::util::ByteArrayWriter& response) override {
        return forward(true, protocol, reader, response);
    }

private:
    bool forward(bool cancel, common::forwarding::ForwardingRequest::Protocol protocol,
                 common::util::ByteArrayReader& reader, common::util::ByteArrayWriter& response) {
        Bytes rest(reader.available());
        if (!rest.empty()) reader.readFully(rest);
        {
            std::lock_guard lock(mutex_);
            forwardCalls_.push_back({cancel, protocol, rest});
        }
        if (!forwardResult.load()) return false;
        response.write(forwardResponse);
        return true;
    }

    mutable std::mutex mutex_;
    Factory factory_;
    std::vector<ForwardCall> forwardCalls_;
};

// The transport of one side. Writing and receiving each run on an ordered queue of the
// transport's own, on the context's executor.
class LinkedTransport : public FakeSshTransport, public std::enable_shared_from_this<LinkedTransport> {
public:
    explicit LinkedTransport(SshContext& context) : FakeSshTransport(context), queues_(context) { setState(CONNECTED); }

    void setPeer(const std::shared_ptr<LinkedTransport>& peer) { peer_ = peer; }
    void setService(const std::shared_ptr<ConnectionProtocol>& service) { service_ = service; }
    // While unlinked, what this side sends is recorded but not delivered.
    void setLinked(bool linked) { linked_.store(linked); }
    // While held, the outgoing queue stops before its next write, as a socket with no room does.
    void holdWrites(bool held) { writesHeld_.store(held); }

    std::vector<Bytes> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // The sent messages of that number, in order.
    std::vector<Bytes> sent(std::uint8_t number) const {
        std::lock_guard lock(mutex_);
        std::vector<Bytes> out;
        for (const auto& m : sent_)
            if (!m.empty() && m[0] == number) out.push_back(m);
        return out;
    }
    bool waitForSent(std::uint8_t number, std::size_t count = 1,
                     std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        return eventually([&] { return sent(number).size() >= count; }, within);
    }
    std::vector<int> unimplemented() const {
        std::lock_guard lock(mutex_);
        return unimplemented_;
    }
    std::size_t processedCount() const { return processed_.load(); }
    bool wasKilled() const { return killed_.load(); }

    // Queues the payload as if it had come from the peer.
    void inject(Bytes payload) {
        auto connection = getSshConnection();
        if (!connection) return;
        std::weak_ptr<LinkedTransport> weak = shared_from_this();
        queues_.addTask(common::ssh::ExecutorOperationSupport::incomingQueue(),
                        std::make_shared<common::ssh::LambdaTask>(connection, [weak, payload = std::move(payload)] {
                            if (auto self = weak.lock()) self->receive(payload);
                        }));
    }
    // Waits until everything injected or delivered so far has been processed.
    bool waitProcessed(std::size_t count, std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        return eventually([&] { return processedCount() >= count; }, within);
    }

    // Runs an empty task through each of this transport's queues and waits for it, so that
    // everything queued before has finished. False when one did not get through in time.
    bool drain() {
        auto connection = getSshConnection();
        if (!connection) return true;
        return passThroughAll(queues_, connection);
    }
    // The queues the transport's tasks run on, for waiting until they are quiet.
    common::ssh::ExecutorOperationSupport& queues() { return queues_; }

    void postMessage(std::shared_ptr<SshMessage> message) override { post(std::move(message)); }
    void postMessage(std::shared_ptr<SshMessage> message, bool) override { post(std::move(message)); }
    void kill() override {
        killed_.store(true);
        setState(DISCONNECTED);
    }
    void kill(const std::string& reason) override {
        {
            std::lock_guard lock(killReasonMutex_);
            killReason_ = reason;
        }
        kill();
    }
    std::string killReason() const {
        std::lock_guard lock(killReasonMutex_);
        return killReason_;
    }
    // Tasks the Connection queues run on this transport's events queue rather than at once.
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        queues_.addTask(queueId, std::move(task));
    }

private:
    class Queues : public common::ssh::ExecutorOperationSupport {
    public:
        explicit Queues(SshContext& context) : ExecutorOperationSupport("harness-transport"), context_(context) {}
        common::ssh::ProtocolContext& getContext() override { return context_; }

    private:
        SshContext& context_;
    };

    std::shared_ptr<LinkedTransport> self() { return shared_from_this(); }

    void post(std::shared_ptr<SshMessage> message) {
        auto connection = getSshConnection();
        if (!connection || getState() == DISCONNECTED) return;
        std::weak_ptr<LinkedTransport> weak = self();
        queues_.addTask(common::ssh::ExecutorOperationSupport::outgoingQueue(),
                        std::make_shared<common::ssh::LambdaTask>(connection, [weak, message] {
                            if (auto me = weak.lock()) me->write(*message);
                        }));
    }

    void write(SshMessage& message) {
        while (writesHeld_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        common::util::ByteArrayWriter buffer(256);
        message.writeMessageIntoBuffer(buffer);
        Bytes payload = buffer.toByteArray();
        std::uint64_t seq = 0;
        {
            std::lock_guard lock(mutex_);
            sent_.push_back(payload);
            seq = sequence_++;
        }
        message.messageSent(seq);
        if (!linked_.load()) return;
        if (auto peer = peer_.lock()) {
            if (peer->getState() != DISCONNECTED) peer->inject(std::move(payload));
        }
    }

    void receive(const Bytes& payload) {
        struct Count {
            std::atomic<std::size_t>& n;
            ~Count() { ++n; }
        } counted{processed_};
        if (getState() == DISCONNECTED) return;
        auto service = service_.lock();
        if (!service) return;
        try {
            if (!service->processMessage(payload)) {
                std::lock_guard lock(mutex_);
                unimplemented_.push_back(payload.empty() ? -1 : payload[0]);
            }
        } catch (const common::ssh::SshException& e) {
            disconnect(PROTOCOL_ERROR, std::string(e.what()));
        }
    }

    // Declared first so it is destroyed last: the tasks refer to this transport only weakly.
    Queues queues_;
    mutable std::mutex mutex_;
    std::weak_ptr<LinkedTransport> peer_;
    std::weak_ptr<ConnectionProtocol> service_;
    std::vector<Bytes> sent_;
    std::vector<int> unimplemented_;
    std::uint64_t sequence_ = 0;
    std::atomic<std::size_t> processed_{0};
    std::atomic<bool> linked_{true};
    std::atomic<bool> writesHeld_{false};
    std::atomic<bool> killed_{false};
    mutable std::mutex killReasonMutex_;
    std::string killReason_;  // guarded by killReasonMutex_
};

// One side: its context, manager, transport, connection and service.
struct HarnessSide {
    explicit HarnessSide(std::string role, std::int32_t channelLimit = SshContext::DEFAULT_CHANNEL_LIMIT,
                         std::int64_t windowLimit = SshContext::DEFAULT_CONNECTION_WINDOW_LIMIT)
        : manager(freshName(role)) {
        context.setConnectionManager(&manager);
        context.setChannelLimit(channelLimit);
        context.setConnectionWindowLimit(windowLimit);
        transport = std::make_shared<LinkedTransport>(context);
        connection = manager.registerTransport(transport, context);
        transport->setSshConnection(connection);
        protocol = std::make_shared<HarnessProtocol>(transport);
        transport->setService(protocol);
        manager.registerConnection(*transport, protocol);
        protocol->start();
    }
    ~HarnessSide() {
        settle({this});
        manager.unregisterTransport(*transport);
    }

    // Waits for the tasks queued so far on every queue of the transport and of the service (the
    // service's outgoing queue carries the data and EOF of forwarding sockets, queue 0 their
    // socket tasks): they run with this side's connection (and its manager's log) current, so
    // they must end first. False when one queue did not get through in time.
    bool drain() {
        const bool drained = transport->drain();
        return passThroughAll(*protocol, connection) && drained;
    }

    // Disconnects the sides and waits until all their queues are quiet (waitQuiet).
    static void settle(std::initializer_list<HarnessSide*> sides) {
        std::vector<common::ssh::ExecutorOperationSupport*> supports;
        for (auto* side : sides) {
            side->transport->setState(SshTransport::DISCONNECTED);
            supports.push_back(&side->transport->queues());
            supports.push_back(side->protocol.get());
        }
        waitQuiet(
            [&] {
                bool drained = true;
                for (auto* side : sides)
                    drained = side->drain() && drained;
                return drained;
            },
            supports);
    }
    HarnessSide(const HarnessSide&) = delete;
    HarnessSide& operator=(const HarnessSide&) = delete;

    static std::string freshName(const std::string& role) {
        static std::atomic<int> counter{0};
        return role + "-harness-" + std::to_string(++counter);
    }

    TestSshContext context;
    ConnectionManager manager;
    std::shared_ptr<LinkedTransport> transport;
    std::shared_ptr<Connection> connection;
    std::shared_ptr<HarnessProtocol> protocol;
};

class ConnectionHarness {
public:
    // windowLimitB: side b's connection window limit (its channels' windows together).
    explicit ConnectionHarness(std::int32_t limitA = SshContext::DEFAULT_CHANNEL_LIMIT,
                               std::int32_t limitB = SshContext::DEFAULT_CHANNEL_LIMIT,
                               std::int64_t windowLimitB = SshContext::DEFAULT_CONNECTION_WINDOW_LIMIT)
        : a("a", limitA), b("b", limitB, windowLimitB) {
        a.transport->setPeer(b.transport);
        b.transport->setPeer(a.transport);
    }
    // Both sides at once: either may still be queueing work for the other.
    ~ConnectionHarness() { HarnessSide::settle({&a, &b}); }

    HarnessSide a;
    HarnessSide b;
};

}  // namespace brenlow::ssh::test::harness
