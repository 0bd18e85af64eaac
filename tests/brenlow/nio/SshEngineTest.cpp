#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/ListeningInterface.h"
#include "brenlow/nio/SelectorProvider.h"
#include "brenlow/nio/SelectorThreadPool.h"
#include "brenlow/nio/SshEngine.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"
#include "platform/Properties.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace brenlow::nio {
namespace {

using common::logger::Level;
using common::logger::Log;
using engine_test::EchoContext;
using engine_test::EchoServer;
using engine_test::waitUntil;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes the calling thread's log messages up to `level`, with their arguments filled in.
class CapturingContext : public common::logger::LoggerContext {
public:
    explicit CapturingContext(Level level) : level_(level) { Log::setupCurrentContext(this); }
    ~CapturingContext() override { Log::clearCurrentContext(); }

    void close() override {}
    bool isLogging(Level level) override { return common::logger::admits(level_, level); }
    void log(Level level, std::string_view message, std::exception_ptr, std::span<const std::string> args) override {
        std::string text;
        std::size_t next = 0;
        for (std::size_t i = 0; i < message.size(); ++i) {
            if (message[i] == '{' && i + 1 < message.size() && message[i + 1] == '}' && next < args.size()) {
                text += args[next++];
                ++i;
            } else {
                text += message[i];
            }
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
    }
    void newline() override {}
    void raw(Level, std::string_view) override {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The index of the first line starting with the text, or -1.
    int find(std::string_view start) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].rfind(start, 0) == 0) return static_cast<int>(i);
        return -1;
    }

private:
    const Level level_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Opens no selector.
class FailingProvider : public SelectorProvider {
public:
    std::unique_ptr<platform::Selector> openSelector() override { throw platform::IOException("no selectors here"); }
};

class SshEngineTest : public ::testing::Test {
protected:
    void TearDown() override { engine_.shutdownNow(false, 0); }

    void start() { ASSERT_TRUE(engine_.startup(properties_)); }

    static std::vector<std::string> names(const std::shared_ptr<SelectorThreadPool>& pool) {
        return pool ? pool->getThreadNames() : std::vector<std::string>{};
    }

    platform::Properties properties_;  // outlives the engine's run
    // Outlives the engine: its protocol engines run tasks on it until the engine has shut down.
    EchoContext context_;
    SshEngine engine_;
};

TEST_F(SshEngineTest, DefaultStartRunsOneAcceptOneConnectAndTwoTransferThreads) {
    start();
    EXPECT_TRUE(engine_.isStarted());
    EXPECT_EQ(names(engine_.getAcceptPool()), (std::vector<std::string>{"SSHD-ACCEPT-1"}));
    EXPECT_EQ(names(engine_.getConnectPool()), (std::vector<std::string>{"SSHD-CONNECT-1"}));
    EXPECT_EQ(names(engine_.getTransferPool()), (std::vector<std::string>{"SSHD-TRANSFER-1", "SSHD-TRANSFER-2"}));
    for (const auto& pool : {engine_.getAcceptPool(), engine_.getConnectPool(), engine_.getTransferPool()}) {
        EXPECT_EQ(pool->getMaximumChannelsPerThread(), 1000);
        EXPECT_EQ(pool->getIdlePeriod(), 1);
        EXPECT_EQ(pool->getIdleEvents(), 1);
    }
    // The operating system sees the same threads.
    EXPECT_TRUE(waitUntil([] {
        return engine_test::countOsThreads("SSHD-ACCEPT-1") == 1 &&
               engine_test::countOsThreads("SSHD-CONNECT-1") == 1 &&
               engine_test::countOsThreads("SSHD-TRANSFER-1") == 1 &&
               engine_test::countOsThreads("SSHD-TRANSFER-2") == 1;
    }));
    engine_.shutdownNow(false, 0);
    EXPECT_FALSE(engine_.isStarted());
    EXPECT_TRUE(waitUntil([] { return engine_test::countOsThreads("SSHD-TRANSFER-1") == 0; }));
    EXPECT_EQ(engine_.getTransferPool()->getThreadCount(), 0u);
}

struct PropertyCase {
    const char* name;
    const char* key;
    const char* value;
    std::size_t accept, connect, transfer;
    std::int32_t channels, idlePeriod, idleEvents;
};

void PrintTo(const PropertyCase& c, std::ostream* os) {
    *os << c.name;
}

class EnginePropertyTest : public SshEngineTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(EnginePropertyTest, PropertiesOverrideTheContextForThatStart) {
    const auto& c = GetParam();
    properties_.set(c.key, c.value);
    start();
    EXPECT_EQ(engine_.getAcceptPool()->getThreadCount(), c.accept);
    EXPECT_EQ(engine_.getConnectPool()->getThreadCount(), c.connect);
    EXPECT_EQ(engine_.getTransferPool()->getThreadCount(), c.transfer);
    for (const auto& pool : {engine_.getAcceptPool(), engine_.getConnectPool(), engine_.getTransferPool()}) {
        EXPECT_EQ(pool->getMaximumChannelsPerThread(), c.channels);
        EXPECT_EQ(pool->getIdlePeriod(), c.idlePeriod);
        EXPECT_EQ(pool->getIdleEvents(), c.idleEvents);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Properties, EnginePropertyTest,
    ::testing::Values(PropertyCase{"transferFour", "tolvane.config.transfer.threads", "4", 1, 1, 4, 1000, 1, 1},
                      PropertyCase{"transferWord", "tolvane.config.transfer.threads", "four", 1, 1, 2, 1000, 1, 1},
                      PropertyCase{"transferBlank", "tolvane.config.transfer.threads", " 4", 1, 1, 2, 1000, 1, 1},
                      PropertyCase{"transferDecimal", "tolvane.config.transfer.threads", "4.0", 1, 1, 2, 1000, 1, 1},
                      PropertyCase{"acceptThree", "tolvane.config.accept.threads", "3", 3, 1, 2, 1000, 1, 1},
                      PropertyCase{"connectNone", "tolvane.config.connect.threads", "0", 1, 0, 2, 1000, 1, 1},
                      PropertyCase{"channelsForAllPools", "tolvane.config.channelsPerThread", "7", 1, 1, 2, 7, 1, 1},
                      PropertyCase{"idlePeriod", "tolvane.config.idlePeriod", "30", 1, 1, 2, 1000, 30, 1},
                      PropertyCase{"idleEvents", "tolvane.config.idleEvents", "5", 1, 1, 2, 1000, 1, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SshEngineTest, PoolSizesAreReadOncePerStart) {
    properties_.set("tolvane.config.transfer.threads", "4");
    start();
    properties_.set("tolvane.config.transfer.threads", "3");
    EXPECT_EQ(engine_.getTransferPool()->getThreadCount(), 4u);
    engine_.shutdownNow(false, 0);
    start();
    EXPECT_EQ(engine_.getTransferPool()->getThreadCount(), 3u);
}

TEST_F(SshEngineTest, StartupLogsInOrderBeforeThePoolsAreBuilt) {
    platform::ScopedSystemProperty verbose("tolvane.verbose", "true");
    CapturingContext capture(Level::DEBUG);
    start();
    const int version = capture.find("Product version: ");
    const int runtime = capture.find("Runtime: ");
    const int os = capture.find("OS: ");
    const int configuring = capture.find("Configuring SSH engine");
    const int complete = capture.find("Configuration complete");
    const int connectPool =
        capture.find("Creating SSHD-CONNECT thread pool with 1 permanent threads each with a maximum of 1000 channels");
    const int transferPool = capture.find("Creating SSHD-TRANSFER thread pool with 2 permanent threads");
    const int acceptPool = capture.find("Creating SSHD-ACCEPT thread pool with 1 permanent threads");
    EXPECT_EQ(version, 0);
    EXPECT_EQ(runtime, 1);
    EXPECT_EQ(os, 2);
    EXPECT_EQ(configuring, 3);
    EXPECT_EQ(complete, 4);
    EXPECT_GT(connectPool, complete);
    EXPECT_GT(transferPool, connectPool);
    EXPECT_GT(acceptPool, transferPool);
    EXPECT_NE(capture.lines()[os].find("Linux"), std::string::npos) << capture.lines()[os];
}

TEST_F(SshEngineTest, AFailedStartIsReportedKeptAndUndone) {
    engine_.getContext().setSelectorProvider(std::make_shared<FailingProvider>());
    CapturingContext capture(Level::INFO);
    EXPECT_FALSE(engine_.startup(properties_));
    EXPECT_FALSE(engine_.isStarted());
    ASSERT_NE(engine_.getStartupError(), nullptr);
    EXPECT_GE(capture.find("The engine failed to start"), 0);
    EXPECT_TRUE(engine_.getShutdownFuture()->isDone());
    // The engine can start again once the cause is gone; the next start clears the failure.
    engine_.getContext().setSelectorProvider(nullptr);
    start();
    EXPECT_EQ(engine_.getStartupError(), nullptr);
}

// A shutdown right after the start joins a monitor that may not have run yet: the monitor must
// not need the engine's lock, which the shutdown holds while it joins.
TEST_F(SshEngineTest, AShutdownRightAfterTheStartEndsAMonitorThatHasNotRunYet) {
    properties_.set("tolvane.threadDump", "true");
    properties_.set("tolvane.threadDumpInterval", "300000");
    for (int round = 0; round < 20; ++round) {
        start();
        engine_.shutdownNow(false, 0);
        ASSERT_EQ(engine_test::countOsThreads("ThreadMonitor"), 0) << "round " << round;
    }
}

TEST_F(SshEngineTest, ThreadMonitorRunsOnlyForTrueInAnyLetterCase) {
    for (const char* value : {"yes", "1"}) {
        properties_.set("tolvane.threadDump", value);
        properties_.set("tolvane.threadDumpInterval", "10");
        start();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(engine_.getThreadDumpCount(), 0) << value;
        EXPECT_EQ(engine_test::countOsThreads("ThreadMonitor"), 0) << value;
        engine_.shutdownNow(false, 0);
    }
    properties_.set("tolvane.threadDump", "TRUE");
    properties_.set("tolvane.threadDumpInterval", "20");
    start();
    EXPECT_TRUE(waitUntil([&] { return engine_.getThreadDumpCount() >= 3; }));
    EXPECT_EQ(engine_test::countOsThreads("ThreadMonitor"), 1);
    // A shutdown ends the monitor at once, without waiting out its interval.
    properties_.set("tolvane.threadDumpInterval", "300000");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    engine_.shutdownNow(false, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    const auto dumps = engine_.getThreadDumpCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(engine_.getThreadDumpCount(), dumps);
    EXPECT_EQ(engine_test::countOsThreads("ThreadMonitor"), 0);
}

TEST_F(SshEngineTest, ShutdownOfANeverStartedEngineRunsTheTasksAndCompletesTheFuture) {
    // Shutdown tasks stay with the engine, which TearDown shuts down again: no references to locals.
    auto runs = std::make_shared<int>(0);
    engine_.addShutdownHook([runs] { ++*runs; });
    engine_.shutdownNow(false, 0);
    EXPECT_EQ(*runs, 1);
    EXPECT_TRUE(engine_.getShutdownFuture()->isDone());
    EXPECT_TRUE(engine_.getShutdownFuture()->isSuccess());
    EXPECT_FALSE(engine_.isStarted());
}

TEST_F(SshEngineTest, ShutdownTasksRunInOrderAtEveryShutdownPastFailures) {
    auto ran = std::make_shared<std::vector<std::string>>();
    engine_.addShutdownHook([ran] { ran->push_back("a"); });
    engine_.addShutdownHook([ran] {
        ran->push_back("b");
        throw std::runtime_error("task failed");
    });
    engine_.addShutdownHook([ran] { ran->push_back("c"); });
    start();
    engine_.shutdownNow(false, 0);
    start();
    engine_.shutdownNow(false, 0);
    EXPECT_EQ(*ran, (std::vector<std::string>{"a", "b", "c", "a", "b", "c"}));
}

TEST_F(SshEngineTest, ShutdownStopsAcceptThenClosesTransferChannelsThenRunsTasksThenStopsTheRest) {
    EchoServer server;
    start();
    auto listener = engine_test::openListener();
    engine_.registerAcceptor(std::make_shared<engine_test::RecordingAcceptor>(), listener);
    engine_.connect("127.0.0.1", server.port(), context_, 5000);
    auto engine = context_.lastEngine();
    ASSERT_TRUE(engine->waitForConnect());

    struct Seen {
        std::size_t acceptThreads = 99, connectThreads = 0, transferThreads = 0;
        int closes = -1;
        bool listenerOpen = true;
    };
    auto seen = std::make_shared<Seen>();
    SshEngine* self = &engine_;
    engine_.addShutdownHook([seen, self, listener, engine] {
        if (seen->closes != -1) return;  // only the first shutdown is looked at
        seen->acceptThreads = self->getAcceptPool()->getThreadCount();
        seen->listenerOpen = listener->isOpen();
        seen->closes = engine->closes();
        seen->connectThreads = self->getConnectPool()->getThreadCount();
        seen->transferThreads = self->getTransferPool()->getThreadCount();
    });
    engine_.shutdownNow(false, 0);
    EXPECT_EQ(seen->acceptThreads, 0u);  // accept pool shut down first
    EXPECT_FALSE(seen->listenerOpen);
    EXPECT_EQ(seen->closes, 1);           // transfer channels closed, the protocol engine told
    EXPECT_EQ(seen->connectThreads, 1u);  // connect and transfer pools stopped only after the tasks
    EXPECT_EQ(seen->transferThreads, 2u);
    EXPECT_EQ(engine_.getConnectPool()->getThreadCount(), 0u);
    EXPECT_EQ(engine_.getTransferPool()->getThreadCount(), 0u);
}

TEST_F(SshEngineTest, ShutdownDoesNotWaitForConnectionsWhateverTheGracePeriod) {
    EchoServer server;
    start();
    for (int i = 0; i < 3; ++i)
        engine_.connect("127.0.0.1", server.port(), context_, 5000);
    for (const auto& engine : context_.engines())
        ASSERT_TRUE(engine->waitForConnect());
    const auto start = std::chrono::steady_clock::now();
    engine_.shutdownNow(true, 60000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(engine_.getLastGracePeriod(), 60000);
    for (const auto& engine : context_.engines())
        EXPECT_EQ(engine->closes(), 1);
}

TEST_F(SshEngineTest, ProcessShutdownHandsOnTheGracePeriodProperty) {
    start();
    engine_.onProcessShutdown();
    EXPECT_FALSE(engine_.isStarted());
    EXPECT_EQ(engine_.getLastGracePeriod(), 5000);
    properties_.set("tolvane.config.shutdown.defaultGracePeriod", "1234");
    start();
    engine_.onProcessShutdown();
    EXPECT_EQ(engine_.getLastGracePeriod(), 1234);
}

TEST_F(SshEngineTest, ConnectDialsDirectlyAndTheTransportTalksThroughATransferThread) {
    EchoServer server;
    start();
    auto future = engine_.connect("127.0.0.1", server.port(), context_, 5000);
    ASSERT_NE(future, nullptr);
    EXPECT_EQ(future->getHost(), "127.0.0.1");
    EXPECT_EQ(future->getPort(), server.port());
    EXPECT_FALSE(future->isDone());  // the protocol engine completes it, never the engine
    auto engine = context_.lastEngine();
    ASSERT_TRUE(engine->waitForConnect());
    EXPECT_EQ(engine->connectedOn().rfind("SSHD-TRANSFER-", 0), 0u) << engine->connectedOn();
    auto socket = engine->socketConnection()->getSocketChannel();
    EXPECT_TRUE(socket->getTcpNoDelay());
    EXPECT_FALSE(socket->isBlocking());
    engine->send("hello, engine");
    EXPECT_EQ(engine->waitForReceived(13), "hello, engine");
}

TEST_F(SshEngineTest, ConnectionsSpreadOverTheLeastLoadedTransferThreads) {
    EchoServer server;
    start();
    for (int i = 0; i < 4; ++i)
        engine_.connect("127.0.0.1", server.port(), context_, 5000);
    std::map<std::string, int> perThread;
    for (const auto& engine : context_.engines()) {
        ASSERT_TRUE(engine->waitForConnect());
        ++perThread[engine->connectedOn()];
    }
    EXPECT_EQ(perThread, (std::map<std::string, int>{{"SSHD-TRANSFER-1", 2}, {"SSHD-TRANSFER-2", 2}}));
}

TEST_F(SshEngineTest, ConnectToAClosedPortFailsOnTheCallerWithNothingRegistered) {
    int port;
    {
        auto probe = engine_test::openListener();
        port = probe->getLocalPort();
        probe->close();
    }
    start();
    EXPECT_THROW(engine_.connect("127.0.0.1", port, context_, 2000), platform::ConnectException);
    EXPECT_TRUE(context_.engines().empty());
    for (const auto& thread : engine_.getTransferPool()->getThreads())
        EXPECT_EQ(thread->getThreadLoad(), 0);
}

TEST_F(SshEngineTest, ConnectTriesEveryResolvedAddressInOrder) {
    EchoServer server;  // on 127.0.0.1 only: 127.0.0.2 refuses
    platform::ScopedResolver resolver(std::make_shared<platform::StaticResolver>(
        std::map<std::string, std::vector<std::string>>{{"two.example", {"127.0.0.2", "127.0.0.1"}}}));
    start();
    auto future = engine_.connect("two.example", server.port(), context_, 2000);
    EXPECT_EQ(future->getHost(), "two.example");
    ASSERT_TRUE(context_.lastEngine()->waitForConnect());
    // The echo server counts on its own thread, which may not have run yet.
    EXPECT_TRUE(waitUntil([&] { return server.connections() == 1; }, 2000));
}

TEST_F(SshEngineTest, RegisteringWithoutARunningEngineFindsNoThread) {
    auto [socket, peer] = platform::SocketChannel::openLoopbackPair();
    socket->configureBlocking(false);
    auto connection = std::make_shared<SocketConnection>();
    try {
        engine_.registerHandler(connection, socket);
        FAIL() << "registered without threads";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Unable to allocate thread");
    }
    EXPECT_THROW(engine_.registerConnector(std::make_shared<engine_test::RecordingConnector>(), socket),
                 platform::IOException);
    EXPECT_THROW(
        engine_.registerAcceptor(std::make_shared<engine_test::RecordingAcceptor>(), engine_test::openListener()),
        platform::IOException);
}

TEST_F(SshEngineTest, AHandlerGivenAnEndedThreadLandsOnALiveOne) {
    EchoServer server;
    start();
    // A temporary transfer thread that ends at once for want of channels.
    auto temporary = engine_.getTransferPool()->createThread();
    ASSERT_FALSE(temporary->isPermanent());
    ASSERT_TRUE(waitUntil([&] { return temporary->hasEnded(); }, 4000));

    auto socket = platform::SocketChannel::open(
        platform::InetSocketAddress{platform::InetAddress::loopback(), server.port()}, 2000);
    socket->configureBlocking(false);
    auto engine = std::dynamic_pointer_cast<engine_test::EchoEngine>(context_.createEngine(nullptr));
    auto connection = std::make_shared<SocketConnection>();
    connection->initialize(engine, engine_, socket);
    engine_.registerHandler(connection, socket, temporary);
    ASSERT_TRUE(engine->waitForConnect());
    EXPECT_NE(connection->getSelectorThread(), temporary);
    EXPECT_EQ(engine->connectedOn().rfind("SSHD-TRANSFER-", 0), 0u);
}

TEST_F(SshEngineTest, RegistrationsNearATemporaryThreadsEndAreNeverLost) {
    // Only temporary connect threads: each ends about a second after its connector finished,
    // and the next registration is timed to arrive around that moment.
    properties_.set("tolvane.config.connect.threads", "0");
    EchoServer server;
    start();
    for (int delay = 980; delay <= 1020; delay += 6) {
        auto socket = platform::SocketChannel::open();
        socket->configureBlocking(false);
        socket->connect(platform::InetSocketAddress{platform::InetAddress::loopback(), server.port()});
        auto connector = std::make_shared<engine_test::RecordingConnector>();
        engine_.registerConnector(connector, socket);
        ASSERT_TRUE(waitUntil([&] { return connector->calls() == 1; }, 3000)) << "registration lost, delay " << delay;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
}

TEST_F(SshEngineTest, ConnectorsFinishOnAConnectThreadAndTheirKeyIsCancelled) {
    EchoServer server;
    start();
    auto socket = platform::SocketChannel::open();
    socket->configureBlocking(false);
    socket->connect(platform::InetSocketAddress{platform::InetAddress::loopback(), server.port()});
    auto connector = std::make_shared<engine_test::RecordingConnector>();
    engine_.registerConnector(connector, socket);
    ASSERT_TRUE(waitUntil([&] { return connector->calls() == 1; }));
    EXPECT_EQ(connector->thread(), "SSHD-CONNECT-1");
    EXPECT_TRUE(connector->connected());
    EXPECT_TRUE(waitUntil([&] { return !connector->key()->isValid(); }));
    EXPECT_TRUE(socket->isOpen());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(connector->calls(), 1);
}

TEST_F(SshEngineTest, AcceptorsRunOnAnAcceptThreadAndTheKeyGoesOnlyWhenTheyAskForIt) {
    start();
    auto thread = engine_.getAcceptPool()->getThreads().at(0);
    for (bool cancel : {false, true}) {
        auto listener = engine_test::openListener();
        auto acceptor = std::make_shared<engine_test::RecordingAcceptor>(cancel);
        engine_.registerAcceptor(acceptor, listener);
        ASSERT_TRUE(waitUntil([&] { return listener->keyFor(*thread->getSelector()) != nullptr; }));
        auto key = listener->keyFor(*thread->getSelector());
        auto client = platform::SocketChannel::open(listener->getLocalAddress(), 2000);
        ASSERT_TRUE(waitUntil([&] { return acceptor->accepted() == 1; }));
        EXPECT_EQ(acceptor->acceptedOn(), "SSHD-ACCEPT-1");
        EXPECT_TRUE(waitUntil([&] { return key->isValid() != cancel; })) << "cancel=" << cancel;
        EXPECT_TRUE(listener->isOpen());
    }
}

TEST_F(SshEngineTest, ListeningSocketsAreServedByEveryPermanentAcceptThread) {
    properties_.set("tolvane.config.accept.threads", "2");
    start();
    auto listener = engine_test::openListener();
    engine_.registerAcceptor(std::make_shared<engine_test::RecordingAcceptor>(), listener);
    for (const auto& thread : engine_.getAcceptPool()->getThreads())
        EXPECT_TRUE(waitUntil([&] { return listener->keyFor(*thread->getSelector()) != nullptr; }))
            << thread->getName();
}

TEST_F(SshEngineTest, ListeningInterfacesOfTheContextAreServedWhileTheEngineRuns) {
    auto busy = engine_test::openListener();  // its port cannot be bound a second time
    auto served =
        std::make_shared<ListeningInterface>(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    auto acceptor = std::make_shared<engine_test::RecordingAcceptor>();
    served->setAcceptor(acceptor);
    auto failing = std::make_shared<ListeningInterface>(busy->getLocalAddress());
    failing->setAcceptor(std::make_shared<engine_test::RecordingAcceptor>());
    engine_.getContext().addListeningInterface("a-failing", failing);
    engine_.getContext().addListeningInterface("b-served", served);
    start();  // a failing interface is logged, not fatal
    EXPECT_EQ(failing->getChannel(), nullptr);
    auto channel = served->getChannel();
    ASSERT_NE(channel, nullptr);
    auto client = platform::SocketChannel::open(channel->getLocalAddress(), 2000);
    ASSERT_TRUE(waitUntil([&] { return acceptor->accepted() == 1; }));
    EXPECT_EQ(acceptor->acceptedOn(), "SSHD-ACCEPT-1");
    engine_.shutdownNow(false, 0);
    EXPECT_EQ(served->getChannel(), nullptr);
    EXPECT_FALSE(channel->isOpen());
}

// A fake HTTP proxy: reads the CONNECT request, answers with `reply` in one write, then echoes.
class FakeHttpProxy {
public:
    explicit FakeHttpProxy(std::string reply)
        : reply_(std::move(reply)),
          listener_(
              platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0})),
          thread_("fake-proxy", [this] { serve(); }) {
        thread_.start();
    }
    ~FakeHttpProxy() {
        listener_->close();
        if (auto socket = socket_.load()) socket->close();
        thread_.join();
    }
    int port() const { return listener_->getLocalPort(); }
    std::string request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve() {
        try {
            auto socket = listener_->accept();
            if (!socket) return;
            socket_.store(socket);
            std::string request;
            std::uint8_t byte;
            while (request.size() < 4 || request.compare(request.size() - 4, 4, "\r\n\r\n") != 0) {
                if (socket->read(std::span(&byte, 1)) != 1) return;
                request.push_back(static_cast<char>(byte));
            }
            {
                std::lock_guard lock(mutex_);
                request_ = request;
            }
            socket->writeFully(bytesOf(reply_));
            std::vector<std::uint8_t> buffer(4096);
            while (true) {
                auto n = socket->read(buffer);
                if (n <= 0) return;
                socket->writeFully(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            }
        } catch (const std::exception&) {
            // Closed by the destructor or the client.
        }
    }

    const std::string reply_;
    std::shared_ptr<platform::ServerSocketChannel> listener_;
    std::atomic<std::shared_ptr<platform::SocketChannel>> socket_;
    std::mutex mutex_;
    std::string request_;
    platform::Thread thread_;
};

TEST_F(SshEngineTest, ConnectThroughAnHttpProxyKeepsTheBytesThatFollowItsReply) {
    // The server's identification line comes in the same write as the proxy's reply.
    FakeHttpProxy proxy("HTTP/1.0 200 Connection established\r\n\r\nSSH-2.0-peer\r\n");
    context_.setProxyType(common::ssh::ProxyType::HTTP);
    context_.setProxyHost("127.0.0.1");
    context_.setProxyPort(proxy.port());
    start();
    auto future = engine_.connect("target.example", 22, context_, 5000);
    EXPECT_EQ(future->getHost(), "127.0.0.1");  // the proxy is what was dialled
    EXPECT_EQ(future->getPort(), proxy.port());
    EXPECT_EQ(proxy.request().rfind("CONNECT target.example:22 HTTP/1.0\r\n", 0), 0u) << proxy.request();
    auto engine = context_.lastEngine();
    ASSERT_TRUE(engine->waitForConnect());
    EXPECT_EQ(engine->waitForReceived(14), "SSH-2.0-peer\r\n");
    engine->send("ping");
    EXPECT_EQ(engine->waitForReceived(18), "SSH-2.0-peer\r\nping");
}

TEST_F(SshEngineTest, AFailedProxyHandshakeReachesTheCallerWithNothingRegistered) {
    FakeHttpProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    context_.setProxyType(common::ssh::ProxyType::HTTP);
    context_.setProxyHost("127.0.0.1");
    context_.setProxyPort(proxy.port());
    start();
    try {
        engine_.connect("target.example", 22, context_, 5000);
        FAIL() << "connected through a refusing proxy";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Invalid HTTP proxy response! HTTP/1.1 407 Proxy Authentication Required");
    }
    EXPECT_TRUE(context_.engines().empty());
}

TEST(SshEngineDefaultTest, DefaultInstanceIsOneEngineStartedAgainAfterAShutdown) {
    SshEngine& first = SshEngine::getDefaultInstance();
    EXPECT_TRUE(first.isStarted());
    EXPECT_EQ(&SshEngine::getDefaultInstance(), &first);
    first.shutdownNow(false, 0);
    EXPECT_FALSE(first.isStarted());
    EXPECT_EQ(&SshEngine::getDefaultInstance(), &first);
    EXPECT_TRUE(first.isStarted());

    // Mend: a start that fails is reported each time, never handed out as an engine.
    first.shutdownNow(false, 0);
    first.getContext().setSelectorProvider(std::make_shared<FailingProvider>());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            SshEngine::getDefaultInstance();
            FAIL() << "a default engine that did not start was returned";
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), "Failed to start SSH engine");
        }
    }
    first.getContext().setSelectorProvider(nullptr);
    EXPECT_EQ(&SshEngine::getDefaultInstance(), &first);
    EXPECT_TRUE(first.isStarted());
}

TEST(SshEngineExitDeathTest, AProcessWithOpenConnectionsExitsWithinTheGracePeriod) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            EchoServer server;
            EchoContext context;
            SshEngine& engine = SshEngine::getDefaultInstance();
            for (int i = 0; i < 3; ++i)
                engine.connect("127.0.0.1", server.port(), context, 5000);
            for (const auto& e : context.engines()) {
                if (!e->waitForConnect()) std::_Exit(3);
                e->send("busy");
            }
            for (const auto& e : context.engines())
                e->waitForReceived(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(SshEngine::DEFAULT_GRACE_PERIOD_MILLIS));
}

}  // namespace
}  // namespace brenlow::nio
