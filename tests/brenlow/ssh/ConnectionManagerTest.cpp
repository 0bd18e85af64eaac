// The registry of live connections: names, registration, authentication and removal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ConnectionTestSupport.h"
#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "common/events/EventServiceImplementation.h"
#include "platform/Errors.h"

namespace brenlow::ssh::test {
namespace {

using common::events::EventCodes;
using common::logger::Level;

// The connection protocol belongs to a later layer; only its identity matters here, so the
// handle aliases an unrelated object and is never dereferenced.
std::shared_ptr<ConnectionProtocol> protocolHandle(const std::shared_ptr<int>& owner) {
    // The aliasing constructor shares ownership with the int but stores the cast address. The
    // handle therefore keeps owner alive, and two handles made from the same owner compare equal,
    // which the getConnectionProtocol check further down relies on.
    return std::shared_ptr<ConnectionProtocol>(owner, reinterpret_cast<ConnectionProtocol*>(owner.get()));
}

TEST(ConnectionManagerTest, ASecondManagerOfTheSameNameIsRefused) {
    // A name cannot be used again in the same process, so each test needs one that no other test
    // has taken.
    const std::string name = freshManagerName("client");
    ConnectionManager first(name, Level::NONE);
    try {
        ConnectionManager second(name, Level::NONE);
        FAIL() << "a second manager was made";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_EQ(std::string(e.what()), "There is already a connection manager registered named " + name);
    }
    // The name stays taken even once its manager is gone.
    const std::string other = freshManagerName("server");
    { ConnectionManager gone(other, Level::NONE); }
    EXPECT_THROW(ConnectionManager(other, Level::NONE), platform::IllegalArgumentException);
}

TEST(ConnectionManagerTest, RegistersFindsAndForgetsConnectionsByTransportUuid) {
    ConnectionWorld world;
    // The recorder must be in place before the first registration, because the count lines checked
    // below are written while registering. Only the verb follows the count: one connection gives
    // "is now 1 active connections", with the plural noun kept.
    LineRecorder log(Level::DEBUG);
    ScopedThreadLog scope(log);

    std::shared_ptr<FakeSshTransport> a, b;
    auto first = world.registerNew(&a);
    auto second = world.registerNew(&b);
    const std::string name = world.manager.getName();
    EXPECT_TRUE(log.contains("There is now 1 active connections on " + name + " connection manager"));
    EXPECT_TRUE(log.contains("There are now 2 active connections on " + name + " connection manager"));

    EXPECT_EQ(world.manager.getNumberOfConnections(), 2);
    EXPECT_EQ(world.manager.getConnectionById(a->getUUID()), first);
    // The connection's own string form is accepted as a lookup key too, and leads to the same
    // object as its transport's UUID.
    EXPECT_EQ(world.manager.getConnectionById(first->toString()), first);
    EXPECT_EQ(world.manager.getConnectionById(b->getUUID()), second);
    EXPECT_EQ(world.manager.getConnectionById("no-such-uuid"), nullptr);

    // Removal does two things: it drops the entry, so the lookup gives null, and it closes the
    // connection object that the test still holds. The other connection must stay open.
    world.manager.unregisterTransport(*a);
    EXPECT_EQ(world.manager.getConnectionById(a->getUUID()), nullptr);
    EXPECT_TRUE(first->isClosed());
    EXPECT_FALSE(second->isClosed());
    EXPECT_EQ(world.manager.getNumberOfConnections(), 1);

    // Unknown or already removed: nothing changes.
    world.manager.unregisterTransport(*a);
    // It shares the world's context but was never registered, so removing it must leave the count
    // at 1.
    FakeSshTransport stranger(world.context);
    world.manager.unregisterTransport(stranger);
    EXPECT_EQ(world.manager.getNumberOfConnections(), 1);
}

// The wait for the last connection ends as it is unregistered, not at its limit, and times out
// while one is left.
TEST(ConnectionManagerTest, AwaitingNoConnectionsEndsAsTheLastOneGoes) {
    ConnectionWorld world;
    // With nothing registered the answer is true even for a limit of 0, so the count is looked at
    // before any waiting is done.
    EXPECT_TRUE(world.manager.awaitNoConnections(0));
    std::shared_ptr<FakeSshTransport> a;
    world.registerNew(&a);
    EXPECT_FALSE(world.manager.awaitNoConnections(20));
    // The clock starts before the closing thread does. That thread removes the connection after
    // about 50 ms, while the wait allows 60 s, so a total under 5 s shows that the removal itself
    // ended the wait.
    const auto started = std::chrono::steady_clock::now();
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        world.manager.unregisterTransport(*a);
    });
    EXPECT_TRUE(world.manager.awaitNoConnections(60'000));
    // The thread uses world and a by reference, so it has to finish before they go out of scope.
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ConnectionManagerTest, ATransportWithoutAddressesRegistersNothing) {
    ConnectionWorld world;
    auto transport = world.newTransport();
    // The addresses are gone before registration is tried. The call must throw without leaving a
    // half-made entry behind, which the zero count confirms.
    transport->clearAddresses();
    EXPECT_THROW(world.manager.registerTransport(transport, world.context), platform::IllegalStateException);
    EXPECT_EQ(world.manager.getNumberOfConnections(), 0);
}

TEST(ConnectionManagerTest, RegisterConnectionAttachesTheProtocolThenReportsSuccessOutsideTheLock) {
    ConnectionWorld world;
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);
    auto future = connection->getAuthenticatedFuture();

    // A listener that asks the manager again would deadlock if the future completed under its lock.
    std::shared_ptr<Connection> seenFromListener;
    future->addFutureListener(
        [&](common::ssh::RequestFuture&) { seenFromListener = world.manager.getConnectionById(transport->getUUID()); });
    auto owner = std::make_shared<int>(0);
    LineRecorder log(Level::DEBUG);
    {
        // The recorder covers only this call, so the two log lines checked below must come from
        // registerConnection and not from the earlier registration.
        ScopedThreadLog scope(log);
        world.manager.registerConnection(*transport, protocolHandle(owner));
    }
    EXPECT_EQ(connection->getConnectionProtocol(), protocolHandle(owner));
    EXPECT_TRUE(future->isDone());
    EXPECT_TRUE(future->isSuccess());
    // Read with no wait in between: the listener has to have run by the time registerConnection
    // returns.
    EXPECT_EQ(seenFromListener, connection);
    EXPECT_TRUE(log.contains("Connection " + transport->getUUID() + " is now authenticated"));
    EXPECT_TRUE(log.contains("Notifying future that authentication is complete"));
}

TEST(ConnectionManagerTest, ATransportThatLeftBeforeAuthenticationFailsItsFutureAndCannotBeAuthenticated) {
    ConnectionWorld world;
    std::shared_ptr<FakeSshTransport> transport;
    auto connection = world.registerNew(&transport);
    auto future = connection->getAuthenticatedFuture();

    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        future->waitFor(std::int64_t{10000});
        woke = true;
    });
    // The order of the transport's close processing: the disconnected event, then removal.
    common::events::EventServiceImplementation::getInstance().fireEvent(
        connectionEvent(EventCodes::EVENT_DISCONNECTED, connection));
    world.manager.unregisterTransport(*transport);
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(future->isSuccess());

    auto owner = std::make_shared<int>(0);
    try {
        // The transport is no longer known, so the call throws before attaching anything. The
        // protocol therefore stays null and the future stays failed.
        world.manager.registerConnection(*transport, protocolHandle(owner));
        FAIL() << "an unregistered transport was authenticated";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Cannot set connection instance on non-existent transport!");
    }
    EXPECT_EQ(connection->getConnectionProtocol(), nullptr);
    EXPECT_FALSE(future->isSuccess());
}

TEST(ConnectionManagerTest, TheContextsListenerHearsEveryConnectionAfterTheOutcomeListener) {
    ConnectionWorld world;
    auto listener = std::make_shared<RecordingListener>();
    std::vector<bool> authenticationDoneWhenHeard;
    // The hook samples the future at the very moment the event is heard, which turns the order of
    // the two listeners into a value that can be compared afterwards.
    listener->hook = [&](const common::events::Event& event) {
        auto connection = std::dynamic_pointer_cast<Connection>(
            *event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>(EventCodes::ATTRIBUTE_CONNECTION));
        authenticationDoneWhenHeard.push_back(connection->getAuthenticatedFuture()->isDone());
    };
    world.context.setConnectionListener(listener);

    auto first = world.registerNew();
    auto second = world.registerNew();
    first->fireEvent(connectionEvent(EventCodes::EVENT_DISCONNECTED, first));
    // This event does not settle authentication, so the second sample is false while the first,
    // taken on the disconnect, is true.
    second->fireEvent(connectionEvent(EventCodes::EVENT_KEY_EXCHANGE_COMPLETE, second));

    EXPECT_EQ(listener->codes(),
              (std::vector<std::int32_t>{EventCodes::EVENT_DISCONNECTED, EventCodes::EVENT_KEY_EXCHANGE_COMPLETE}));
    // The outcome listener had already failed the first connection's future.
    EXPECT_EQ(authenticationDoneWhenHeard, (std::vector<bool>{true, false}));
    // The hook refers to local variables that are destroyed before world is, so the listener is
    // detached first and no event during teardown can reach it.
    world.context.setConnectionListener(nullptr);
}

TEST(ConnectionManagerTest, CurrentConnectionIsPerThread) {
    ConnectionWorld world;
    auto connection = world.registerNew();
    world.manager.setupConnection(connection);
    EXPECT_EQ(ConnectionManager::getCurrentConnection(), connection);
    // It starts out non-null, so finding null afterwards proves that the other thread really
    // stored its own answer.
    std::shared_ptr<Connection> seenElsewhere = connection;
    std::thread other([&] { seenElsewhere = ConnectionManager::getCurrentConnection(); });
    other.join();
    EXPECT_EQ(seenElsewhere, nullptr);
    // Clearing also keeps this thread's current connection from carrying over into tests that run
    // later on the same thread.
    world.manager.clearConnection();
    EXPECT_EQ(ConnectionManager::getCurrentConnection(), nullptr);
}

}  // namespace
}  // namespace brenlow::ssh::test
