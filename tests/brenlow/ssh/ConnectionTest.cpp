// The connection handle: what it reflects of its transport, disconnect, event delivery and the
// authenticated future.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "ConnectionTestSupport.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "common/events/EventException.h"
#include "common/events/EventServiceImplementation.h"
#include "common/ssh/ConnectionAwareTask.h"

namespace brenlow::ssh::test {
namespace {

using common::events::EventCodes;
using common::logger::Level;

class Veto : public common::events::EventException {
public:
    using EventException::EventException;
    bool isVeto() const noexcept override { return true; }
};

TEST(ConnectionTest, ReflectsItsTransport) {
    ConnectionWorld world;
    auto transport = world.newTransport();
    transport->setRemoteAddress(FakeSshTransport::address("192.0.2.7", 2222, "peer.example"));
    transport->setLocalAddress(FakeSshTransport::address("198.51.100.3", 40000, "me.example"));
    transport->setRemoteIdentification("SSH-2.0-Peer_1.0");
    auto connection = world.manager.registerTransport(transport, world.context);

    EXPECT_EQ(connection->getUUID(), transport->getUUID());
    EXPECT_EQ(connection->toString(), transport->getUUID());
    EXPECT_EQ(connection->getSessionId(), transport->getUUID());
    // The peer is named by its host text; the local end always by its number.
    EXPECT_EQ(connection->getRemoteIPAddress(), "peer.example");
    EXPECT_EQ(connection->getRemotePort(), 2222);
    EXPECT_EQ(connection->getLocalAddress(), "198.51.100.3");
    EXPECT_EQ(connection->getLocalPort(), 40000);
    EXPECT_EQ(connection->getRemoteIdentification(), "SSH-2.0-Peer_1.0");
    EXPECT_EQ(&connection->getContext(), &world.context);
    EXPECT_EQ(&connection->getTransport(), transport.get());
    EXPECT_EQ(&connection->getConnectionManager(), &world.manager);
    EXPECT_EQ(connection->getAuthenticatedFuture(), transport->getAuthenticatedFuture());
    EXPECT_EQ(connection->getDisconnectFuture(), transport->getDisconnectFuture());
    EXPECT_EQ(connection->getConnectionProtocol(), nullptr);

    EXPECT_FALSE(connection->getUsername().has_value());
    connection->setUsername("alice");
    EXPECT_EQ(connection->getUsername(), "alice");

    EXPECT_FALSE(connection->containsProperty("cachedFileFactory"));
    connection->setProperty("cachedFileFactory", 7);
    EXPECT_TRUE(connection->containsProperty("cachedFileFactory"));
    EXPECT_EQ(std::any_cast<int>(connection->getProperty("cachedFileFactory")), 7);
    connection->removeProperty("cachedFileFactory");
    EXPECT_FALSE(connection->containsProperty("cachedFileFactory"));
    EXPECT_FALSE(connection->getProperty("cachedFileFactory").has_value());
}

TEST(ConnectionTest, ConnectedWhileTheTransportRunsAndNoDisconnectHasBegun) {
    struct Case {
        std::int32_t state;
        bool disconnectStarted;
        bool connected;
    };
    const Case cases[] = {
        {SshTransport::NEGOTIATING_PROTOCOL, false, true},
        {SshTransport::PERFORMING_KEYEXCHANGE, false, true},
        {SshTransport::CONNECTED, false, true},
        {SshTransport::CONNECTED, true, false},
        {SshTransport::DISCONNECTED, false, false},
    };
    ConnectionWorld world;
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);
    for (const auto& c : cases) {
        transport->setState(c.state);
        transport->setDisconnectStarted(c.disconnectStarted);
        EXPECT_EQ(connection->isConnected(), c.connected) << "state " << c.state << " started " << c.disconnectStarted;
    }
    EXPECT_FALSE(connection->isDisconnected());
    transport->getDisconnectFuture()->done(true);
    EXPECT_TRUE(connection->isDisconnected());
}

TEST(ConnectionTest, DisconnectAsksTheTransportByApplicationAndWaitsForIt) {
    ConnectionWorld world;
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);

    connection->disconnect("bye now");
    auto calls = transport->disconnectCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].reason, 11);
    EXPECT_EQ(calls[0].description, "bye now");
    EXPECT_TRUE(connection->isDisconnected());
}

TEST(ConnectionTest, DisconnectGivesUpAfterItsWaitWhenThePeerNeverCloses) {
    ConnectionWorld world;
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);
    transport->setCompleteOnDisconnect(false);
    connection->setDisconnectWait(std::chrono::milliseconds(60));

    const auto start = std::chrono::steady_clock::now();
    connection->disconnect("stuck");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(transport->disconnectCalls().size(), 1u);
    EXPECT_FALSE(connection->isDisconnected());
}

TEST(ConnectionTest, ClosedConnectionDisconnectsNothingAndHearsNothing) {
    ConnectionWorld world;
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);
    auto listener = std::make_shared<RecordingListener>();
    connection->addEventListener(listener);
    transport->setCompleteOnDisconnect(false);  // a wait would show as a hang

    world.manager.unregisterTransport(*transport);
    EXPECT_TRUE(connection->isClosed());
    connection->disconnect("late");
    EXPECT_TRUE(transport->disconnectCalls().empty());

    connection->fireEvent(connectionEvent(EventCodes::EVENT_DISCONNECTED, connection));
    EXPECT_TRUE(listener->codes().empty());
    // Not even the outcome listener is left.
    EXPECT_FALSE(connection->getAuthenticatedFuture()->isDone());
}

TEST(ConnectionTest, ListenerFailuresAreLoggedAndTheLastVetoIsRaisedAfterAllRan) {
    ConnectionWorld world;
    auto connection = world.registerNew();
    std::vector<std::string> order;
    auto add = [&](std::string name, std::function<void()> action) {
        auto listener = std::make_shared<RecordingListener>();
        listener->hook = [&order, name, action](const common::events::Event&) {
            order.push_back(name);
            if (action) action();
        };
        connection->addEventListener(listener);
    };
    add("veto1", [] { throw Veto("first veto"); });
    add("broken", [] { throw std::runtime_error("listener bug"); });
    add("plain-event-failure", [] { throw common::events::EventException("not a veto"); });
    add("veto2", [] { throw Veto("second veto"); });
    add("last", nullptr);

    LineRecorder log(Level::WARN);
    ScopedThreadLog scope(log);
    try {
        connection->fireEvent(connectionEvent(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, connection));
        FAIL() << "the veto was not raised";
    } catch (const Veto& e) {
        EXPECT_STREQ(e.what(), "second veto");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"veto1", "broken", "plain-event-failure", "veto2", "last"}));
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Caught exception from event listener"), 2) << lines.size();
}

TEST(ConnectionTest, ListenersRunOutsideTheConnectionsLock) {
    ConnectionWorld world;
    auto connection = world.registerNew();
    auto second = std::make_shared<RecordingListener>();
    auto first = std::make_shared<RecordingListener>();
    // Changing the list from inside a delivery would deadlock if the lock were held.
    first->hook = [&](const common::events::Event&) {
        connection->removeEventListener(first);
        connection->addEventListener(second);
    };
    connection->addEventListener(first);

    connection->fireEvent(connectionEvent(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, connection));
    EXPECT_EQ(first->codes().size(), 1u);
    EXPECT_TRUE(second->codes().empty());  // the delivery keeps the list it started with
    connection->fireEvent(connectionEvent(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, connection));
    EXPECT_EQ(first->codes().size(), 1u);
    EXPECT_EQ(second->codes().size(), 1u);
}

TEST(ConnectionTest, DisconnectedEventFailsAPendingAuthenticationAndWakesItsWaiters) {
    ConnectionWorld world;
    auto connection = world.registerNew();
    auto future = connection->getAuthenticatedFuture();

    connection->fireEvent(connectionEvent(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, connection));
    EXPECT_FALSE(future->isDone());

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        future->waitFor(std::int64_t{10000});
        woke = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Through the event service, as the transport fires it.
    common::events::EventServiceImplementation::getInstance().fireEvent(
        connectionEvent(EventCodes::EVENT_DISCONNECTED, connection));
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(future->isDone());
    EXPECT_FALSE(future->isSuccess());
}

TEST(ConnectionTest, DisconnectedEventLeavesACompletedAuthenticationAlone) {
    ConnectionWorld world;
    auto connection = world.registerNew();
    auto future = connection->getAuthenticatedFuture();
    future->done(true);
    connection->fireEvent(connectionEvent(EventCodes::EVENT_DISCONNECTED, connection));
    EXPECT_TRUE(future->isSuccess());
}

TEST(ConnectionTest, AuthenticatedFutureLogsItsOutcomeWithTheTransportUuid) {
    LineRecorder log(Level::DEBUG);
    ScopedThreadLog scope(log);
    AuthenticatedFuture succeeded("uuid-ok");
    succeeded.done(true);
    AuthenticatedFuture failed("uuid-bad");
    EXPECT_TRUE(failed.failIfPending());
    EXPECT_FALSE(failed.failIfPending());
    EXPECT_TRUE(log.contains("Authenticated connection uuid-ok"));
    EXPECT_TRUE(log.contains("Authentication failed uuid-bad"));
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ConnectionTest, TasksRunWithTheConnectionCurrent) {
    ConnectionWorld world;
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);

    std::shared_ptr<Connection> seenQueued;
    connection->addTask(42, std::make_shared<common::ssh::LambdaTask>(
                                connection, [&] { seenQueued = ConnectionManager::getCurrentConnection(); }));
    EXPECT_EQ(seenQueued, connection);
    EXPECT_EQ(transport->taskQueues(), std::vector<int>{42});
    EXPECT_EQ(ConnectionManager::getCurrentConnection(), nullptr);

    std::atomic<bool> onExecutor{false};
    auto task = std::make_shared<common::ssh::LambdaTask>(
        connection, [&] { onExecutor = ConnectionManager::getCurrentConnection() == connection; });
    connection->executeTask(task);
    task->waitFor(std::int64_t{10000});
    EXPECT_TRUE(task->isDone());
    EXPECT_TRUE(onExecutor);
}

}  // namespace
}  // namespace brenlow::ssh::test
