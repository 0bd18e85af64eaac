#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "EngineTestSupport.h"
#include "brenlow/nio/SelectorThread.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SocketHandler.h"
#include "common/ssh/IdleStateListener.h"
#include "common/util/ByteBufferPool.h"
#include "platform/Clock.h"
#include "platform/Properties.h"
#include "platform/Socket.h"

namespace brenlow::nio {
namespace {

using engine_test::RecordingKind;
using engine_test::RecordingListener;
using engine_test::waitUntil;
using platform::SelectionKey;

class SelectorThreadTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& thread : threads_)
            thread->shutdown();
    }

    std::shared_ptr<SelectorThread> startThread(bool permanent, std::int32_t id = 1,
                                                const platform::Clock& clock = platform::systemClock()) {
        auto thread = std::make_shared<SelectorThread>(nullptr, kind_, permanent, 100, id, 1, 1, nullptr, clock);
        thread->start();
        threads_.push_back(thread);
        return thread;
    }

    // A connected non-blocking socket and its blocking peer.
    std::pair<std::shared_ptr<platform::SocketChannel>, std::shared_ptr<platform::SocketChannel>> socketPair() {
        auto pair = platform::SocketChannel::openLoopbackPair();
        pair.first->configureBlocking(false);
        return pair;
    }

    platform::ManualClock clock_;  // outlives the threads, which are shut down in TearDown
    std::shared_ptr<RecordingKind> kind_ = std::make_shared<RecordingKind>();
    std::vector<std::shared_ptr<SelectorThread>> threads_;
};

TEST_F(SelectorThreadTest, NameIsTheKindDashTheId) {
    auto thread = startThread(true, 7);
    EXPECT_EQ(thread->getName(), "TEST-7");
    EXPECT_TRUE(waitUntil([] { return engine_test::countOsThreads("TEST-7") == 1; }));
}

TEST_F(SelectorThreadTest, ListenerIsToldOnceOnTheSelectorThreadAndReadyKeysGoToTheKind) {
    auto thread = startThread(true);
    auto [socket, peer] = socketPair();
    auto listener = std::make_shared<RecordingListener>();
    ASSERT_TRUE(thread->registerChannel(socket, SelectionKey::OP_READ, listener));
    ASSERT_TRUE(waitUntil([&] { return listener->registrations() == 1; }));
    EXPECT_EQ(listener->registeredOn(), "TEST-1");
    EXPECT_EQ(thread->getThreadLoad(), 1);

    const std::uint8_t byte = 42;
    peer->writeFully(std::span(&byte, 1));
    kind_->onKey([](const auto& key) { key->interestOps(0); });  // handled: report no more
    ASSERT_TRUE(waitUntil([&] { return kind_->count() >= 1; }));
    EXPECT_EQ(kind_->keys()[0], listener->key());
    EXPECT_TRUE(kind_->keys()[0]->isReadable());
    EXPECT_EQ(kind_->threads()[0], "TEST-1");
    EXPECT_EQ(listener->registrations(), 1);
}

TEST_F(SelectorThreadTest, RegistrationOfAClosedChannelIsDroppedUntold) {
    auto thread = startThread(true);
    auto [closed, closedPeer] = socketPair();
    auto [open, openPeer] = socketPair();
    auto dropped = std::make_shared<RecordingListener>();
    auto kept = std::make_shared<RecordingListener>();
    closed->close();
    thread->registerChannel(closed, SelectionKey::OP_READ, dropped);
    thread->registerChannel(open, SelectionKey::OP_READ, kept);
    // Registrations apply in order: once the second is through, the first was seen.
    ASSERT_TRUE(waitUntil([&] { return kept->registrations() == 1; }));
    EXPECT_EQ(dropped->registrations(), 0);
    EXPECT_EQ(thread->getThreadLoad(), 1);
}

TEST_F(SelectorThreadTest, LoadCountsQueuedRegistrations) {
    // Not started: registrations stay queued.
    auto thread = std::make_shared<SelectorThread>(nullptr, kind_, true, 100, 1, 1, 1, nullptr);
    auto [a, peerA] = socketPair();
    auto [b, peerB] = socketPair();
    thread->registerChannel(a, SelectionKey::OP_READ, std::make_shared<RecordingListener>());
    thread->registerChannel(b, SelectionKey::OP_READ, std::make_shared<RecordingListener>());
    EXPECT_EQ(thread->getThreadLoad(), 2);
    thread->shutdown();  // never started: returns at once
}

TEST_F(SelectorThreadTest, TemporaryThreadEndsWhenIdleAndRefusesRegistrationsAfterwards) {
    auto temporary = startThread(false, 1);
    auto permanent = startThread(true, 2);
    ASSERT_TRUE(waitUntil([&] { return temporary->hasEnded(); }, 4000));
    EXPECT_FALSE(permanent->hasEnded());
    EXPECT_TRUE(permanent->isRunning());

    auto [socket, peer] = socketPair();
    EXPECT_FALSE(temporary->isAcceptingRegistrations());
    EXPECT_FALSE(temporary->registerChannel(socket, SelectionKey::OP_READ, std::make_shared<RecordingListener>()));
    EXPECT_EQ(temporary->getThreadLoad(), 0);

    // Mend: a thread that has ended does not make shutdown wait its full time.
    const auto start = std::chrono::steady_clock::now();
    temporary->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SelectorThreadTest, TemporaryThreadWithAChannelKeepsServing) {
    auto temporary = startThread(false);
    auto [socket, peer] = socketPair();
    auto listener = std::make_shared<RecordingListener>();
    ASSERT_TRUE(temporary->registerChannel(socket, SelectionKey::OP_READ, listener));
    ASSERT_TRUE(waitUntil([&] { return listener->registrations() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_FALSE(temporary->hasEnded());
    // Once its last channel is gone it ends.
    socket->close();
    EXPECT_TRUE(waitUntil([&] { return temporary->hasEnded(); }, 4000));
}

TEST_F(SelectorThreadTest, ShutdownOfARunningThreadClosesItsChannelsAndReturnsPromptly) {
    auto thread = startThread(true);
    auto [socket, peer] = socketPair();
    auto listener = std::make_shared<RecordingListener>();
    thread->registerChannel(socket, SelectionKey::OP_READ, listener);
    ASSERT_TRUE(waitUntil([&] { return listener->registrations() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    thread->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(thread->hasEnded());
    EXPECT_FALSE(socket->isOpen());
    EXPECT_FALSE(thread->getSelector()->isOpen());
}

TEST_F(SelectorThreadTest, AFailingOperationDoesNotStopTheOnesAfterIt) {
    auto thread = startThread(true);
    std::vector<std::string> ran;
    std::mutex mutex;
    std::atomic<bool> done{false};
    thread->addSelectorOperation([&] {
        std::lock_guard lock(mutex);
        ran.push_back("first:" + platform::Thread::currentName());
    });
    thread->addSelectorOperation([] { throw std::runtime_error("operation failed"); });
    thread->addSelectorOperation([&] {
        std::lock_guard lock(mutex);
        ran.push_back("third:" + platform::Thread::currentName());
        done = true;
    });
    ASSERT_TRUE(waitUntil([&] { return done.load(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<std::string>{"first:TEST-1", "third:TEST-1"}));
}

class CountingIdleListener : public common::ssh::IdleStateListener {
public:
    bool idle() override {
        thread_ = platform::Thread::currentName();
        return ++calls_ >= 1;
    }
    std::atomic<int> calls_{0};
    std::string thread_;
};

TEST_F(SelectorThreadTest, IdleServiceRunsOnTheSelectorThreadByTheInjectedClock) {
    auto thread = startThread(true, 1, clock_);
    auto listener = std::make_shared<CountingIdleListener>();
    thread->getIdleStates().registerListener(listener);
    // Several passes with the clock standing still: not idle.
    for (int i = 0; i < 5; ++i) {
        thread->wakeup();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(listener->calls_.load(), 0);
    clock_.advance(1000);
    thread->wakeup();
    ASSERT_TRUE(waitUntil([&] { return listener->calls_.load() == 1; }));
    EXPECT_EQ(listener->thread_, "TEST-1");
}

// A socket handler that only records its keys; the thread kind of these tests never reads.
class KeyRecordingSocketHandler : public SocketHandler {
public:
    void registrationCompleted(const std::shared_ptr<platform::SelectableChannel>&,
                               const std::shared_ptr<SelectionKey>& key,
                               const std::shared_ptr<SelectorThread>&) override {
        std::lock_guard lock(mutex_);
        key_ = key;
    }
    void setSelectionKey(const std::shared_ptr<SelectionKey>& key) override {
        std::lock_guard lock(mutex_);
        key_ = key;
        ++newKeys_;
    }
    void addTask(std::shared_ptr<common::ssh::ConnectionAwareTask>) override {}
    std::shared_ptr<common::ssh::Connection> getConnection() override { return nullptr; }
    std::int32_t getInitialOps() override { return SelectionKey::OP_READ; }
    std::string getName() override { return "recording"; }
    std::shared_ptr<SelectorThread> getSelectorThread() override { return nullptr; }
    bool processReadEvent() override { return false; }
    bool processWriteEvent() override { return false; }
    void setThread(std::shared_ptr<SelectorThread>) override {}
    bool wantsRead() override { return true; }
    bool wantsWrite() override { return false; }

    std::shared_ptr<SelectionKey> key() {
        std::lock_guard lock(mutex_);
        return key_;
    }
    int newKeys() {
        std::lock_guard lock(mutex_);
        return newKeys_;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<SelectionKey> key_;
    int newKeys_ = 0;
};

TEST_F(SelectorThreadTest, WorkaroundReopensTheSelectorKeepingInterestAndHandlers) {
    platform::ScopedSystemProperty workaround("tolvane.workaroundEpollBug", "true");
    // A clock that stands still makes every select look like an early return.
    auto thread = startThread(true, 1, clock_);
    // Not a structured binding: a lambda below captures it, which clang 14 cannot do.
    const auto plainPair = socketPair();
    const auto& plainSocket = plainPair.first;
    const auto& plainPeer = plainPair.second;
    auto [servedSocket, servedPeer] = socketPair();
    auto listener = std::make_shared<RecordingListener>();
    auto served = std::make_shared<KeyRecordingSocketHandler>();
    thread->registerChannel(plainSocket, SelectionKey::OP_READ, listener);
    thread->registerChannel(servedSocket, SelectionKey::OP_READ, served);
    ASSERT_TRUE(waitUntil([&] { return listener->registrations() == 1 && served->key() != nullptr; }));
    // The served socket has a task in flight: its interest is off.
    std::atomic<bool> switchedOff{false};
    thread->addSelectorOperation([&] {
        served->key()->interestOps(0);
        switchedOff = true;
    });
    ASSERT_TRUE(waitUntil([&] { return switchedOff.load(); }));
    const auto oldKey = listener->key();

    ASSERT_TRUE(waitUntil(
        [&] {
            thread->wakeup();
            return thread->getSelectorReopenCount() >= 1;
        },
        15000));
    ASSERT_TRUE(waitUntil([&] { return listener->newKeys() >= 1 && served->newKeys() >= 1; }));
    const auto newKey = listener->key();
    EXPECT_NE(newKey, oldKey);
    EXPECT_FALSE(oldKey->isValid());
    EXPECT_EQ(newKey->interestOps(), SelectionKey::OP_READ);
    EXPECT_EQ(newKey->attachmentAs<SelectorHandler>().get(), static_cast<SelectorHandler*>(listener.get()));
    // Mend: a socket whose interest was off is armed on the new selector, or it would hang.
    EXPECT_EQ(served->key()->interestOps(), SelectionKey::OP_READ | SelectionKey::OP_WRITE);

    // The new key serves: input on the plain socket reaches the kind with the new key.
    kind_->onKey([](const auto& key) { key->interestOps(0); });
    const std::uint8_t byte = 1;
    plainPeer->writeFully(std::span(&byte, 1));
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& key : kind_->keys())
            if (key->channel() == plainSocket) return true;
        return false;
    }));
    EXPECT_TRUE(plainSocket->isOpen());
}

TEST_F(SelectorThreadTest, CloseAllChannelsClosesSocketsAndTellsTheirProtocolEngines) {
    auto thread = startThread(true);
    kind_->onKey([](const auto& key) { key->interestOps(0); });  // no task is run in this test
    engine_test::EchoContext context;
    auto engine = std::dynamic_pointer_cast<engine_test::EchoEngine>(context.createEngine(nullptr));
    auto [socket, peer] = socketPair();
    auto connection = std::make_shared<SocketConnection>();
    connection->initialize(engine, std::make_shared<common::util::ByteBufferPool>(1024), socket);
    connection->setThread(thread);
    auto listenerSocket = engine_test::openListener();
    thread->registerChannel(socket, connection->getInitialOps(), connection);
    thread->registerChannel(listenerSocket, SelectionKey::OP_ACCEPT,
                            std::make_shared<engine_test::RecordingAcceptor>());
    ASSERT_TRUE(engine->waitForConnect());
    EXPECT_EQ(engine->connectedOn(), "TEST-1");
    ASSERT_TRUE(waitUntil([&] { return thread->getThreadLoad() == 2; }));

    thread->closeAllChannels();
    EXPECT_FALSE(socket->isOpen());
    EXPECT_FALSE(listenerSocket->isOpen());
    EXPECT_EQ(engine->closes(), 1);
    EXPECT_TRUE(thread->isRunning());
}

}  // namespace
}  // namespace brenlow::nio
