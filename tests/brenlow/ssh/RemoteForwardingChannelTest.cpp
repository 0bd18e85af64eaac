// "forwarded-tcpip" channels over the in-memory connection harness. Side b plays both ends in
// turn: the side that asked for remote forwards (its forwards attached to its connection, side a
// opening channels for them) and the listening side that opens a channel for an accepted socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConnectionHarness.h"
#include "ForwardingTestSupport.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ForwardingDataWindow.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/RemoteForwardingChannel.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Properties.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace brenlow::ssh::test {
namespace {

using forwarding::closedPort;
using forwarding::FakeRemoteHandle;
using forwarding::parseOpenFailure;
using forwarding::readSocket;

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRequestBuilder;
using common::forwarding::ForwardingType;
using harness::Bytes;
using harness::ConnectionHarness;
using harness::eventually;
using harness::HarnessChannel;
using platform::InetAddress;
using platform::InetSocketAddress;
using platform::ServerSocketChannel;
using platform::SocketChannel;

constexpr std::uint8_t MSG_OPEN = 90;
constexpr std::uint8_t MSG_OPEN_CONFIRMATION = 91;
constexpr std::uint8_t MSG_OPEN_FAILURE = 92;

Bytes forwardedTcpip(const std::string& address, std::uint32_t port, const std::string& originator = "10.9.8.7",
                     std::uint32_t originatorPort = 6000) {
    common::util::ByteArrayWriter w(64);
    w.writeString(address);
    w.writeInt(port);
    w.writeString(originator);
    w.writeInt(originatorPort);
    return w.toByteArray();
}

Bytes originatorOnly(const std::string& originator, std::uint32_t originatorPort) {
    common::util::ByteArrayWriter w(32);
    w.writeString(originator);
    w.writeInt(originatorPort);
    return w.toByteArray();
}

std::shared_ptr<FakeRemoteHandle> tcpForward(const std::string& bindAddress, int bindPort, std::optional<int> boundPort,
                                             const std::string& destination, int destinationPort) {
    auto handle = std::make_shared<FakeRemoteHandle>(ForwardingRequestBuilder()
                                                         .withBind(bindAddress, bindPort)
                                                         .withDestination(destination, destinationPort)
                                                         .build());
    handle->setBoundPort(boundPort);
    return handle;
}

std::shared_ptr<FakeRemoteHandle> socketForward(const std::string& bindPath) {
    return std::make_shared<FakeRemoteHandle>(
        ForwardingRequestBuilder().withBindPath(bindPath).withDestinationPath("/tmp/nowhere.sock").build());
}

class RemoteForwardingChannelTest : public forwarding::EngineHarnessTest {
public:
    void attach(const std::shared_ptr<ForwardingHandle>& handle) {
        ForwardingManager::attachToConnection(*h_->b.connection, handle);
    }

protected:
    void SetUp() override {
        EngineHarnessTest::SetUp();
        h_->b.context.getForwardingPolicy()->allowForwarding();
        h_->b.protocol->setFactory([this](std::string_view type, std::shared_ptr<Connection> connection) {
            auto channel = std::make_shared<RemoteForwardingChannel>(std::string(type), connection);
            made_.push_back(channel);
            return channel;
        });
    }
    std::shared_ptr<ServerSocketChannel> listen() {
        return ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
    }
    // Side a, the listening peer, opens a channel for one of b's forwards.
    std::shared_ptr<HarnessChannel> openFromPeer(const Bytes& request, bool expectSuccess) {
        auto channel = std::make_shared<HarnessChannel>(RemoteForwardingChannel::CHANNEL_TYPE);
        channel->openData = request;
        h_->a.connection->openChannel(channel);
        auto& future = channel->getOpenFuture()->waitFor(10000);
        EXPECT_TRUE(future.isDone());
        EXPECT_EQ(future.isSuccess(), expectSuccess);
        return channel;
    }

    std::vector<std::shared_ptr<RemoteForwardingChannel>> made_;
};

TEST_F(RemoteForwardingChannelTest, EachOpenReachesTheDestinationOfTheForwardItNames) {
    auto first = listen();
    auto second = listen();
    // A socket forward ahead of them must be passed over, not trip the match.
    attach(socketForward("/tmp/remote.sock"));
    attach(tcpForward("127.0.0.1", 0, 40000, "127.0.0.1", first->getLocalPort()));
    attach(tcpForward("127.0.0.1", 40001, 40001, "127.0.0.1", second->getLocalPort()));

    auto toSecond = openFromPeer(forwardedTcpip("127.0.0.1", 40001), true);
    auto secondTarget = second->accept();
    auto toFirst = openFromPeer(forwardedTcpip("127.0.0.1", 40000, "10.1.1.1"), true);
    auto firstTarget = first->accept();
    firstTarget->setReadTimeout(10000);
    secondTarget->setReadTimeout(10000);

    ASSERT_EQ(made_.size(), 2u);
    EXPECT_EQ(made_[0]->getTargetHost(), "127.0.0.1");
    EXPECT_EQ(made_[0]->getTargetPort(), second->getLocalPort());
    EXPECT_EQ(made_[1]->getTargetPort(), first->getLocalPort());
    EXPECT_EQ(made_[1]->getOriginatorAddress(), "10.1.1.1");
    EXPECT_TRUE(eventually([&] { return made_[0]->isConnected() && made_[1]->isConnected(); }));
    ASSERT_TRUE(h_->b.transport->waitForSent(MSG_OPEN_CONFIRMATION, 2));
    for (const auto& confirmation : h_->b.transport->sent(MSG_OPEN_CONFIRMATION))
        EXPECT_EQ(confirmation.size(), 17u) << "confirmation carries no extra data";

    // Each tunnel carries its own bytes to its own target.
    const Bytes one{'o', 'n', 'e'};
    const Bytes two{'t', 'w', 'o', '!'};
    toFirst->getOutputStream()->write(one);
    toSecond->getOutputStream()->write(two);
    EXPECT_EQ(readSocket(*firstTarget, one.size()), one);
    EXPECT_EQ(readSocket(*secondTarget, two.size()), two);

    // A second connect completion changes nothing.
    made_[0]->finishConnect(nullptr);
    EXPECT_TRUE(h_->b.transport->drain());
    EXPECT_EQ(h_->b.transport->sent(MSG_OPEN_CONFIRMATION).size(), 2u);
}

struct RefusalCase {
    const char* name;
    // Attaches b's forwards (targetPort is a live listener) and answers the request side a sends.
    std::function<Bytes(RemoteForwardingChannelTest&, int targetPort)> setUp;
    std::uint32_t reason;
    std::string description;  // empty: any
};

class RemoteForwardingRefusalTest : public RemoteForwardingChannelTest,
                                    public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RemoteForwardingRefusalTest, AnswersWithOpenFailureAndKeepsTheConnection) {
    const auto& c = GetParam();
    platform::ScopedResolver resolver(std::make_shared<platform::StaticResolver>());
    auto target = listen();
    openFromPeer(c.setUp(*this, target->getLocalPort()), false);
    ASSERT_TRUE(h_->b.transport->waitForSent(MSG_OPEN_FAILURE));
    const auto failure = parseOpenFailure(h_->b.transport->sent(MSG_OPEN_FAILURE).front());
    EXPECT_EQ(failure.reason, c.reason);
    if (!c.description.empty()) {
        EXPECT_EQ(failure.description, c.description);
    }
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(made_.front()->getSocket(), nullptr);
    EXPECT_FALSE(h_->b.transport->wasKilled());
    EXPECT_FALSE(h_->a.transport->wasKilled());

    // The connection still serves forwards.
    h_->b.context.getForwardingPolicy()->grantForwarding("127.0.0.1", target->getLocalPort());
    attach(tcpForward("127.0.0.1", 50000, 50000, "127.0.0.1", target->getLocalPort()));
    auto next = openFromPeer(forwardedTcpip("127.0.0.1", 50000), true);
    EXPECT_TRUE(next->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Opens, RemoteForwardingRefusalTest,
    ::testing::Values(RefusalCase{"NoForwardAtAll", [](auto&, int) { return forwardedTcpip("127.0.0.1", 2222); }, 1,
                                  "Remote forwarding not available"},
                      RefusalCase{"BindAddressIsComparedAsText",
                                  [](RemoteForwardingChannelTest& t, int port) {
                                      t.attach(tcpForward("localhost", 2222, 2222, "127.0.0.1", port));
                                      return forwardedTcpip("127.0.0.1", 2222);
                                  },
                                  1, "Remote forwarding not available"},
                      RefusalCase{"RequestedPortIsNotTheBoundPort",
                                  [](RemoteForwardingChannelTest& t, int port) {
                                      t.attach(tcpForward("127.0.0.1", 0, 40000, "127.0.0.1", port));
                                      return forwardedTcpip("127.0.0.1", 0);
                                  },
                                  1, "Remote forwarding not available"},
                      RefusalCase{"OnlyASocketForward",
                                  [](RemoteForwardingChannelTest& t, int) {
                                      t.attach(socketForward("/tmp/remote.sock"));
                                      return forwardedTcpip("127.0.0.1", 0);
                                  },
                                  1, "Remote forwarding not available"},
                      RefusalCase{"ForwardCancelledBeforeTheOpen",
                                  [](RemoteForwardingChannelTest& t, int) {
                                      auto handle = tcpForward("127.0.0.1", 2222, 2222, "127.0.0.1", 1);
                                      t.attach(handle);
                                      EXPECT_TRUE(ForwardingManager::detachFromConnection(*t.h_->b.connection, handle));
                                      return forwardedTcpip("127.0.0.1", 2222);
                                  },
                                  1, "Remote forwarding not available"},
                      RefusalCase{"PolicyRefusesTheTarget",
                                  [](RemoteForwardingChannelTest& t, int port) {
                                      t.h_->b.context.getForwardingPolicy()->grantForwarding("127.0.0.1", 1);
                                      t.attach(tcpForward("127.0.0.1", 2222, 2222, "127.0.0.1", port));
                                      return forwardedTcpip("127.0.0.1", 2222);
                                  },
                                  1, "User does not have permission"},
                      RefusalCase{"NothingListensAtTheTarget",
                                  [](RemoteForwardingChannelTest& t, int) {
                                      t.attach(tcpForward("127.0.0.1", 2222, 2222, "127.0.0.1", closedPort()));
                                      return forwardedTcpip("127.0.0.1", 2222);
                                  },
                                  2, ""},
                      RefusalCase{"UnknownTargetHost",
                                  [](RemoteForwardingChannelTest& t, int port) {
                                      t.attach(tcpForward("127.0.0.1", 2222, 2222, "nowhere.invalid", port));
                                      return forwardedTcpip("127.0.0.1", 2222);
                                  },
                                  2, ""},
                      RefusalCase{"TruncatedRequest",
                                  [](RemoteForwardingChannelTest& t, int port) {
                                      t.attach(tcpForward("127.0.0.1", 2222, 2222, "127.0.0.1", port));
                                      auto b = forwardedTcpip("127.0.0.1", 2222);
                                      b.resize(b.size() - 6);
                                      return b;
                                  },
                                  2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RemoteForwardingChannelTest, HandleWithoutBoundPortMatchesPortZero) {
    auto target = listen();
    attach(tcpForward("127.0.0.1", 0, std::nullopt, "127.0.0.1", target->getLocalPort()));
    openFromPeer(forwardedTcpip("127.0.0.1", 0), true);
    auto accepted = target->accept();
    EXPECT_TRUE(accepted->isOpen());
}

// ---- The listening end: b accepted a socket on its bound address and opens the channel to a.

// The socket is left unserved so the test drives its write events itself.
class UnservedRemoteChannel : public RemoteForwardingChannel {
public:
    using RemoteForwardingChannel::RemoteForwardingChannel;
    void onChannelOpenConfirmation() override {}
};

class ListeningEndTest : public RemoteForwardingChannelTest {
protected:
    void SetUp() override {
        RemoteForwardingChannelTest::SetUp();
        h_->a.protocol->setFactory(harness::HarnessProtocol::acceptAll(peers_));
    }
    std::shared_ptr<std::vector<std::shared_ptr<HarnessChannel>>> peers_ =
        std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
};

TEST_F(ListeningEndTest, SendsBoundAddressAndOriginatorAndEndsTheTunnelOnWriteFailure) {
    auto [ours, far] = SocketChannel::openLoopbackPair();
    ours->configureBlocking(false);
    auto channel = std::make_shared<UnservedRemoteChannel>(RemoteForwardingChannel::CHANNEL_TYPE, h_->b.connection,
                                                           "0.0.0.0", 8022, ours);
    h_->b.connection->openChannel(channel);
    ASSERT_TRUE(channel->getOpenFuture()->waitFor(10000).isSuccess());
    ASSERT_EQ(peers_->size(), 1u);
    const auto remote = ours->getRemoteAddress();
    EXPECT_EQ(peers_->front()->receivedOpenData(),
              forwardedTcpip("0.0.0.0", 8022, "127.0.0.1", static_cast<std::uint32_t>(remote.port)));
    EXPECT_EQ(channel->getOriginatorAddress(), "127.0.0.1");

    // The far end goes away with unread input, which resets the connection.
    Bytes x{'x'};
    ours->writeFully(x);
    ASSERT_TRUE(far->awaitReadable(5000));
    far->close();
    ours->awaitReadable(1000);

    peers_->front()->getOutputStream()->write(Bytes(1000, 0x5a));
    ASSERT_TRUE(eventually([&] { return channel->getSocketCache()->hasRemaining(); }));
    for (int i = 0; i < 5 && !channel->isSocketClosed(); ++i)
        channel->processWriteEvent();
    EXPECT_TRUE(channel->isSocketClosed());
    // The peer is told: EOF, then CLOSE, and the channel completes once it answers.
    ASSERT_TRUE(h_->b.transport->waitForSent(96));
    ASSERT_TRUE(h_->b.transport->waitForSent(97));
    EXPECT_TRUE(eventually([&] { return channel->isCompletedClose(); }));
    EXPECT_FALSE(h_->b.transport->wasKilled());
}

TEST_F(ListeningEndTest, X11OpenCarriesOnlyTheOriginator) {
    auto [ours, far] = SocketChannel::openLoopbackPair();
    auto channel = std::make_shared<RemoteForwardingChannel>(RemoteForwardingChannel::X11_CHANNEL_TYPE,
                                                             h_->b.connection, "127.0.0.1", 6010, ours);
    h_->b.connection->openChannel(channel);
    ASSERT_TRUE(channel->getOpenFuture()->waitFor(10000).isSuccess());
    ASSERT_EQ(peers_->size(), 1u);
    EXPECT_EQ(peers_->front()->getChannelType(), "x11");
    EXPECT_EQ(peers_->front()->receivedOpenData(),
              originatorOnly("127.0.0.1", static_cast<std::uint32_t>(ours->getRemoteAddress().port)));
}

TEST_F(ListeningEndTest, PolicyRefusalSendsNoOpenAndClosesTheAcceptedSocket) {
    h_->b.context.getForwardingPolicy()->denyForwarding();
    auto [ours, far] = SocketChannel::openLoopbackPair();
    auto channel = std::make_shared<RemoteForwardingChannel>(RemoteForwardingChannel::CHANNEL_TYPE, h_->b.connection,
                                                             "127.0.0.1", 8022, ours);
    h_->b.connection->openChannel(channel);
    EXPECT_FALSE(channel->getOpenFuture()->waitFor(10000).isSuccess());
    EXPECT_FALSE(ours->isOpen());
    EXPECT_TRUE(h_->b.transport->drain());
    EXPECT_TRUE(h_->b.transport->sent(MSG_OPEN).empty());
    EXPECT_EQ(h_->b.protocol->getChannelCount(), 0u) << "the refused channel keeps no id";
    try {
        channel->createChannel();
        FAIL() << "no socket, yet an open was built";
    } catch (const platform::IOException&) {
    }

    // The refusal is the channel's own: the connection opens the next one.
    h_->b.context.getForwardingPolicy()->allowForwarding();
    auto [again, farAgain] = SocketChannel::openLoopbackPair();
    auto next = std::make_shared<RemoteForwardingChannel>(RemoteForwardingChannel::CHANNEL_TYPE, h_->b.connection,
                                                          "127.0.0.1", 8022, again);
    h_->b.connection->openChannel(next);
    EXPECT_TRUE(next->getOpenFuture()->waitFor(10000).isSuccess());
}

TEST_F(ListeningEndTest, PeerRefusalClosesTheAcceptedSocket) {
    h_->a.protocol->setFactory([](std::string_view type, std::shared_ptr<Connection>) {
        auto c = std::make_shared<HarnessChannel>(std::string(type));
        c->openAnswer = HarnessChannel::OpenAnswer::REFUSE;
        return c;
    });
    auto [ours, far] = SocketChannel::openLoopbackPair();
    auto channel = std::make_shared<RemoteForwardingChannel>(RemoteForwardingChannel::CHANNEL_TYPE, h_->b.connection,
                                                             "127.0.0.1", 8022, ours);
    h_->b.connection->openChannel(channel);
    EXPECT_FALSE(channel->getOpenFuture()->waitFor(10000).isSuccess());
    EXPECT_TRUE(eventually([&] { return !ours->isOpen(); }));
    EXPECT_FALSE(h_->b.transport->wasKilled());
}

TEST(ForwardingManagerAttachTest, SnapshotsInAttachOrderAndDropsTheListWithItsLastHandle) {
    harness::HarnessSide side("client");
    auto& connection = *side.connection;
    const auto key = common::forwarding::key(ForwardingType::REMOTE);
    EXPECT_TRUE(ForwardingManager::attached(ForwardingType::REMOTE, connection).empty());

    auto first = tcpForward("127.0.0.1", 1, 1, "127.0.0.1", 2);
    auto second = socketForward("/tmp/b.sock");
    ForwardingManager::attachToConnection(connection, first);
    ForwardingManager::attachToConnection(connection, second);
    const auto snapshot = ForwardingManager::attached(ForwardingType::REMOTE, connection);
    EXPECT_EQ(snapshot, (ForwardingManager::Handles{first, second}));
    EXPECT_TRUE(ForwardingManager::attached(ForwardingType::LOCAL, connection).empty());

    EXPECT_TRUE(ForwardingManager::detachFromConnection(connection, first));
    EXPECT_FALSE(ForwardingManager::detachFromConnection(connection, first));
    EXPECT_EQ(snapshot.size(), 2u) << "a snapshot does not follow later changes";
    EXPECT_TRUE(connection.containsProperty(key));
    EXPECT_TRUE(connection.containsProperty(std::string(key) + "-listener"));
    EXPECT_TRUE(ForwardingManager::detachFromConnection(connection, second));
    EXPECT_FALSE(connection.containsProperty(key));
    EXPECT_FALSE(connection.containsProperty(std::string(key) + "-listener"));
}

}  // namespace
}  // namespace brenlow::ssh::test
