// The forwarding manager and its listening TCP acceptor over the in-memory connection harness.
// Side a binds the forwards; every connection accepted on a bound port becomes a "direct-tcpip"
// channel to side b, whose receiving end connects to a loopback target socket the test serves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ConnectionHarness.h"
#include "ForwardingTestSupport.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ActiveTunnelManager.h"
#include "brenlow/ssh/ForwardingFactory.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/LocalForwardingChannel.h"
#include "brenlow/ssh/RemoteForwardRequestHandler.h"
#include "brenlow/ssh/TCPSocketListeningForwardingChannelFactoryImpl.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventException.h"
#include "common/events/EventListener.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/ssh/SshException.h"
#include "platform/Properties.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace brenlow::ssh::test {
namespace {

using forwarding::FakeRemoteHandle;
using forwarding::readSocket;
using forwarding::text;
using harness::Bytes;
using harness::ConnectionHarness;
using harness::eventually;
using harness::HarnessChannel;

using common::events::Event;
using common::events::EventCodes;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRequestBuilder;
using common::forwarding::ForwardingType;
using common::ssh::SshException;
using platform::InetAddress;
using platform::InetSocketAddress;
using platform::ServerSocketChannel;
using platform::SocketChannel;

ForwardingRequest tcpRequest(const std::string& bindAddress, int bindPort, int destinationPort = 22) {
    return ForwardingRequestBuilder()
        .withBind(bindAddress, bindPort)
        .withDestination("127.0.0.1", destinationPort)
        .build();
}

std::string keyOf(ForwardingType type) {
    return std::string(common::forwarding::key(type));
}

// The client's local TCP acceptor, as the test's stand-in: channels go to the request's
// destination.
class TestTcpAcceptor : public TCPSocketListeningForwardingChannelFactoryImpl {
public:
    std::string getChannelType() override { return LocalForwardingChannel::CHANNEL_TYPE; }
    std::int32_t getStartedEventCode() override { return EventCodes::EVENT_FORWARDING_LOCAL_STARTED; }
    std::int32_t getStoppedEventCode() override { return EventCodes::EVENT_FORWARDING_LOCAL_STOPPED; }

protected:
    std::shared_ptr<ChannelNG> createChannel(const std::string& channelType,
                                             const std::shared_ptr<Connection>& connection,
                                             const ForwardingRequest& request,
                                             const std::shared_ptr<SocketChannel>& socket, SshContext&) override {
        return std::make_shared<LocalForwardingChannel>(channelType, connection, request.destinationAddress(),
                                                        request.destinationPort(), socket);
    }
};

// Listens on a free loopback port but claims the request's bind port, so endpoints that must
// not really be bound (all interfaces, other hosts) can stand in the manager's table.
class ClaimingAcceptor : public SocketListeningForwardingChannelFactoryImpl {
public:
    class Handle : public ForwardingHandle {
    public:
        explicit Handle(std::shared_ptr<ClaimingAcceptor> acceptor) : acceptor_(std::move(acceptor)) {}
        std::optional<std::string> boundPath() const override { return std::nullopt; }
        std::optional<int> boundPort() const override { return request().bindPort(); }
        void close(bool killTunnels) override {
            acceptor_->stopListening(killTunnels);
            if (acceptor_->failClose) throw platform::IOException("close failed by test");
        }
        using ForwardingHandle::close;
        const ForwardingRequest& request() const override { return *acceptor_->getRequest(); }
        ForwardingType type() const override { return ForwardingType::LOCAL; }

    private:
        const std::shared_ptr<ClaimingAcceptor> acceptor_;
    };

    std::string getChannelType() override { return LocalForwardingChannel::CHANNEL_TYPE; }
    std::int32_t getStartedEventCode() override { return EventCodes::EVENT_FORWARDING_LOCAL_STARTED; }
    std::int32_t getStoppedEventCode() override { return EventCodes::EVENT_FORWARDING_LOCAL_STOPPED; }

    std::atomic<bool> failClose{false};

protected:
    ListenAddress createAddress(const ForwardingRequest&, ConnectionProtocol&) override {
        return InetSocketAddress{InetAddress::loopback(), 0};
    }
    std::shared_ptr<ServerSocketChannel> createSocketChannel() override { return ServerSocketChannel::open(); }
    std::shared_ptr<ForwardingHandle> createHandle() override {
        return std::make_shared<Handle>(std::static_pointer_cast<ClaimingAcceptor>(shared_from_this()));
    }
    void onAccept(const std::shared_ptr<SocketChannel>&) override {}
    std::shared_ptr<ChannelNG> createChannel(const std::string&, const std::shared_ptr<Connection>&,
                                             const ForwardingRequest&, const std::shared_ptr<SocketChannel>&,
                                             SshContext&) override {
        throw platform::IOException("not for accepting");
    }
};

// Makes a new acceptor of its type for every request and keeps them.
template <typename Acceptor>
class RecordingFactory : public ForwardingFactory {
public:
    using ForwardingFactory::createChannelFactory;
    std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const ForwardingRequest&) override {
        auto acceptor = std::make_shared<Acceptor>();
        std::lock_guard lock(mutex_);
        made_.push_back(acceptor);
        return acceptor;
    }
    std::shared_ptr<Acceptor> last() const {
        std::lock_guard lock(mutex_);
        return made_.empty() ? nullptr : made_.back();
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return made_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Acceptor>> made_;
};

class ThrowingFactory : public ForwardingFactory {
public:
    explicit ThrowingFactory(std::function<void()> fail) : fail_(std::move(fail)) {}
    using ForwardingFactory::createChannelFactory;
    std::shared_ptr<SocketListeningForwardingChannelFactoryImpl> createChannelFactory(
        const ForwardingRequest&) override {
        ++calls;
        fail_();
        return nullptr;
    }
    std::atomic<int> calls{0};

private:
    std::function<void()> fail_;
};

// A remote forward as a request handler answers it; its close can be made to fail.
class FakeRemoteHandler : public RemoteForwardRequestHandler {
public:
    using Start = std::function<std::shared_ptr<ForwardingHandle>(const ForwardingRequest&)>;
    FakeRemoteHandler(bool handles, Start start) : handles_(handles), start_(std::move(start)) {}
    bool isHandled(const ForwardingRequest&, ConnectionProtocol&) override { return handles_; }
    std::shared_ptr<ForwardingHandle> startRemoteForward(const ForwardingRequest& request,
                                                         ConnectionProtocol&) override {
        ++starts;
        return start_(request);
    }
    std::atomic<int> starts{0};

private:
    const bool handles_;
    Start start_;
};

class RecordingListener : public common::events::EventListener {
public:
    void processEvent(const Event& event) override {
        const auto code = event.getCode();
        if (code != EventCodes::EVENT_FORWARDING_LOCAL_STARTED && code != EventCodes::EVENT_FORWARDING_LOCAL_STOPPED &&
            code != EventCodes::EVENT_FORWARDING_REMOTE_STARTED && code != EventCodes::EVENT_FORWARDING_REMOTE_STOPPED)
            return;
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

class Veto : public common::events::EventException {
public:
    using EventException::EventException;
    bool isVeto() const noexcept override { return true; }
};

class VetoStarts : public common::events::EventListener {
public:
    void processEvent(const Event& event) override {
        if (event.getCode() == EventCodes::EVENT_FORWARDING_LOCAL_STARTED) throw Veto("no forwards today");
    }
};

// Whether a socket of this process listens on the port: the listening sockets of the kernel's
// TCP tables, matched against our descriptors.
bool weListenOn(int port) {
    std::set<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
            if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) listening.insert("socket:[" + inode + "]");
        }
    }
    if (listening.empty()) return false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        const auto target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (!unreadable && listening.count(target.string()) > 0) return true;
    }
    return false;
}

// Whether nothing of ours listens on the loopback port any more. The port is back in the kernel's
// pool once we let it go, so a program running beside the test may listen on it at once, and a
// connect to a free port may be given that very port as its own and meet itself; neither is a
// listener of ours.
bool refuses(int port) {
    try {
        auto probe = SocketChannel::open(InetSocketAddress{InetAddress::loopback(), port}, 2000);
        const bool itself = probe->getLocalAddress().port == port;
        probe->close();
        return itself || !weListenOn(port);
    } catch (const platform::IOException&) {
        return true;
    }
}

// Whether the socket reaches its end (or is reset) within a few seconds.
bool ends(SocketChannel& socket) {
    socket.setReadTimeout(5000);
    Bytes one(1);
    try {
        return socket.read(one) == SocketChannel::END_OF_STREAM;
    } catch (const platform::SocketTimeoutException&) {
        return false;
    } catch (const platform::IOException&) {
        return true;
    }
}

class ForwardingManagerTest : public forwarding::EngineHarnessTest {
protected:
    void SetUp() override {
        EngineHarnessTest::SetUp();
        h_->b.context.getForwardingPolicy()->allowForwarding();
        target_ = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
        h_->b.protocol->setFactory([this](std::string_view type, std::shared_ptr<Connection> connection) {
            if (refuseNext_.exchange(false)) {
                auto refusing = std::make_shared<HarnessChannel>(std::string(type));
                refusing->openAnswer = HarnessChannel::OpenAnswer::REFUSE;
                return std::shared_ptr<ChannelNG>(refusing);
            }
            return std::shared_ptr<ChannelNG>(std::make_shared<LocalForwardingChannel>(std::string(type), connection));
        });
        h_->a.connection->addEventListener(events_);
    }
    void TearDown() override {
        for (const auto& handle : bound_) {
            try {
                handle->close();
            } catch (const std::exception&) {
                // Some tests leave a handle whose close fails on purpose.
            }
        }
        bound_.clear();
        EngineHarnessTest::TearDown();
    }

    std::shared_ptr<ForwardingHandle> bind(const std::string& address, int port) {
        auto handle = manager_.bindLocal(tcpRequest(address, port, target_->getLocalPort()), h_->a.connection);
        bound_.push_back(handle);
        return handle;
    }
    std::shared_ptr<SocketChannel> connectTo(const std::shared_ptr<ForwardingHandle>& handle) {
        auto client = SocketChannel::open(InetSocketAddress{InetAddress::loopback(), *handle->boundPort()}, 5000);
        client->setReadTimeout(10000);
        return client;
    }
    std::shared_ptr<SocketChannel> acceptTarget() {
        auto accepted = target_->accept();
        accepted->setReadTimeout(10000);
        return accepted;
    }
    // One round trip client -> target -> client through the forward.
    void echo(SocketChannel& client, SocketChannel& target, const std::string& message) {
        client.writeFully(text(message));
        EXPECT_EQ(readSocket(target, message.size()), text(message));
        target.writeFully(text(message + "!"));
        EXPECT_EQ(readSocket(client, message.size() + 1), text(message + "!"));
    }
    bool hasPair(ForwardingType type) const {
        return h_->a.connection->containsProperty(keyOf(type)) &&
               h_->a.connection->containsProperty(keyOf(type) + "-listener");
    }
    bool hasNeither(ForwardingType type) const {
        return !h_->a.connection->containsProperty(keyOf(type)) &&
               !h_->a.connection->containsProperty(keyOf(type) + "-listener");
    }

    std::shared_ptr<ServerSocketChannel> target_;
    std::atomic<bool> refuseNext_{false};
    ForwardingManager manager_;
    std::shared_ptr<RecordingListener> events_ = std::make_shared<RecordingListener>();
    std::vector<std::shared_ptr<ForwardingHandle>> bound_;
};

TEST_F(ForwardingManagerTest, PortZeroBindsTwiceReportsTheRealPortsAndCarriesData) {
    auto factory = std::make_shared<RecordingFactory<TestTcpAcceptor>>();
    manager_.addForwardingFactory(factory);
    auto first = bind("127.0.0.1", 0);
    auto second = bind("127.0.0.1", 0);
    ASSERT_TRUE(first->boundPort() && second->boundPort());
    EXPECT_NE(*first->boundPort(), 0);
    EXPECT_NE(*first->boundPort(), *second->boundPort());
    EXPECT_EQ(first->type(), ForwardingType::LOCAL);
    EXPECT_FALSE(first->boundPath());
    EXPECT_EQ(first->toString(),
              "{LOCAL} : " + first->request().toString() + " @ " + std::to_string(*first->boundPort()));
    EXPECT_EQ(manager_.listeningCount(), 2u);
    EXPECT_EQ(ForwardingManager::attached(ForwardingType::LOCAL, *h_->a.connection),
              (ForwardingManager::Handles{first, second}));

    auto client = connectTo(first);
    auto target = acceptTarget();
    echo(*client, *target, "hello through the forward");
    EXPECT_TRUE(eventually([&] { return factory->last() && factory->count() == 2; }));
}

TEST_F(ForwardingManagerTest, RefusedChannelClosesOnlyThatConnection) {
    manager_.addForwardingFactory(std::make_shared<RecordingFactory<TestTcpAcceptor>>());
    auto handle = bind("127.0.0.1", 0);
    refuseNext_ = true;
    auto refused = connectTo(handle);
    EXPECT_TRUE(ends(*refused));

    auto client = connectTo(handle);
    auto target = acceptTarget();
    echo(*client, *target, "still listening");
}

struct ConflictCase {
    const char* name;
    const char* active;     // bind address of the forward already listening on port P
    const char* requested;  // bind address asked for next
    int portOffset;         // added to P for the request
    bool conflicts;
};

class ForwardingConflictTest : public ForwardingManagerTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ForwardingConflictTest, ChecksTheEndpointAgainstListeningForwards) {
    constexpr int P = 40222;
    const auto& c = GetParam();
    auto factory = std::make_shared<RecordingFactory<ClaimingAcceptor>>();
    manager_.addForwardingFactory(factory);
    bind(c.active, P);
    const int port = c.portOffset < 0 ? 0 : P + c.portOffset;
    if (c.conflicts) {
        try {
            bind(c.requested, port);
            FAIL() << "expected a conflict";
        } catch (const SshException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(c.requested) + ":" + std::to_string(port) + " already in use");
            EXPECT_EQ(e.getReason(), SshException::FORWARDING_FAILED);
        }
        EXPECT_EQ(factory->count(), 1u) << "nothing is bound for a conflicting request";
        EXPECT_EQ(manager_.listeningCount(), 1u);
    } else {
        EXPECT_NO_THROW(bind(c.requested, port));
        EXPECT_EQ(manager_.listeningCount(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Endpoints, ForwardingConflictTest,
                         ::testing::Values(ConflictCase{"LoopbackUnderAllIPv4", "0.0.0.0", "127.0.0.1", 0, true},
                                           ConflictCase{"LoopbackUnderAllIPv6", "::", "127.0.0.1", 0, true},
                                           ConflictCase{"AllOverLoopback", "127.0.0.1", "0.0.0.0", 0, true},
                                           ConflictCase{"SameAddress", "127.0.0.1", "127.0.0.1", 0, true},
                                           ConflictCase{"OtherAddress", "127.0.0.1", "192.168.0.1", 0, false},
                                           ConflictCase{"HostNameIsOtherText", "127.0.0.1", "localhost", 0, false},
                                           ConflictCase{"OtherPort", "0.0.0.0", "127.0.0.1", 1, false},
                                           ConflictCase{"PortZero", "0.0.0.0", "127.0.0.1", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ForwardingManagerTest, UnservedRequestFailsWithoutEvent) {
    auto taken = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    struct Case {
        const char* name;
        std::function<void(ForwardingManager&)> setUp;
        ForwardingRequest request;
        // What follows the request's name: the system's reason, where a bind was tried.
        std::string reason = {};
    };
    const std::vector<Case> cases{
        {"NoFactory", [](ForwardingManager&) {}, tcpRequest("127.0.0.1", 0)},
        {"TcpFactoryForASocket",
         [](ForwardingManager& m) { m.addForwardingFactory(std::make_shared<RecordingFactory<TestTcpAcceptor>>()); },
         ForwardingRequestBuilder().withBindPath("/tmp/fm-test.sock").withDestinationPath("/tmp/x.sock").build()},
        {"PortTakenOutsideTheManager",
         [](ForwardingManager& m) { m.addForwardingFactory(std::make_shared<RecordingFactory<TestTcpAcceptor>>()); },
         tcpRequest("127.0.0.1", taken->getLocalPort()), ": Address already in use"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardingManager manager;
        c.setUp(manager);
        try {
            manager.bindLocal(c.request, h_->a.connection);
            ADD_FAILURE() << "expected a failure";
        } catch (const SshException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to start listening socket on " + c.request.bindName() + c.reason);
            EXPECT_EQ(e.getReason(), SshException::FORWARDING_FAILED);
        }
        EXPECT_EQ(manager.listeningCount(), 0u);
    }
    EXPECT_TRUE(events_->events().empty());
    EXPECT_TRUE(hasNeither(ForwardingType::LOCAL));
}

TEST_F(ForwardingManagerTest, FailingFactoryFallsThroughToTheNext) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const std::vector<Case> cases{
        {"IOError", [] { throw platform::IOException("bind refused by test"); }},
        {"OtherFailure", [] { throw std::runtime_error("factory broken by test"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardingManager manager;
        auto failing = std::make_shared<ThrowingFactory>(c.fail);
        auto working = std::make_shared<RecordingFactory<TestTcpAcceptor>>();
        manager.addForwardingFactory(failing);
        manager.addForwardingFactory(working);
        auto handle = manager.bindLocal(tcpRequest("127.0.0.1", 0, target_->getLocalPort()), h_->a.connection);
        EXPECT_EQ(failing->calls, 1);
        EXPECT_EQ(working->count(), 1u);
        EXPECT_FALSE(refuses(*handle->boundPort()));
        handle->close();
        EXPECT_TRUE(refuses(*handle->boundPort()));
    }
}

TEST_F(ForwardingManagerTest, VetoedStartLeavesNothingListening) {
    auto factory = std::make_shared<RecordingFactory<TestTcpAcceptor>>();
    manager_.addForwardingFactory(factory);
    auto veto = std::make_shared<VetoStarts>();
    h_->a.connection->addEventListener(veto);
    EXPECT_THROW(bind("127.0.0.1", 0), SshException);
    h_->a.connection->removeEventListener(veto);
    ASSERT_EQ(factory->count(), 1u);
    EXPECT_FALSE(factory->last()->getListeningSocket()->isOpen());
    EXPECT_EQ(manager_.listeningCount(), 0u);
    EXPECT_TRUE(hasNeither(ForwardingType::LOCAL));
}

TEST_F(ForwardingManagerTest, StartAndStopEventsCarryConnectionEntranceAndHandle) {
    manager_.addForwardingFactory(std::make_shared<RecordingFactory<TestTcpAcceptor>>());
    auto handle = bind("127.0.0.1", 0);
    handle->close();
    handle->close();  // a second close announces nothing more

    const auto events = events_->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].getCode(), 0xFF0016);
    EXPECT_EQ(events[1].getCode(), 0xFF0018);
    for (const auto& event : events) {
        EXPECT_TRUE(event.getState());
        const auto* source = event.getSourceAs<const ForwardingManager*>();
        ASSERT_TRUE(source);
        EXPECT_EQ(*source, &manager_);
        const auto* connection = event.getAttributeAs<std::shared_ptr<common::ssh::Connection>>("CONNECTION");
        ASSERT_TRUE(connection);
        EXPECT_EQ(connection->get(), h_->a.connection.get());
        const auto* entrance = event.getAttributeAs<std::string>("FORWARDING_TUNNEL_ENTRANCE");
        ASSERT_TRUE(entrance);
        EXPECT_EQ(*entrance, "127.0.0.1:0");
        const auto* announced = event.getAttributeAs<std::shared_ptr<ForwardingHandle>>("FORWARDING_TUNNEL_HANDLE");
        ASSERT_TRUE(announced);
        EXPECT_EQ(*announced, handle);
    }
}

TEST_F(ForwardingManagerTest, StoppedEventAlsoWhenBookkeepingOrCloseFailed) {
    auto factory = std::make_shared<RecordingFactory<ClaimingAcceptor>>();
    manager_.addForwardingFactory(factory);

    // Detached by someone else first: the close's own detach finds nothing.
    auto detached = bind("127.0.0.1", 1001);
    EXPECT_TRUE(ForwardingManager::detachFromConnection(*h_->a.connection, detached));
    detached->close();

    // The acceptor's close fails: the manager still forgets and announces, then passes it on.
    auto failing = bind("127.0.0.1", 1002);
    factory->last()->failClose = true;
    EXPECT_THROW(failing->close(), platform::IOException);
    EXPECT_FALSE(factory->last()->getListeningSocket()->isOpen());

    int stopped = 0;
    for (const auto& event : events_->events())
        stopped += event.getCode() == EventCodes::EVENT_FORWARDING_LOCAL_STOPPED ? 1 : 0;
    EXPECT_EQ(stopped, 2);
    EXPECT_EQ(manager_.listeningCount(), 0u);
    EXPECT_TRUE(hasNeither(ForwardingType::LOCAL));
}

TEST_F(ForwardingManagerTest, DefaultCloseEndsTunnelsWhileCloseFalseKeepsThem) {
    auto factory = std::make_shared<RecordingFactory<TestTcpAcceptor>>();
    manager_.addForwardingFactory(factory);

    auto killed = bind("127.0.0.1", 0);
    auto killedClient = connectTo(killed);
    auto killedTarget = acceptTarget();
    echo(*killedClient, *killedTarget, "before");
    auto killedAcceptor = factory->last();
    ASSERT_TRUE(eventually([&] { return killedAcceptor->getTunnels()->size() == 1; }));
    killed->close();
    EXPECT_TRUE(ends(*killedClient));
    EXPECT_TRUE(ends(*killedTarget));
    EXPECT_TRUE(refuses(*killed->boundPort()));
    EXPECT_TRUE(killedAcceptor->getTunnels()->isKilling());

    auto kept = bind("127.0.0.1", 0);
    auto keptClient = connectTo(kept);
    auto keptTarget = acceptTarget();
    echo(*keptClient, *keptTarget, "before");
    auto keptAcceptor = factory->last();
    ASSERT_TRUE(eventually([&] { return keptAcceptor->getTunnels()->size() == 1; }));
    kept->close(false);
    EXPECT_TRUE(refuses(*kept->boundPort()));
    echo(*keptClient, *keptTarget, "after close(false)");
    EXPECT_FALSE(keptAcceptor->getTunnels()->isKilling());

    // The tunnel ends by itself, once both of its ends have, and leaves the acceptor's list.
    keptClient->close();
    EXPECT_TRUE(ends(*keptTarget));
    keptTarget->close();
    EXPECT_TRUE(eventually([&] { return keptAcceptor->getTunnels()->size() == 0; }));
}

TEST_F(ForwardingManagerTest, DisconnectClosesEveryAttachedForwardAndDropsBothPairs) {
    manager_.addForwardingFactory(std::make_shared<RecordingFactory<TestTcpAcceptor>>());
    auto failingRemote = std::make_shared<FakeRemoteHandle>(tcpRequest("127.0.0.1", 9001), true);
    auto remote = std::make_shared<FakeRemoteHandle>(tcpRequest("127.0.0.1", 9002));
    std::vector<std::shared_ptr<FakeRemoteHandle>> answers{failingRemote, remote};
    manager_.addRemoteForwardRequestHandler(std::make_shared<FakeRemoteHandler>(true, [&](const ForwardingRequest&) {
        auto next = answers.front();
        answers.erase(answers.begin());
        return next;
    }));

    // Attached, then closed: both pairs exist exactly while their list is non-empty.
    auto early = bind("127.0.0.1", 0);
    EXPECT_TRUE(hasPair(ForwardingType::LOCAL));
    EXPECT_TRUE(hasNeither(ForwardingType::REMOTE));
    early->close();
    EXPECT_TRUE(hasNeither(ForwardingType::LOCAL));

    auto first = bind("127.0.0.1", 0);
    auto second = bind("127.0.0.1", 0);
    auto remoteFirst = manager_.bindRemote(tcpRequest("127.0.0.1", 9001), h_->a.protocol);
    auto remoteSecond = manager_.bindRemote(tcpRequest("127.0.0.1", 9002), h_->a.protocol);
    EXPECT_TRUE(hasPair(ForwardingType::LOCAL));
    EXPECT_TRUE(hasPair(ForwardingType::REMOTE));
    EXPECT_EQ(ForwardingManager::getRemoteBinds(*h_->a.protocol),
              (ForwardingManager::Handles{remoteFirst, remoteSecond}));

    h_->a.connection->fireEvent(Event(h_->a.connection, EventCodes::EVENT_DISCONNECTED, true));
    EXPECT_TRUE(refuses(*first->boundPort()));
    EXPECT_TRUE(refuses(*second->boundPort()));
    EXPECT_EQ(failingRemote->closes, 1);
    EXPECT_EQ(remote->closes, 1) << "a failed close does not stop the others";
    EXPECT_EQ(manager_.listeningCount(), 0u);
    EXPECT_TRUE(hasNeither(ForwardingType::LOCAL));
    EXPECT_TRUE(hasNeither(ForwardingType::REMOTE));

    // A later bind starts afresh, and its listener is the only one left to act.
    auto later = bind("127.0.0.1", 0);
    EXPECT_TRUE(hasPair(ForwardingType::LOCAL));
    h_->a.connection->fireEvent(Event(h_->a.connection, EventCodes::EVENT_DISCONNECTED, true));
    EXPECT_TRUE(refuses(*later->boundPort()));
    EXPECT_EQ(remote->closes, 1);
    EXPECT_TRUE(hasNeither(ForwardingType::LOCAL));
}

TEST_F(ForwardingManagerTest, BindRemoteUsesTheFirstAcceptingHandler) {
    auto answer = std::make_shared<FakeRemoteHandle>(tcpRequest("127.0.0.1", 9100));
    auto declining = std::make_shared<FakeRemoteHandler>(
        false,
        [](const ForwardingRequest&) -> std::shared_ptr<ForwardingHandle> { throw std::logic_error("never asked"); });
    auto accepting = std::make_shared<FakeRemoteHandler>(true, [&](const ForwardingRequest&) { return answer; });
    auto later = std::make_shared<FakeRemoteHandler>(true, [&](const ForwardingRequest&) { return answer; });
    manager_.addRemoteForwardRequestHandler(declining);
    manager_.addRemoteForwardRequestHandler(accepting);
    manager_.addRemoteForwardRequestHandler(later);

    auto handle = manager_.bindRemote(tcpRequest("127.0.0.1", 9100), h_->a.protocol);
    EXPECT_EQ(accepting->starts, 1);
    EXPECT_EQ(later->starts, 0);
    EXPECT_EQ(handle->boundPort(), 9100);
    EXPECT_EQ(handle->type(), ForwardingType::REMOTE);
    EXPECT_EQ(ForwardingManager::getRemoteBinds(*h_->a.protocol), (ForwardingManager::Handles{handle}));

    handle->close();
    EXPECT_EQ(answer->closes, 1);
    EXPECT_TRUE(ForwardingManager::getRemoteBinds(*h_->a.protocol).empty());
    EXPECT_TRUE(hasNeither(ForwardingType::REMOTE));
    EXPECT_TRUE(events_->events().empty()) << "remote binds announce nothing";
}

TEST_F(ForwardingManagerTest, BindRemoteFailures) {
    {
        SCOPED_TRACE("no handler accepts");
        ForwardingManager manager;
        manager.addRemoteForwardRequestHandler(std::make_shared<FakeRemoteHandler>(
            false, [](const ForwardingRequest&) -> std::shared_ptr<ForwardingHandle> { return nullptr; }));
        try {
            manager.bindRemote(tcpRequest("127.0.0.1", 9200), h_->a.protocol);
            ADD_FAILURE() << "expected a failure";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Nothing handled the remote forwarding request.");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
    }
    {
        SCOPED_TRACE("the accepting handler fails");
        ForwardingManager manager;
        auto failing = std::make_shared<FakeRemoteHandler>(
            true, [](const ForwardingRequest&) -> std::shared_ptr<ForwardingHandle> {
                throw SshException("peer refused by test", SshException::FORWARDING_FAILED);
            });
        auto fallback = std::make_shared<FakeRemoteHandler>(
            true, [](const ForwardingRequest& r) { return std::make_shared<FakeRemoteHandle>(r); });
        manager.addRemoteForwardRequestHandler(failing);
        manager.addRemoteForwardRequestHandler(fallback);
        try {
            manager.bindRemote(tcpRequest("127.0.0.1", 9201), h_->a.protocol);
            ADD_FAILURE() << "expected a failure";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "peer refused by test");
            EXPECT_EQ(e.getReason(), SshException::FORWARDING_FAILED);
        }
        EXPECT_EQ(fallback->starts, 0) << "no fall-through once a handler accepted the request";
    }
    EXPECT_TRUE(hasNeither(ForwardingType::REMOTE));
}

// Reports its own close back to the tunnel manager on the closing thread, as a channel may.
class SelfReportingChannel : public HarnessChannel {
public:
    explicit SelfReportingChannel(ActiveTunnelManager& tunnels) : tunnels_(tunnels) {}
    void close() override {
        ++closes;
        tunnels_.onChannelClose(*this);
    }
    int closes = 0;

private:
    ActiveTunnelManager& tunnels_;
};

TEST(ActiveTunnelManagerTest, KillsEachOpenTunnelOnceAndStaysKilling) {
    ActiveTunnelManager tunnels;
    auto first = std::make_shared<SelfReportingChannel>(tunnels);
    auto ended = std::make_shared<SelfReportingChannel>(tunnels);
    auto third = std::make_shared<SelfReportingChannel>(tunnels);
    for (const auto& channel : {first, ended, third})
        tunnels.onChannelOpen(*channel);
    tunnels.onChannelClose(*ended);
    EXPECT_EQ(tunnels.size(), 2u);

    tunnels.killAllTunnels();
    EXPECT_EQ(first->closes, 1);
    EXPECT_EQ(ended->closes, 0);
    EXPECT_EQ(third->closes, 1);
    EXPECT_EQ(tunnels.size(), 0u);
    EXPECT_TRUE(tunnels.isKilling());

    auto late = std::make_shared<SelfReportingChannel>(tunnels);
    tunnels.onChannelOpen(*late);
    EXPECT_EQ(tunnels.size(), 0u) << "a killed acceptor collects nothing more";
}

}  // namespace
}  // namespace brenlow::ssh::test
