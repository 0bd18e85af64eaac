/*
 * Exercises a SocketConnection over a real loopback socket pair, with the test playing the peer
 * and a scripted engine recording its calls as strings. Several tests call processReadEvent and
 * processWriteEvent by hand on the test thread, so the recorded order is exact; others go through
 * SocketReadWriteTask, a selection key or a running SelectorThread. Both event methods answer
 * false while the connection goes on, and true once it has ended or its engine is disconnected.
 * The pool's free and allocated counts show whether a buffer is still held for unread input or
 * unwritten output, or has gone back.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenlow/nio/ProtocolEngine.h"
#include "brenlow/nio/SelectorThread.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SocketReadWriteTask.h"
#include "brenlow/nio/SocketWriteCallback.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/nio/TransferSelectorThread.h"
#include "common/util/ByteBuffer.h"
#include "common/util/ByteBufferPool.h"
#include "platform/Errors.h"
#include "platform/Selector.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/FakeConnection.h"

namespace brenlow::nio {
namespace {

using common::util::ByteBuffer;
using common::util::ByteBufferPool;
using platform::SocketChannel;
using Bytes = std::vector<std::uint8_t>;

// Equals 69632 bytes. The bulk and echo tests send several times this much, so their data cannot
// fit in one buffer.
constexpr std::uint32_t BUFFER_SIZE = 0x11000;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
// Copies the bytes between position and limit without moving the position, so recording a read
// leaves the input untouched for the scripted handler.
std::string readable(const ByteBuffer& buffer) {
    auto bytes = buffer.array().subspan(buffer.position(), buffer.remaining());
    return std::string(bytes.begin(), bytes.end());
}

// Turns a lambda into a write callback, so a test can see when the connection regards the output
// as written. completedWrite is noexcept, so a lambda that throws would end the process.
class Callback : public SocketWriteCallback {
public:
    explicit Callback(std::function<void()> onDone) : onDone_(std::move(onDone)) {}
    void completedWrite() noexcept override { onDone_(); }

private:
    std::function<void()> onDone_;
};

// A protocol engine whose reads and writes are scripted by the test and whose calls are recorded.
class ScriptedEngine : public ProtocolEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<test_support::FakeConnection> connection)
        : connection_(std::move(connection)) {}

    // Default: consume everything.
    std::function<void(ByteBuffer&)> onRead = [](ByteBuffer& b) { b.position(b.limit()); };
    // Default: write nothing.
    std::function<std::shared_ptr<SocketWriteCallback>(ByteBuffer&)> onWrite = [](ByteBuffer&) { return nullptr; };
    // The flags are atomic because in the echo test they are used by other threads than the one
    // running the test.
    std::atomic<bool> connected{true};
    std::atomic<bool> wants{false};
    // Weak, so the engine does not keep the connection alive. The fixture sets it for tests that
    // drive the connection by hand, where no connect event arrives; onSocketConnect sets it again
    // under a selector thread.
    std::weak_ptr<SocketConnection> socket;

    void onSocketConnect(const std::shared_ptr<SocketConnection>& connection) override {
        socket = connection;
        record(std::string("connect selectorThread=") + (connection->isSelectorThread() ? "1" : "0"));
    }
    // The input is recorded before onRead runs, since onRead may move the position and leave
    // nothing to show. It also means that a handler that throws still leaves its "read:" event
    // behind.
    bool onSocketRead(ByteBuffer& buffer) override {
        record("read:" + readable(buffer));
        onRead(buffer);
        return true;
    }
    std::shared_ptr<SocketWriteCallback> onSocketWrite(ByteBuffer& buffer) override {
        record("write");
        return onWrite(buffer);
    }
    // Notes whether the channel was still open at the moment of the call, which is how tests check
    // that the socket is closed first. An expired connection is recorded as 0 as well.
    void onSocketClose() override {
        auto s = socket.lock();
        record(std::string("close socketOpen=") + (s && s->getSocketChannel()->isOpen() ? "1" : "0"));
        connected = false;
    }
    bool wantsToWrite() override { return wants.load(); }
    std::string getName() override { return "transport-test"; }
    bool isConnected() override { return connected.load(); }
    // Set when the test lets the connection go, as a close on another thread does.
    std::atomic<bool> connectionGone{false};
    std::shared_ptr<common::ssh::Connection> getConnection() override {
        return connectionGone.load() ? nullptr : connection_;
    }
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override {
        connection_->addTask(queueId, std::move(task));
    }

    // Returns a copy taken under the lock, so a test can compare it while other threads go on
    // recording.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clearEvents() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Waits until an event starting with `prefix` has been recorded.
    bool waitFor(const std::string& prefix, int millis = 5000) {
        // The predicate looks through the whole list, so an event recorded before the call counts
        // too and no wake-up can be missed. On timeout it answers false. The rfind from index 0 is
        // a starts-with test: "close" matches "close socketOpen=0".
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(millis), [&] {
            for (const auto& e : events_)
                if (e.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

private:
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    std::shared_ptr<test_support::FakeConnection> connection_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A socket connection over one end of a loopback pair, the other end played by the test.
class SocketConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { setUpWith({}); }

    // Builds a fresh socket pair, engine and connection, and may be called again within a test to
    // start over; the pool and the fake connection are kept. Initial input stands for bytes that
    // were read from the socket before this connection took it over.
    void setUpWith(const Bytes& initialInput) {
        auto pair = SocketChannel::openLoopbackPair();
        ours = pair.first;
        peer = pair.second;
        // Bounds the peer's blocking reads, so a missing answer does not hang the test for good.
        peer->setReadTimeout(5000);
        // Our end must not block: processReadEvent is also called when nothing is waiting and has
        // to return.
        ours->configureBlocking(false);
        engine = std::make_shared<ScriptedEngine>(connection);
        socket = std::make_shared<SocketConnection>();
        socket->initialize(engine, pool, ours, initialInput);
        engine->socket = socket;
    }
    void TearDown() override {
        if (ours) ours->close();
        if (peer) peer->close();
    }

    // Waits until the bytes have reached our end, since a read event run too early would find
    // nothing and the expected events would be missing.
    void peerSends(const std::string& text) {
        peer->writeFully(bytesOf(text));
        ASSERT_TRUE(ours->awaitReadable(5000));
    }
    // One read may return only part of the data, so it loops until n bytes are there. If the
    // stream ends early the shorter string is returned, and the caller's comparison fails.
    std::string peerReceives(std::size_t n) {
        Bytes got(n);
        std::size_t done = 0;
        while (done < n) {
            auto r = peer->read(std::span(got).subspan(done));
            if (r <= 0) break;
            done += static_cast<std::size_t>(r);
        }
        return std::string(got.begin(), got.begin() + done);
    }

    std::shared_ptr<ByteBufferPool> pool = std::make_shared<ByteBufferPool>(BUFFER_SIZE);
    std::shared_ptr<test_support::FakeConnection> connection = std::make_shared<test_support::FakeConnection>();
    std::shared_ptr<SocketChannel> ours;
    std::shared_ptr<SocketChannel> peer;
    std::shared_ptr<ScriptedEngine> engine;
    std::shared_ptr<SocketConnection> socket;
};

TEST_F(SocketConnectionTest, InitializeKeepsBothAddresses) {
    EXPECT_EQ(socket->getLocalAddress().toString(), ours->getLocalAddress().toString());
    EXPECT_EQ(socket->getRemoteAddress().toString(), peer->getLocalAddress().toString());
    // 5 is read interest (1) plus write interest (4).
    EXPECT_EQ(socket->getInitialOps(), 5);
    EXPECT_TRUE(socket->wantsRead());
    EXPECT_EQ(socket->getName(), "transport-test");

    // A channel that is already closed is refused with an exception at initialize, not at the
    // first event.
    auto closed = SocketChannel::openLoopbackPair().first;
    closed->close();
    auto other = std::make_shared<SocketConnection>();
    EXPECT_THROW(other->initialize(engine, pool, closed), platform::IOException);
}

TEST_F(SocketConnectionTest, UnconsumedInputComesFirstNextTimeAndAfterEveryWrite) {
    int reads = 0;
    // The first call takes "he" and leaves "llo", the second takes nothing, and the third takes
    // everything.
    engine->onRead = [&](ByteBuffer& b) {
        ++reads;
        if (reads == 1) b.position(b.limit() - 3);  // leave "llo"
        if (reads == 3) b.position(b.limit());
    };
    peerSends("hello");
    EXPECT_FALSE(socket->processReadEvent());
    EXPECT_EQ(pool->getFreeBuffers(), 0u);  // the read buffer is kept with its 3 bytes

    EXPECT_FALSE(socket->processWriteEvent());  // offers the kept input again
    peerSends("XY");
    EXPECT_FALSE(socket->processReadEvent());
    // The second event pair comes from one processWriteEvent: the engine is asked for output
    // first, then offered the kept "llo" without new bytes from the socket. "XY" is then appended
    // behind "llo", so the engine sees one continuous input.
    EXPECT_EQ(engine->events(), (std::vector<std::string>{"read:hello", "write", "read:llo", "read:lloXY"}));
    // Both buffers went back once empty.
    EXPECT_EQ(pool->getFreeBuffers(), pool->getAllocatedBuffers());
}

// A read event reads on while the buffer keeps filling; what the engine leaves (a packet's
// start) must come first in the next read of the same event, and nothing may be lost or doubled.
TEST_F(SocketConnectionTest, BulkInputKeepsItsOrderAcrossReadsAndLeftovers) {
    // That is 209896 bytes, so the last buffer is only partly filled. The i / 251 term keeps the
    // pattern from repeating every 256 bytes: index 0 gives 0 but index 256 gives 1, so a lost or
    // doubled block shows up in the comparison.
    Bytes sent(3 * BUFFER_SIZE + 1000);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    Bytes consumed;
    engine->onRead = [&](ByteBuffer& b) {
        // Keeps back the last 3 bytes each time, as a decoder waiting for the rest of a packet.
        const std::size_t take = b.remaining() > 3 ? b.remaining() - 3 : 0;
        // Copies the bytes out before the position moves past them. With 5 bytes remaining 2 are
        // taken; with 3 or fewer none are, and the buffer is left as it was.
        consumed.insert(consumed.end(), b.array().begin() + static_cast<std::ptrdiff_t>(b.position()),
                        b.array().begin() + static_cast<std::ptrdiff_t>(b.position() + take));
        b.position(b.position() + take);
    };
    // Writes from its own thread because writeFully can block once the socket buffers are full,
    // and only the loop below empties them.
    std::thread writer([&] { peer->writeFully(sent); });
    // Ends once everything but the kept-back bytes has come through, or the socket stays quiet.
    for (int quiet = 0; quiet < 20 && consumed.size() + 3 < sent.size();) {
        // Twenty empty waits of 100 ms in a row, about 2 seconds of silence, end the loop; any
        // arriving data resets the count.
        if (!ours->awaitReadable(100)) {
            ++quiet;
            continue;
        }
        quiet = 0;
        if (socket->processReadEvent()) break;
    }
    writer.join();
    EXPECT_EQ(consumed, Bytes(sent.begin(), sent.end() - 3));
}

TEST_F(SocketConnectionTest, ReadWithNothingWaitingDoesNotCallTheEngine) {
    EXPECT_FALSE(socket->processReadEvent());
    EXPECT_TRUE(engine->events().empty());
    // A buffer was taken for the read attempt and returned at once because no bytes came in.
    EXPECT_EQ(pool->getAllocatedBuffers(), 1u);
    EXPECT_EQ(pool->getFreeBuffers(), 1u);
}

TEST_F(SocketConnectionTest, InputTakenOffTheSocketEarlierIsSeenFirst) {
    const std::string early = "SSH-2.0-OpenSSH_9.2p1\r\n";
    setUpWith(bytesOf(early));
    engine->onRead = [](ByteBuffer&) {};  // consume nothing: everything stays kept
    EXPECT_TRUE(socket->wantsRead());
    // Kept input would not make the socket readable, so it has to be offered from the write event;
    // otherwise it would wait until the peer sent something more.
    EXPECT_FALSE(socket->processWriteEvent());
    peerSends("KEXINIT...");
    EXPECT_FALSE(socket->processReadEvent());
    EXPECT_EQ(engine->events(), (std::vector<std::string>{"write", "read:" + early, "read:" + early + "KEXINIT..."}));
}

TEST_F(SocketConnectionTest, EndOfStreamClosesTheSocketBeforeTellingTheEngineOnce) {
    peer->close();
    ASSERT_TRUE(ours->awaitReadable(5000));
    EXPECT_TRUE(socket->processReadEvent());
    EXPECT_FALSE(ours->isOpen());
    // The connection is already closed here, so this second close must not add another close
    // event.
    socket->closeConnection();
    EXPECT_EQ(engine->events(), (std::vector<std::string>{"close socketOpen=0"}));
    // A closed connection's events end at once.
    EXPECT_TRUE(socket->processWriteEvent());
    EXPECT_TRUE(socket->processReadEvent());
}

TEST_F(SocketConnectionTest, CloseWithoutTellingTheEngine) {
    socket->closeConnection(false);
    EXPECT_FALSE(ours->isOpen());
    EXPECT_TRUE(socket->isClosed());
    // The first close decides: once closed silently, a later close that asks for the engine to be
    // told still does not tell it.
    socket->closeConnection(true);
    EXPECT_TRUE(engine->events().empty());
}

TEST_F(SocketConnectionTest, CallbackRunsOnceItsOutputIsWrittenAndBufferGoesBack) {
    bool done = false;
    engine->onWrite = [&](ByteBuffer& b) {
        b.put(bytesOf("SSH-2.0-TolvaneBrenlow\r\n"));
        return std::make_shared<Callback>([&] { done = true; });
    };
    EXPECT_FALSE(socket->processWriteEvent());
    EXPECT_TRUE(done);
    EXPECT_EQ(peerReceives(24), "SSH-2.0-TolvaneBrenlow\r\n");
    // Neither the engine nor the connection has output left, so no write interest is needed.
    EXPECT_FALSE(socket->wantsWrite());
    EXPECT_EQ(pool->getFreeBuffers(), 1u);

    // Nothing written is fine: the callback still runs and the buffer goes back.
    done = false;
    engine->onWrite = [&](ByteBuffer&) { return std::make_shared<Callback>([&] { done = true; }); };
    EXPECT_FALSE(socket->processWriteEvent());
    EXPECT_TRUE(done);
    EXPECT_EQ(pool->getFreeBuffers(), 1u);
}

TEST_F(SocketConnectionTest, PartlyWrittenOutputIsKeptAndFinishedBeforeAskingForMore) {
    // A small send buffer makes it likely that the socket accepts only part of what one write
    // event offers.
    ours->setSendBufferSize(4096);
    constexpr std::size_t TOTAL = 1024 * 1024;
    std::uint8_t next = 0;
    Bytes sent;
    int callbacks = 0;
    int asked = 0;
    engine->onWrite = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
        // Asked again only once everything handed over before is on the socket.
        EXPECT_EQ(callbacks, asked);
        if (sent.size() >= TOTAL) return nullptr;
        ++asked;
        // Fills the buffer but never goes past TOTAL, so the engine stops at exactly 1 MiB and
        // then answers null.
        Bytes chunk(std::min(b.remaining(), TOTAL - sent.size()));
        for (auto& c : chunk)
            c = static_cast<std::uint8_t>(next++ * 7 + 3);
        b.put(chunk);
        sent.insert(sent.end(), chunk.begin(), chunk.end());
        return std::make_shared<Callback>([&] { ++callbacks; });
    };
    // The peer reads nothing, so sooner or later the socket takes only part of a buffer; with
    // the engine wanting nothing more, wantsWrite then answers for the kept rest alone.
    int rounds = 0;
    while (!socket->wantsWrite() && rounds++ < 200)
        ASSERT_FALSE(socket->processWriteEvent());
    ASSERT_TRUE(socket->wantsWrite());
    // The one missing callback belongs to the output that is only partly written; it must not run
    // before the last byte is on the socket.
    EXPECT_EQ(callbacks, asked - 1);
    // The buffer holding the unwritten rest stays with the connection instead of going back to the
    // pool.
    EXPECT_EQ(pool->getFreeBuffers(), 0u);

    Bytes received;
    // Started only now, because a peer that was reading earlier could have kept the socket from
    // ever filling up. The reader alone touches received until it is joined.
    platform::Thread reader("peer-reader", [&] {
        Bytes chunk(65536);
        while (received.size() < TOTAL) {
            auto n = peer->read(chunk);
            if (n <= 0) break;
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    reader.start();
    // Both conditions are needed: the engine may have handed over its last chunk while part of it
    // is still kept in the connection.
    while (sent.size() < TOTAL || socket->wantsWrite()) {
        ASSERT_TRUE(ours->awaitWritable(5000));
        ASSERT_FALSE(socket->processWriteEvent());
    }
    reader.join();
    EXPECT_EQ(callbacks, asked);
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(pool->getFreeBuffers(), pool->getAllocatedBuffers());
}

TEST_F(SocketConnectionTest, DisconnectedEngineIsNotAskedAndNothingIsRead) {
    engine->connected = false;
    // A disconnected engine ends the event with true but does not close the socket, as the direct
    // read at the end of the test shows.
    EXPECT_TRUE(socket->processWriteEvent());
    peerSends("late");
    EXPECT_TRUE(socket->processReadEvent());
    EXPECT_TRUE(engine->events().empty());
    // The bytes are still on the socket.
    Bytes four(4);
    EXPECT_EQ(ours->read(four), 4);
}

TEST_F(SocketConnectionTest, EngineFailuresCloseTheConnection) {
    engine->onRead = [](ByteBuffer&) { throw platform::IOException("bad packet"); };
    peerSends("x");
    // The engine's exception does not leave processReadEvent; it becomes a close, after which the
    // engine is told as usual.
    EXPECT_TRUE(socket->processReadEvent());
    EXPECT_FALSE(ours->isOpen());
    EXPECT_EQ(engine->events(), (std::vector<std::string>{"read:x", "close socketOpen=0"}));

    // The first half closed its connection, so the write case needs a new pair and an engine with
    // an empty event list.
    SetUp();
    engine->onWrite = [](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
        // Leaves a byte in the buffer before failing, so the write event fails with output already
        // begun.
        b.put(std::uint8_t{1});
        throw platform::IOException("cannot encode");
    };
    EXPECT_TRUE(socket->processWriteEvent());
    EXPECT_FALSE(ours->isOpen());
    EXPECT_EQ(engine->events(), (std::vector<std::string>{"write", "close socketOpen=0"}));
}

TEST_F(SocketConnectionTest, TaskWritesBeforeReadingAndCancelsTheKeyAtEnd) {
    auto selector = platform::Selector::open();
    auto key = selector->registerChannel(ours, platform::SelectionKey::OP_READ | platform::SelectionKey::OP_WRITE);
    peerSends("data");
    ASSERT_GT(selector->select(2000), 0);
    ASSERT_EQ(key->readyOps(), 5);
    // Empties the selected set by hand, so the second select below starts without the key handled
    // here.
    selector->selectedKeys().clear();
    SocketReadWriteTask(connection, socket, key).run();
    EXPECT_EQ(engine->events(), (std::vector<std::string>{"write", "read:data"}));
    EXPECT_TRUE(key->isValid());

    // The closed peer makes the socket readable with end of stream. The task then sees the event
    // end with true and cancels the key.
    peer->close();
    ASSERT_GT(selector->select(2000), 0);
    SocketReadWriteTask(connection, socket, key).run();
    EXPECT_FALSE(key->isValid());
    EXPECT_EQ(engine->events().back(), "close socketOpen=0");
}

TEST_F(SocketConnectionTest, RearmArmsWriteOnlyWhenWantedAndFollowsAReopenedSelector) {
    auto first = platform::Selector::open();
    auto key = first->registerChannel(ours, 0);
    socket->setSelectionKey(key);
    SocketReadWriteTask::rearm(*socket, key);
    // 1 is read interest alone, and 5 below adds write interest. Arming write without need would
    // have the selector report a writable socket over and over.
    EXPECT_EQ(key->interestOps(), 1);
    engine->wants = true;
    SocketReadWriteTask::rearm(*socket, key);
    EXPECT_EQ(key->interestOps(), 5);

    // The selector was re-opened while a task ran: its key is cancelled and the new one holds
    // the interest 0 copied from it, which only this re-arm lifts.
    auto second = platform::Selector::open();
    auto moved = second->registerChannel(ours, 0);
    socket->setSelectionKey(moved);
    key->cancel();
    engine->wants = false;
    // The task still holds the old, cancelled key, so rearm has to arm the key the connection
    // holds now. If it used its argument, moved would stay at 0 and the socket would never be
    // reported again.
    SocketReadWriteTask::rearm(*socket, key);
    EXPECT_EQ(moved->interestOps(), 1);
}

// A socket reported ready after another thread has let its connection go (a close racing the
// select) is left alone at interest 0 for whoever closes it: no task without a connection, no
// failure on the selector thread.
TEST_F(SocketConnectionTest, ReadinessAfterTheConnectionHasGoneIsLeftForTheClose) {
    SshEngine sshEngine;
    // Called directly on the test thread; the SelectorThread below is never started and only
    // serves as an argument.
    TransferSelectorThread kind(sshEngine);
    SelectorThread thread(nullptr, std::make_shared<TransferSelectorThread>(sshEngine), true, 1000, 1, 1, 1, nullptr);
    auto selector = platform::Selector::open();
    // std::any gives back only the exact type stored, so the pointer is converted to
    // SelectorHandler before it goes in.
    auto key = selector->registerChannel(ours, platform::SelectionKey::OP_READ,
                                         std::any(std::static_pointer_cast<SelectorHandler>(socket)));
    socket->setSelectionKey(key);
    peerSends("bye");
    ASSERT_EQ(selector->select(5000), 1);
    auto ready = selector->selectedKeys().take();
    ASSERT_EQ(ready, key);

    engine->connectionGone = true;
    EXPECT_NO_THROW(kind.processSelectionKey(ready, thread));
    // Interest 0 keeps the selector from reporting the same pending bytes again, while the key
    // stays valid because cancelling it belongs to the close.
    EXPECT_EQ(key->interestOps(), 0);
    EXPECT_TRUE(key->isValid());
}

// Served by a real transfer selector thread: the engine echoes what it reads, asking for write
// interest through flagWrite, so every path between selector thread and task queue is used.
TEST_F(SocketConnectionTest, EchoesThroughATransferSelectorThread) {
    SshEngine sshEngine;
    auto thread = std::make_shared<SelectorThread>(nullptr, std::make_shared<TransferSelectorThread>(sshEngine), true,
                                                   1000, 1, 1, 1, nullptr);
    EXPECT_EQ(thread->getName(), "SSHD-TRANSFER-1");
    thread->start();

    // Guards outbox together with the matching change of wants in both handlers. Without it, a
    // write that has just emptied the queue could clear wants after a read had added new bytes,
    // and those would wait unsent.
    std::mutex outboxMutex;
    std::deque<std::uint8_t> outbox;
    engine->onRead = [&](ByteBuffer& b) {
        {
            std::lock_guard lock(outboxMutex);
            while (b.hasRemaining())
                outbox.push_back(b.get());
            engine->wants = true;
        }
        // Called after the inner block has released outboxMutex, so whatever flagWrite sets off
        // can take that lock.
        socket->flagWrite();
    };
    engine->onWrite = [&](ByteBuffer& b) -> std::shared_ptr<SocketWriteCallback> {
        std::lock_guard lock(outboxMutex);
        while (!outbox.empty() && b.hasRemaining()) {
            b.put(outbox.front());
            outbox.pop_front();
        }
        // If the buffer filled up before the queue was empty, wants stays true and the rest goes
        // out with a later write event.
        engine->wants = !outbox.empty();
        return nullptr;
    };
    // The connection learns its thread before it is registered, because events can arrive as soon
    // as registration is done.
    socket->setThread(thread);
    ASSERT_TRUE(thread->registerChannel(ours, socket->getInitialOps(), socket));
    // The connect call is made on the selector thread, some time after registerChannel returns, so
    // the test has to wait for it.
    ASSERT_TRUE(engine->waitFor("connect"));
    EXPECT_EQ(engine->events().front(), "connect selectorThread=1");
    EXPECT_FALSE(socket->isSelectorThread());

    Bytes sent(300000);
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
    Bytes received;
    // Reads while the main thread is still sending. If nobody took the echo, both directions could
    // fill up and writeFully would block.
    platform::Thread reader("peer-reader", [&] {
        Bytes chunk(65536);
        while (received.size() < sent.size()) {
            auto n = peer->read(chunk);
            if (n <= 0) break;
            received.insert(received.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    reader.start();
    // Sends 30 pieces of 10000 bytes, so input keeps arriving while earlier bytes are being
    // echoed. Equality at the end shows that order survives this overlap.
    for (std::size_t at = 0; at < sent.size(); at += 10000) {
        peer->writeFully(std::span(sent).subspan(at, std::min<std::size_t>(10000, sent.size() - at)));
    }
    reader.join();
    EXPECT_EQ(received, sent);

    auto key = socket->getSelectionKey();
    ASSERT_TRUE(key);
    peer->close();
    ASSERT_TRUE(engine->waitFor("close"));
    // The close event can be recorded before the key is cancelled, so its validity is polled for
    // up to about a second.
    for (int i = 0; i < 100 && key->isValid(); ++i)
        platform::Thread::sleepFor(10);
    EXPECT_FALSE(key->isValid());
    EXPECT_EQ(engine->events().back(), "close socketOpen=0");
    thread->shutdown();
}

}  // namespace
}  // namespace brenlow::nio
