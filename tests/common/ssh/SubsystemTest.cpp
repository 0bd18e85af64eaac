#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "SshTestSupport.h"
#include "common/logger/Log.h"
#include "common/ssh/Channel.h"
#include "common/ssh/ChannelEventListener.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ConnectionManager.h"
#include "common/ssh/ProtocolContext.h"
#include "common/ssh/Subsystem.h"
#include "common/util/ByteBuffer.h"
#include "common/util/Packet.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace common::ssh {
namespace {

using common::logger::Level;
using common::logger::Log;
using common::util::ByteBuffer;
using common::util::Packet;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t M = ProtocolContext::DEFAULT_MAXIMUM_PACKET_LENGTH;

// Queues tasks on a real task-queue support whose executor runs only when the test says so.
class QueueingConnection : public Connection {
public:
    QueueingConnection(ConnectionManager& manager, ProtocolContext& context)
        : manager_(manager), support_("subsystem-test", context) {}
    ConnectionManager& getConnectionManager() override { return manager_; }
    void addTask(int queueId, std::shared_ptr<ConnectionAwareTask> task) override {
        support_.addTask(queueId, std::move(task));
    }
    void disconnect(std::string_view description) override { disconnects.emplace_back(description); }
    void fireEvent(const common::events::Event&) override {}

    std::vector<std::string> disconnects;

private:
    ConnectionManager& manager_;
    test::TestSupport support_;
};

class FakeChannel : public Channel {
public:
    explicit FakeChannel(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    State getState() const override { return state_; }
    std::shared_ptr<Connection> getConnection() const override { return connection_; }
    bool isRemoteEOF() const override { return remoteEOF_; }
    void addEventListener(std::shared_ptr<ChannelEventListener> listener) override {
        listeners_.push_back(std::move(listener));
    }
    void close(bool) override {
        if (state_ == State::CLOSED) return;
        state_ = State::CLOSED;
        ++closes;
        auto listeners = listeners_;
        for (auto& l : listeners)
            l->onChannelClose(*this);
    }
    void consumeWindowSpace(std::uint32_t count) override {
        if (refuseWindow) throw platform::IOException("Window space exhausted");
        windowConsumed += count;
    }
    void sendChannelDataAndBlock(std::span<const std::uint8_t> data) override {
        sent.emplace_back(data.begin(), data.end());
    }

    void peerEOF() {
        remoteEOF_ = true;
        auto listeners = listeners_;
        for (auto& l : listeners)
            l->onChannelEOF(*this);
    }
    void reopen() { state_ = State::OPEN; }

    int closes = 0;
    std::uint64_t windowConsumed = 0;
    bool refuseWindow = false;
    std::vector<Bytes> sent;

private:
    std::shared_ptr<Connection> connection_;
    std::atomic<State> state_{State::OPEN};
    bool remoteEOF_ = false;
    std::vector<std::shared_ptr<ChannelEventListener>> listeners_;
};

// Records what reaches it and gives every message's window back at once.
class TestSubsystem : public Subsystem {
public:
    TestSubsystem() : Subsystem("test") {}
    void cleanupSubsystem() override {
        ++cleanups;
        trail.push_back("cleanup");
    }
    void onMessageReceived(std::vector<std::uint8_t> message) override {
        if (fail) fail();
        onFreeMessage(message);
        messages.emplace_back(message.begin(), message.end());
        trail.push_back("message:" + messages.back());
    }
    void onSubsystemFree() override { ++frees; }
    using Subsystem::parseMessage;

    int cleanups = 0;
    int frees = 0;
    std::vector<std::string> messages;
    std::vector<std::string> trail;
    std::function<void()> fail;
};

Bytes prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes frame(std::string_view body) {
    Bytes out = prefix(static_cast<std::uint32_t>(body.size()));
    // Room made first: growing a small vector by an insert trips g++ 12's -Warray-bounds false
    // positive at -O2.
    out.reserve(out.size() + body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Packet packetOfSize(std::size_t size, std::uint8_t fill = 'x') {
    Packet p(size - 4);
    p.write(Bytes(size - 4, fill));
    return p;
}

// One subsystem on a fake channel, over a connection whose queues run on the test thread.
struct Rig {
    explicit Rig(bool onDeliveringThread = false) : onDeliveringThread(onDeliveringThread) {
        connectionLog->assign(*connection, &output);
    }
    // Pending tasks hold the connection, whose queues hold them: run them all to let both go.
    ~Rig() {
        executor->runAll();
        Log::clearCurrentContext();
    }

    void feed(const Bytes& bytes) {
        ByteBuffer data(bytes.size());
        data.put(bytes);
        data.flip();
        subsystem->processMessage(data);
        EXPECT_FALSE(data.hasRemaining()) << "a call left data unconsumed";
    }
    // Runs the queued work on this thread; a task's end clears the thread's log, so it is put back.
    void runQueued() {
        executor->runAll();
        Log::setupCurrentContext(&output);
    }
    std::vector<std::string> logged(Level level) {
        std::vector<std::string> out;
        for (const auto& e : output.entries())
            if (e.level == level && !e.raw) out.push_back(e.message);
        return out;
    }
    std::vector<std::vector<std::string>> loggedArgs(const std::string& message) {
        std::vector<std::vector<std::string>> out;
        for (const auto& e : output.entries())
            if (e.message == message) out.push_back(e.args);
        return out;
    }

    std::shared_ptr<test::ManualExecutor> executor = std::make_shared<test::ManualExecutor>();
    test::SwappableContext context{executor};
    test::RecordingOutput output{Level::TRACE};
    test::MappedConnectionLog* connectionLog = nullptr;  // owned by the manager
    ConnectionManager manager{"subsystem-test", [this] {
                                  auto log = std::make_unique<test::MappedConnectionLog>();
                                  connectionLog = log.get();
                                  return log;
                              }()};
    std::shared_ptr<QueueingConnection> connection = std::make_shared<QueueingConnection>(manager, context);
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>(connection);
    bool onDeliveringThread;
    std::shared_ptr<TestSubsystem> subsystem = [this] {
        auto s = std::make_shared<TestSubsystem>();
        s->setProcessOnDeliveringThread(onDeliveringThread);
        s->init(channel, context);
        Log::setupCurrentContext(&output);
        return s;
    }();
};

class SubsystemTest : public ::testing::Test {
protected:
    Rig rig;
};

// ---- Receiving ----

TEST_F(SubsystemTest, FrameSplitInsideItsLengthPrefixArrivesAfterTheLastPiece) {
    rig.feed({0, 0});
    rig.feed({0, 5, 'h', 'e'});
    rig.runQueued();
    EXPECT_TRUE(rig.subsystem->messages.empty());
    rig.feed({'l', 'l', 'o'});
    rig.runQueued();
    EXPECT_EQ(rig.subsystem->messages, (std::vector<std::string>{"hello"}));
}

// Whatever the split, the same messages arrive in order, the zero-length frame is dropped with
// a warning, and every byte of window comes back once the messages are freed.
TEST(SubsystemSplitTest, AnySplitOfTheStreamGivesTheSameMessages) {
    const Bytes stream = frame("one") + frame("") + frame("second") + frame("3");
    const std::vector<std::string> expected{"one", "second", "3"};
    std::vector<std::vector<std::size_t>> splits;
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
        splits.push_back({cut});
    std::vector<std::size_t> everyByte;
    for (std::size_t cut = 1; cut < stream.size(); ++cut)
        everyByte.push_back(cut);
    splits.push_back(everyByte);

    for (const auto& cuts : splits) {
        Rig rig;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            rig.feed(Bytes(stream.begin() + from, stream.begin() + cut));
            from = cut;
        }
        rig.feed(Bytes(stream.begin() + from, stream.end()));
        rig.runQueued();
        SCOPED_TRACE("pieces: " + std::to_string(cuts.size() + 1) + ", first cut " + std::to_string(cuts.front()));
        EXPECT_EQ(rig.subsystem->messages, expected);
        EXPECT_EQ(rig.logged(Level::WARN),
                  (std::vector<std::string>{"Received zero length message in SFTP subsystem!!"}));
        EXPECT_EQ(rig.channel->windowConsumed, stream.size());
        EXPECT_TRUE(rig.connection->disconnects.empty());
        // Nothing is pending at the end, so the reassembly buffer is back in the pool.
        EXPECT_EQ(rig.context.getByteBufferPool().getFreeBuffers(), 1u);
    }
}

// Window is returned for zero-length frames even when nothing else is ever delivered.
TEST_F(SubsystemTest, ZeroLengthFramesGiveTheirWindowBack) {
    Bytes zeros;
    for (int i = 0; i < 1000; ++i)
        zeros = zeros + prefix(0);
    rig.feed(zeros);
    EXPECT_EQ(rig.channel->windowConsumed, 4000u);
    EXPECT_EQ(rig.executor->submitted(), 0);
}

TEST_F(SubsystemTest, LargestFrameIsAccepted) {
    rig.feed(prefix(M - 4) + Bytes(M - 4, 'z'));
    rig.runQueued();
    ASSERT_EQ(rig.subsystem->messages.size(), 1u);
    EXPECT_EQ(rig.subsystem->messages[0].size(), M - 4);
    EXPECT_TRUE(rig.connection->disconnects.empty());
}

struct BadLengthCase {
    const char* name;
    Bytes data;
    std::vector<std::string> delivered;
    std::string loggedLength;
};
class SubsystemBadLengthTest : public ::testing::TestWithParam<BadLengthCase> {};

TEST_P(SubsystemBadLengthTest, DisconnectsWithProtocolErrorAndDropsTheRest) {
    Rig rig;
    rig.feed(GetParam().data);
    // The disconnect waits for the transport, so it runs on a queue, not on the delivering thread.
    EXPECT_TRUE(rig.connection->disconnects.empty());
    rig.runQueued();
    EXPECT_EQ(rig.connection->disconnects, (std::vector<std::string>{"Protocol error"}));
    EXPECT_EQ(rig.subsystem->messages, GetParam().delivered);
    EXPECT_EQ(rig.loggedArgs("Incoming subsystem message length {} exceeds maximum supported packet length {}"),
              (std::vector<std::vector<std::string>>{{GetParam().loggedLength, std::to_string(M)}}));
    EXPECT_EQ(rig.context.getByteBufferPool().getFreeBuffers(), 1u);

    // Whatever follows on the broken stream is dropped, and no second disconnect is asked for.
    rig.feed(frame("late"));
    rig.runQueued();
    EXPECT_EQ(rig.subsystem->messages, GetParam().delivered);
    EXPECT_EQ(rig.connection->disconnects.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, SubsystemBadLengthTest,
    ::testing::Values(BadLengthCase{"OneOverTheLimit", prefix(M - 3) + Bytes(16, 'a'), {}, std::to_string(M - 3)},
                      BadLengthCase{"AllOnes", prefix(0xFFFFFFFFu) + frame("x"), {}, "-1"},
                      BadLengthCase{"AllOnesAfterAFrame", frame("ok") + prefix(0xFFFFFFFFu) + frame("x"), {"ok"}, "-1"},
                      BadLengthCase{"Negative", prefix(0x80000000u), {}, "-2147483648"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubsystemTest, DataForAClosedChannelIsRefused) {
    rig.channel->close(false);
    try {
        rig.feed(frame("x"));
        FAIL() << "data was taken on a closed channel";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Session is closed");
    }
}

// ---- Processing ----

TEST_F(SubsystemTest, IOFailureOfTheSubclassEndsTheSubsystem) {
    rig.subsystem->fail = [] { throw platform::IOException("disk gone"); };
    rig.feed(frame("a") + frame("b"));
    rig.runQueued();
    // The clean-up closed the channel, so "b" is dropped rather than processed.
    EXPECT_EQ(rig.logged(Level::ERROR), (std::vector<std::string>{"Failed to process SFTP message"}));
    EXPECT_EQ(rig.subsystem->cleanups, 1);
    EXPECT_TRUE(rig.channel->isClosed());
}

TEST_F(SubsystemTest, OtherFailuresOfTheSubclassAreLoggedAndTheNextMessagesStillProcessed) {
    int calls = 0;
    rig.subsystem->fail = [&] {
        if (++calls == 1) throw std::runtime_error("bug");
    };
    rig.feed(frame("a") + frame("b"));
    rig.runQueued();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(rig.logged(Level::ERROR), (std::vector<std::string>{"Failed to process a subsystem message"}));
    EXPECT_EQ(rig.subsystem->cleanups, 0);
    EXPECT_FALSE(rig.channel->isClosed());
}

TEST_F(SubsystemTest, RefusedWindowBecomesAStateFailureWithTheCause) {
    rig.channel->refuseWindow = true;
    try {
        rig.subsystem->onFreeMessage(Bytes(10));
        FAIL() << "the refusal was lost";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Window space exhausted");
        ASSERT_NE(e.getCause(), nullptr);
        EXPECT_THROW(std::rethrow_exception(e.getCause()), platform::IOException);
    }
}

TEST_F(SubsystemTest, TaskRunAtOnceOrQueuedByProperty) {
    int runs = 0;
    auto ok = std::make_shared<LambdaTask>(rig.connection, [&] { ++runs; });
    rig.subsystem->executeOperation(Subsystem::incomingQueue(), ok);
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(ok->isDone());
    EXPECT_TRUE(ok->isSuccess());
    EXPECT_EQ(rig.executor->submitted(), 0);

    {
        platform::ScopedSystemProperty queued("tolvane.additionalSFTPIncomingQueue", "True");
        auto later = std::make_shared<LambdaTask>(rig.connection, [&] { ++runs; });
        rig.subsystem->executeOperation(Subsystem::incomingQueue(), later);
        EXPECT_EQ(runs, 1);
        rig.runQueued();
        EXPECT_EQ(runs, 2);
        EXPECT_TRUE(later->isSuccess());
    }

    auto failing = std::make_shared<LambdaTask>(rig.connection, [] { throw std::runtime_error("bad request"); });
    rig.subsystem->executeOperation(Subsystem::incomingQueue(), failing);
    EXPECT_EQ(rig.logged(Level::ERROR), (std::vector<std::string>{"Caught error in processing SFTP message"}));
    EXPECT_TRUE(failing->isDone());
    EXPECT_FALSE(failing->isSuccess());
    EXPECT_EQ(rig.subsystem->cleanups, 1);
    EXPECT_TRUE(rig.channel->isClosed());
}

// ---- Sending ----

TEST_F(SubsystemTest, PacketOfTheMaximumLengthIsSentAndOneMoreIsRefused) {
    rig.subsystem->sendMessage(packetOfSize(M));
    ASSERT_EQ(rig.channel->sent.size(), 1u);
    EXPECT_EQ(rig.channel->sent[0].size(), M);
    EXPECT_EQ(Bytes(rig.channel->sent[0].begin(), rig.channel->sent[0].begin() + 4), prefix(M - 4));

    try {
        rig.subsystem->sendMessage(packetOfSize(M + 1));
        FAIL() << "an oversized packet was taken";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Subsystem packet length " + std::to_string(M + 1) + " exceeds maximum " + std::to_string(M));
    }
    EXPECT_EQ(rig.channel->sent.size(), 1u);
}

TEST_F(SubsystemTest, SendingOnAClosedChannelFails) {
    rig.channel->close(false);
    try {
        rig.subsystem->sendMessage(packetOfSize(8));
        FAIL() << "a packet was sent on a closed channel";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Failed to send subsystem packet, session closed");
    }
}

class SubsystemQueueTest : public SubsystemTest {
protected:
    platform::ScopedSystemProperty queue_{"tolvane.outgoingSubsystemQueue", "TRUE"};

    void expectLimitExceeded(Packet packet) {
        try {
            rig.subsystem->sendMessage(std::move(packet));
            ADD_FAILURE() << "the queue took a packet beyond its limit";
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), "Subsystem outgoing queue limit exceeded");
        }
        EXPECT_TRUE(rig.channel->isClosed());
        rig.channel->reopen();
    }
};

TEST_F(SubsystemQueueTest, MessageLimitClosesTheChannelAndCountersComeBackToZero) {
    EXPECT_THROW(rig.subsystem->sendMessage(packetOfSize(M + 1)), platform::IOException);  // not counted
    for (int i = 0; i < 128; ++i)
        rig.subsystem->sendMessage(packetOfSize(5, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(rig.channel->sent.empty());
    expectLimitExceeded(packetOfSize(5));

    rig.runQueued();
    ASSERT_EQ(rig.channel->sent.size(), 128u);
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(rig.channel->sent[i], (Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(i)})) << i;

    // Sent or failed, every packet is counted out again.
    rig.channel->close(false);
    for (int i = 0; i < 128; ++i)
        rig.subsystem->sendMessage(packetOfSize(5));
    rig.runQueued();
    EXPECT_EQ(rig.channel->sent.size(), 128u);
    rig.channel->reopen();
    for (int i = 0; i < 128; ++i)
        rig.subsystem->sendMessage(packetOfSize(5));
    rig.runQueued();
    EXPECT_EQ(rig.channel->sent.size(), 256u);
}

TEST_F(SubsystemQueueTest, ByteLimitAllowsExactlySixteenMebibytes) {
    for (int i = 0; i < 127; ++i)
        rig.subsystem->sendMessage(packetOfSize(M));
    const std::size_t left = 16777216u - 127u * M;
    expectLimitExceeded(packetOfSize(left + 1));
    rig.subsystem->sendMessage(packetOfSize(left));
    expectLimitExceeded(packetOfSize(5));  // the 129th message
    rig.runQueued();
    EXPECT_EQ(rig.channel->sent.size(), 128u);
}

// ---- Ending ----

TEST_F(SubsystemTest, EndOfDataCleansUpAfterQueuedMessages) {
    rig.feed(frame("last"));
    rig.channel->peerEOF();
    rig.runQueued();
    EXPECT_EQ(rig.subsystem->trail, (std::vector<std::string>{"message:last", "cleanup"}));
    EXPECT_EQ(rig.channel->closes, 1);
}

// Requests still waiting when the channel closes are nobody's to answer: they are dropped, and
// the clean-up comes without waiting for them.
TEST_F(SubsystemTest, RequestsWaitingWhenTheChannelClosesAreDropped) {
    rig.feed(frame("one") + frame("two"));
    rig.channel->peerEOF();
    rig.channel->close(false);
    rig.runQueued();
    EXPECT_EQ(rig.subsystem->trail, (std::vector<std::string>{"cleanup"}));
    EXPECT_EQ(rig.channel->closes, 1);
}

TEST_F(SubsystemTest, CloseWithoutEndOfDataCleansUpOnce) {
    rig.channel->close(false);
    rig.runQueued();
    rig.subsystem->cleanup();
    EXPECT_EQ(rig.subsystem->cleanups, 1);
}

TEST_F(SubsystemTest, FreeReturnsAHalfFrameBufferToThePool) {
    auto& pool = rig.context.getByteBufferPool();
    rig.feed(prefix(10) + Bytes{'a', 'b'});
    EXPECT_EQ(pool.getFreeBuffers(), 0u);
    rig.subsystem->free();
    EXPECT_EQ(pool.getFreeBuffers(), 1u);
    EXPECT_EQ(pool.getAllocatedBuffers(), 1u);
    EXPECT_EQ(rig.subsystem->frees, 1);
    EXPECT_EQ(rig.subsystem->cleanups, 1);
    EXPECT_TRUE(rig.channel->isClosed());
}

// ---- Processing on the delivering thread ----

TEST(SubsystemDeliveringThreadTest, MessagesRunBeforeTheDataCallReturnsAndTheEndStillCleansUp) {
    Rig rig(true);
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    rig.subsystem->fail = [&] { threads.push_back(std::this_thread::get_id()); };
    rig.feed(frame("one") + frame("two"));
    rig.feed(frame("three"));
    EXPECT_EQ(rig.subsystem->messages, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, caller));
    EXPECT_EQ(rig.channel->windowConsumed, 3u * 4 + 11);
    rig.channel->peerEOF();
    rig.runQueued();
    EXPECT_EQ(rig.subsystem->trail.back(), "cleanup");
    EXPECT_EQ(rig.channel->closes, 1);
}

TEST(SubsystemDeliveringThreadTest, IOFailureEndsTheSubsystemOnItsOwnThread) {
    Rig rig(true);
    rig.subsystem->fail = [] { throw platform::IOException("disk gone"); };
    rig.feed(frame("a") + frame("b"));
    EXPECT_EQ(rig.subsystem->trail, (std::vector<std::string>{"cleanup"}));
    EXPECT_TRUE(rig.channel->isClosed());
}

// A clean-up from another thread (the channel closed under a running request) waits for that
// request, so a handle is never closed under it, and the requests behind it are dropped.
TEST(SubsystemDeliveringThreadTest, CleanupFromAnotherThreadWaitsForTheRunningRequest) {
    Rig rig(true);
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    rig.subsystem->fail = [&] {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    std::thread delivering([&] { rig.feed(frame("a") + frame("b")); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    bool cleanedUp = false;
    std::thread other([&] {
        rig.subsystem->cleanup();
        std::lock_guard lock(mutex);
        cleanedUp = true;
        changed.notify_all();
    });
    {
        // A clean-up that did not wait would end while the request is still held: given room to
        // do so, it must not.
        std::unique_lock lock(mutex);
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return cleanedUp; }));
    }
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    delivering.join();
    other.join();
    // "b" is dropped unless the other thread was too slow to start its clean-up during "a".
    ASSERT_GE(rig.subsystem->trail.size(), 2u);
    EXPECT_EQ(rig.subsystem->trail.front(), "message:a");
    EXPECT_EQ(rig.subsystem->trail.back(), "cleanup");
    EXPECT_TRUE(rig.channel->isClosed());
}

// The subsystem only watches its channel: once the channel is gone it acts as closed.
TEST(SubsystemLifetimeTest, GoneChannelActsAsClosed) {
    Rig rig;
    auto subsystem = rig.subsystem;
    rig.channel.reset();
    rig.subsystem.reset();
    EXPECT_EQ(subsystem->getConnection(), nullptr);
    EXPECT_THROW(subsystem->sendMessage(packetOfSize(8)), platform::IOException);
}

}  // namespace
}  // namespace common::ssh
