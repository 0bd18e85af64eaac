// Socket-backed forwarding channels over the in-memory connection harness, with real loopback
// sockets served by a started engine on the forwarded side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ConnectionHarness.h"
#include "ForwardingTestSupport.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ForwardingDataWindow.h"
#include "brenlow/ssh/LocalForwardingChannel.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingPolicyBuilder.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Properties.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace brenlow::ssh::test {
namespace {

using forwarding::closedPort;
using forwarding::parseOpenFailure;
using forwarding::readChannel;
using forwarding::readSocket;
using harness::Bytes;
using harness::ConnectionHarness;
using harness::eventually;
using harness::HarnessChannel;
using platform::InetAddress;
using platform::InetSocketAddress;
using platform::ServerSocketChannel;
using platform::SocketChannel;

Bytes directTcpip(const std::string& host, std::uint32_t port, const std::string& originator = "10.1.2.3",
                  std::uint32_t originatorPort = 5555) {
    common::util::ByteArrayWriter w(64);
    w.writeString(host);
    w.writeInt(port);
    w.writeString(originator);
    w.writeInt(originatorPort);
    return w.toByteArray();
}

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
    return b;
}

// Reads exactly n bytes from a channel's input stream, or fewer when the stream ends or the time

// A channel whose read events are counted, to see whether a full channel cache still spins.
class CountingLocalChannel : public LocalForwardingChannel {
public:
    using LocalForwardingChannel::LocalForwardingChannel;
    bool processReadEvent() override {
        ++reads;
        return LocalForwardingChannel::processReadEvent();
    }
    std::atomic<int> reads{0};
};

class ForwardingChannelTest : public forwarding::EngineHarnessTest {
protected:
    void SetUp() override {
        EngineHarnessTest::SetUp();
        h_->b.context.getForwardingPolicy()->allowForwarding();
        listener_ = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0});
        h_->b.protocol->setFactory([this](std::string_view type, std::shared_ptr<Connection> connection) {
            auto channel = std::make_shared<CountingLocalChannel>(std::string(type), connection);
            made_ = channel;
            return channel;
        });
    }
    // Opens a direct-tcpip channel from side a (the peer) to side b (the receiving end).
    std::shared_ptr<HarnessChannel> openFromPeer(const Bytes& request, bool expectSuccess = true) {
        auto channel = std::make_shared<HarnessChannel>("direct-tcpip");
        channel->openData = request;
        h_->a.connection->openChannel(channel);
        auto& future = channel->getOpenFuture()->waitFor(10000);
        EXPECT_TRUE(future.isDone());
        EXPECT_EQ(future.isSuccess(), expectSuccess);
        return channel;
    }
    Bytes toListener() const { return directTcpip("127.0.0.1", static_cast<std::uint32_t>(listener_->getLocalPort())); }
    std::shared_ptr<SocketChannel> acceptTarget() {
        auto target = listener_->accept();
        target->setReadTimeout(10000);
        return target;
    }

    std::shared_ptr<ServerSocketChannel> listener_;
    std::shared_ptr<CountingLocalChannel> made_;
};

TEST_F(ForwardingChannelTest, ConnectsCarriesDataBothWaysAndEndsWithTheSocket) {
    auto peer = openFromPeer(toListener());
    auto target = acceptTarget();
    ASSERT_TRUE(made_);
    EXPECT_TRUE(made_->isConnected());
    EXPECT_EQ(made_->getTargetHost(), "127.0.0.1");
    EXPECT_EQ(made_->getOriginatorAddress(), "10.1.2.3");
    ASSERT_TRUE(h_->b.transport->waitForSent(91));
    EXPECT_EQ(h_->b.transport->sent(91).front().size(), 17u) << "confirmation carries no extra data";

    // A second connect completion changes nothing.
    made_->finishConnect(nullptr);
    EXPECT_TRUE(h_->b.transport->drain());
    EXPECT_EQ(h_->b.transport->sent(91).size(), 1u);

    const Bytes request = pattern(100000);
    peer->getOutputStream()->write(request);
    EXPECT_EQ(readSocket(*target, request.size()), request);

    // 1 MB from the socket, then its end: all of it arrives in order, then the channel EOF.
    const Bytes reply = pattern(1 << 20);
    target->writeFully(reply);
    target->shutdownOutput();
    EXPECT_EQ(readChannel(*peer, reply.size()), reply);
    ASSERT_TRUE(eventually([&] { return peer->isRemoteEOFDelivered(); }));
    EXPECT_FALSE(made_->isChannelClosed()) << "waits for the peer's EOF or close";

    peer->close();
    ASSERT_TRUE(eventually([&] { return made_->isCompletedClose(); }));
    EXPECT_TRUE(eventually([&] { return made_->getSocket() == nullptr; }));
    Bytes one(1);
    EXPECT_EQ(target->read(one), SocketChannel::END_OF_STREAM);
    EXPECT_EQ(made_->getBytesIn(), static_cast<std::int64_t>(reply.size()));
    EXPECT_EQ(made_->getBytesOut(), static_cast<std::int64_t>(request.size()));
}

TEST_F(ForwardingChannelTest, PeerEofReachesTheSocketAfterItsDataAndTheAnswerStillFlows) {
    auto peer = openFromPeer(toListener());
    auto target = acceptTarget();
    const Bytes data = pattern(300000);
    peer->getOutputStream()->write(data);
    peer->getOutputStream()->close();
    ASSERT_TRUE(eventually([&] { return made_->isRemoteEOFDelivered(); }));
    if (made_->getSocketCache()->hasRemaining()) {
        EXPECT_FALSE(made_->isChannelClosed());
    }

    EXPECT_EQ(readSocket(*target, data.size()), data);
    Bytes one(1);
    EXPECT_EQ(target->read(one), SocketChannel::END_OF_STREAM) << "the peer's EOF reaches the socket once written out";

    // Half closed: what the target still says after our EOF reaches the peer, and only then does
    // the channel close.
    EXPECT_FALSE(made_->isChannelClosed());
    const Bytes answer = pattern(70000);
    target->writeFully(answer);
    target->shutdownOutput();
    EXPECT_EQ(readChannel(*peer, answer.size()), answer);
    ASSERT_TRUE(eventually([&] { return made_->isCompletedClose(); }));
}

// The peer's window comes back once half of it has reached the socket, and as one adjustment for
// everything written out so far, not one per write: a peer left to run low stalls the tunnel.
TEST_F(ForwardingChannelTest, WindowComesBackInOneAdjustmentOnceHalfIsSpent) {
    auto peer = openFromPeer(toListener());
    auto target = acceptTarget();
    ASSERT_TRUE(made_);
    const auto window = static_cast<std::size_t>(made_->getLocalWindow().getMaximumWindowSpace().longValue());
    ASSERT_EQ(window, static_cast<std::size_t>(common::forwarding::ForwardingPolicyBuilder::DEFAULT_MAX_WINDOW_SIZE));
    const std::size_t half = window / 2;
    const Bytes data = pattern(half + window / 4);
    auto send = [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at += 1000) {
            const auto end = std::min(to, at + 1000);
            peer->getOutputStream()->write(
                Bytes(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        EXPECT_EQ(readSocket(*target, to - from), Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                                                        data.begin() + static_cast<std::ptrdiff_t>(to)));
    };
    auto adjustments = [&] {
        std::vector<std::uint32_t> counts;
        for (const auto& m : h_->b.transport->sent(93))
            counts.push_back(common::util::ByteArrayReader::readInt(m, 5));
        return counts;
    };

    // One byte short of half, written out in many pieces: nothing yet.
    send(0, half - 1);
    EXPECT_TRUE(h_->b.transport->drain());
    EXPECT_EQ(adjustments(), std::vector<std::uint32_t>{});
    // The byte that makes it half: all of it comes back at once.
    send(half - 1, half);
    ASSERT_TRUE(h_->b.transport->waitForSent(93));
    EXPECT_EQ(adjustments(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(half)});
    EXPECT_EQ(made_->getLocalWindow().getWindowSpace().longValue(), static_cast<std::int64_t>(window));
    // Another quarter: short of half again, so still the one.
    send(half, data.size());
    EXPECT_TRUE(h_->b.transport->drain());
    EXPECT_EQ(adjustments().size(), 1u);
}

struct RefusalCase {
    const char* name;
    std::function<Bytes(int port)> request;
    bool denyByPolicy;
    std::uint32_t reason;
    std::string description;  // empty: any
};

class ForwardingRefusalTest : public ForwardingChannelTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ForwardingRefusalTest, AnswersWithOpenFailureAndKeepsTheConnection) {
    const auto& c = GetParam();
    platform::ScopedResolver resolver(std::make_shared<platform::StaticResolver>());
    if (c.denyByPolicy) h_->b.context.getForwardingPolicy()->grantForwarding("127.0.0.1", 1);
    auto peer = openFromPeer(c.request(listener_->getLocalPort()), false);
    ASSERT_TRUE(h_->b.transport->waitForSent(92));
    const auto failure = parseOpenFailure(h_->b.transport->sent(92).front());
    EXPECT_EQ(failure.reason, c.reason);
    if (!c.description.empty()) {
        EXPECT_EQ(failure.description, c.description);
    }
    ASSERT_TRUE(made_);
    EXPECT_EQ(made_->getSocket(), nullptr);
    EXPECT_FALSE(h_->b.transport->wasKilled());
    EXPECT_FALSE(h_->a.transport->wasKilled());

    // The connection still serves forwards.
    if (!c.denyByPolicy) {
        auto next = openFromPeer(toListener());
        EXPECT_TRUE(next->isOpen());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Opens, ForwardingRefusalTest,
    ::testing::Values(
        RefusalCase{"PolicyDenies", [](int port) { return directTcpip("127.0.0.1", port); }, true, 1,
                    "User does not have permission"},
        RefusalCase{"NothingListens", [](int) { return directTcpip("127.0.0.1", closedPort()); }, false, 2, ""},
        RefusalCase{"UnknownHost", [](int port) { return directTcpip("nowhere.invalid", port); }, false, 2, ""},
        RefusalCase{"TruncatedRequest",
                    [](int port) {
                        auto b = directTcpip("127.0.0.1", port);
                        b.resize(b.size() - 6);
                        return b;
                    },
                    false, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers a name with a different address at every lookup, as a rebinding name server would.
class ShiftingResolver : public platform::Resolver {
public:
    mutable std::atomic<int> lookups{0};

protected:
    std::vector<InetAddress> lookup(const std::string&) const override {
        const int n = lookups++;
        return {*InetAddress::parseLiteral(n == 0 ? "127.0.0.1" : "127.0.0.2")};
    }
};

TEST_F(ForwardingChannelTest, ChecksAndConnectsTheAddressResolvedOnce) {
    auto resolver = std::make_shared<ShiftingResolver>();
    platform::ScopedResolver scoped(resolver);
    auto peer = openFromPeer(directTcpip("target.test", static_cast<std::uint32_t>(listener_->getLocalPort())));
    auto target = acceptTarget();
    EXPECT_EQ(resolver->lookups.load(), 1);
    ASSERT_TRUE(made_->getResolvedTarget());
    EXPECT_EQ(made_->getResolvedTarget()->address.getHostAddress(), "127.0.0.1");
    EXPECT_EQ(made_->getSocket()->getRemoteAddress().address, made_->getResolvedTarget()->address);
}

TEST_F(ForwardingChannelTest, RefusesChannelRequestsAndExtendedData) {
    auto peer = openFromPeer(toListener());
    auto target = acceptTarget();
    const auto before = h_->b.transport->sent(100).size();
    peer->sendChannelRequest("keepalive@openssh.com", false, std::nullopt);
    peer->sendChannelRequest("keepalive@openssh.com", true, std::nullopt, std::make_shared<ChannelRequestFuture>());
    ASSERT_TRUE(h_->b.transport->waitForSent(100, before + 1));
    h_->a.drain();
    h_->b.drain();
    EXPECT_EQ(h_->b.transport->sent(100).size(), before + 1) << "only the request that wants a reply is answered";

    const Bytes some{1, 2, 3};
    try {
        made_->onExtendedData(some, 1);
        FAIL() << "extended data accepted";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Extended data is not supported on forwarding channels");
    }
}

TEST_F(ForwardingChannelTest, FullChannelCachePausesReadingUntilThePeerDrainsIt) {
    auto peer = openFromPeer(toListener());
    auto target = acceptTarget();
    // Far more than the peer's window and our cache, with the peer not reading.
    const Bytes data = pattern(3 << 20);
    std::thread writer([&] { target->writeFully(data); });
    ASSERT_TRUE(eventually([&] { return made_->getChannelCache()->isReadSuspended(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int before = made_->reads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(made_->reads.load() - before, 2) << "read events keep coming while the cache is full";
    EXPECT_FALSE(made_->wantsRead());

    EXPECT_EQ(readChannel(*peer, data.size()), data);
    writer.join();
}

// The opening end, with the socket left unserved so the test drives its write events itself.
class UnservedLocalChannel : public LocalForwardingChannel {
public:
    using LocalForwardingChannel::LocalForwardingChannel;
    void onChannelOpenConfirmation() override {}
};

// An opened channel over one end of a loopback pair, its peer channel on side a, and the far end.
struct UnservedTunnel {
    std::shared_ptr<std::vector<std::shared_ptr<HarnessChannel>>> peers =
        std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
    std::shared_ptr<SocketChannel> ours;
    std::shared_ptr<SocketChannel> far;
    std::shared_ptr<UnservedLocalChannel> channel;
    harness::ConnectionHarness& h;

    explicit UnservedTunnel(harness::ConnectionHarness& harness) : h(harness) {
        h.a.protocol->setFactory(harness::HarnessProtocol::acceptAll(peers));
        std::tie(ours, far) = SocketChannel::openLoopbackPair();
        ours->configureBlocking(false);
        channel = std::make_shared<UnservedLocalChannel>("direct-tcpip", h.b.connection, "db.test", 5432, ours);
    }
    bool open() {
        h.b.connection->openChannel(channel);
        return channel->getOpenFuture()->waitFor(10000).isSuccess() && peers->size() == 1;
    }
};

TEST_F(ForwardingChannelTest, OpeningEndSendsTargetAndOriginatorAndEndsTheTunnelOnWriteFailure) {
    UnservedTunnel t(*h_);
    ASSERT_TRUE(t.open());
    auto& peers = t.peers;
    auto& ours = t.ours;
    auto& far = t.far;
    auto& channel = t.channel;
    const auto remote = ours->getRemoteAddress();
    EXPECT_EQ(peers->front()->receivedOpenData(),
              directTcpip("db.test", 5432, "127.0.0.1", static_cast<std::uint32_t>(remote.port)));

    // The far end goes away with unread input, which resets the connection.
    Bytes x{'x'};
    ours->writeFully(x);
    ASSERT_TRUE(far->awaitReadable(5000));
    far->close();
    ours->awaitReadable(1000);

    peers->front()->getOutputStream()->write(pattern(1000));
    ASSERT_TRUE(eventually([&] { return channel->getSocketCache()->hasRemaining(); }));
    // Data is written to the socket as it is delivered, so that write may meet the failure
    // first; otherwise the write event does, and asks for its key to go.
    if (!channel->isSocketClosed()) {
        bool cancel = false;
        for (int i = 0; i < 5 && !channel->isSocketClosed(); ++i)
            cancel = channel->processWriteEvent();
        EXPECT_TRUE(cancel);
    }
    EXPECT_TRUE(eventually([&] { return channel->isSocketClosed(); }));
    // The peer is told: EOF, then CLOSE, and the channel completes once it answers.
    ASSERT_TRUE(h_->b.transport->waitForSent(96));
    ASSERT_TRUE(h_->b.transport->waitForSent(97));
    EXPECT_TRUE(eventually([&] { return channel->isCompletedClose(); }));
}

// Data for the socket goes out as it is delivered, without waiting for a write event of the
// socket's key: this channel's socket is registered with no selector, so only that write can
// move it.
TEST_F(ForwardingChannelTest, DeliveredDataIsWrittenToTheSocketAtOnce) {
    UnservedTunnel t(*h_);
    ASSERT_TRUE(t.open());
    auto& peers = t.peers;
    auto& far = t.far;
    auto& channel = t.channel;
    const auto sent = pattern(3000);
    peers->front()->getOutputStream()->write(sent);
    Bytes got;
    while (got.size() < sent.size() && far->awaitReadable(5000)) {
        Bytes chunk(4096);
        const auto n = far->read(chunk);
        if (n <= 0) break;
        got.insert(got.end(), chunk.begin(), chunk.begin() + n);
    }
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(channel->getSocketCache()->hasRemaining());
}

TEST_F(ForwardingChannelTest, RefusedOpenClosesTheAcceptedSocket) {
    h_->a.protocol->setFactory([](std::string_view type, std::shared_ptr<Connection>) {
        auto c = std::make_shared<HarnessChannel>(std::string(type));
        c->openAnswer = HarnessChannel::OpenAnswer::REFUSE;
        return c;
    });
    auto [ours, far] = SocketChannel::openLoopbackPair();
    auto channel = std::make_shared<LocalForwardingChannel>("direct-tcpip", h_->b.connection, "db.test", 5432, ours);
    h_->b.connection->openChannel(channel);
    EXPECT_FALSE(channel->getOpenFuture()->waitFor(10000).isSuccess());
    EXPECT_TRUE(eventually([&] { return !ours->isOpen(); }));
    EXPECT_FALSE(h_->b.transport->wasKilled());
}

// ---- The cache's socket transfers

class CountingOwner : public CachingDataWindow::Owner {
public:
    void consumeWindowSpace(std::int32_t count) override { consumed += count; }
    common::util::UnsignedInteger32 getLocalWindowSpace() const override {
        return common::util::UnsignedInteger32(1 << 20);
    }
    std::int64_t consumed = 0;
};

TEST(ForwardingDataWindowTest, MovesBytesBetweenSocketAndCache) {
    auto [a, b] = SocketChannel::openLoopbackPair();
    a->configureBlocking(false);
    b->configureBlocking(false);
    CountingOwner owner;
    ForwardingDataWindow toSocket(4096, &owner);
    ForwardingDataWindow fromSocket(8, nullptr);

    const Bytes data = pattern(3000);
    toSocket.put(data);
    EXPECT_EQ(toSocket.write(*a), 3000);
    EXPECT_EQ(owner.consumed, 3000) << "written bytes are charged to the bound channel";
    EXPECT_FALSE(toSocket.hasRemaining());

    ASSERT_TRUE(b->awaitReadable(5000));
    EXPECT_EQ(fromSocket.read(*b), 8);
    EXPECT_EQ(fromSocket.read(*b), 0) << "no room";
    EXPECT_TRUE(fromSocket.suspendIfFull());
    Bytes first(5);
    EXPECT_EQ(fromSocket.get(first, 0, 5), 5);
    EXPECT_EQ(first, Bytes(data.begin(), data.begin() + 5));
    EXPECT_TRUE(fromSocket.resumeIfRoom());
    EXPECT_EQ(fromSocket.read(*b), 5) << "compacted: the free space is at the end again";

    a->close();
    Bytes rest(64);
    while (fromSocket.get(rest, 0, fromSocket.remaining()) > 0 && fromSocket.hasRemaining()) {
    }
    int last = 0;
    for (int i = 0; i < 1000 && last != -1; ++i) {
        last = fromSocket.read(*b);
        if (last > 0) {
            fromSocket.get(rest, 0, fromSocket.remaining());
        } else if (last == 0) {
            b->awaitReadable(100);
        }
    }
    EXPECT_EQ(last, -1) << "end of stream";
}

}  // namespace
}  // namespace brenlow::ssh::test
