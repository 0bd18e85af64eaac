// Unix-domain-socket forwarding over the in-memory connection harness, with real unix sockets
// in a test directory served by a started engine. Side b receives "direct-streamlocal" and
// "forwarded-streamlocal" opens from side a, or opens them itself for a socket it accepted;
// the acceptor tests bind a listener for side a's connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ConnectionHarness.h"
#include "ForwardingTestSupport.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/UnixDomainSocketForwardingChannelFactory.h"
#include "brenlow/ssh/UnixDomainSocketLocalForwardingChannel.h"
#include "brenlow/ssh/UnixDomainSocketRemoteForwardingChannel.h"
#include "brenlow/ssh/UnixDomainSockets.h"
#include "common/events/EventCodes.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Properties.h"
#include "platform/Socket.h"
#include "support/TempDir.h"

namespace brenlow::ssh::test {
namespace {

namespace fs = std::filesystem;

using forwarding::FakeRemoteHandle;
using forwarding::parseOpenFailure;
using forwarding::readChannel;
using forwarding::readSocket;
using forwarding::text;

using common::events::EventCodes;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRequestBuilder;
using common::forwarding::ForwardingType;
using harness::Bytes;
using harness::ConnectionHarness;
using harness::eventually;
using harness::HarnessChannel;
using platform::ServerSocketChannel;
using platform::SocketChannel;

constexpr std::uint8_t MSG_OPEN = 90;
constexpr std::uint8_t MSG_OPEN_CONFIRMATION = 91;
constexpr std::uint8_t MSG_OPEN_FAILURE = 92;
constexpr const char* DIRECT = UnixDomainSocketLocalForwardingChannel::CHANNEL_TYPE;
constexpr const char* FORWARDED = UnixDomainSocketRemoteForwardingChannel::CHANNEL_TYPE;

Bytes directStreamlocal(const std::string& path) {
    common::util::ByteArrayWriter w(64);
    w.writeString(path);
    w.writeString(std::string());
    w.writeInt(0);
    return w.toByteArray();
}

Bytes forwardedStreamlocal(const std::string& path) {
    common::util::ByteArrayWriter w(64);
    w.writeString(path);
    w.writeString(std::string());
    return w.toByteArray();
}

std::shared_ptr<ForwardingHandle> socketForward(const std::string& bindPath, const std::string& destinationPath) {
    return std::make_shared<FakeRemoteHandle>(
        ForwardingRequestBuilder().withBindPath(bindPath).withDestinationPath(destinationPath).build());
}

std::shared_ptr<ForwardingHandle> tcpForward(int port) {
    return std::make_shared<FakeRemoteHandle>(
        ForwardingRequestBuilder().withBind("127.0.0.1", port).withDestination("127.0.0.1", 1).build());
}

// The client's local unix-socket acceptor, as the test's stand-in.
class TestUnixAcceptor : public UnixDomainSocketForwardingChannelFactory {
public:
    TestUnixAcceptor() : UnixDomainSocketForwardingChannelFactory(ForwardingType::LOCAL) {}
    std::string getChannelType() override { return DIRECT; }
    std::int32_t getStartedEventCode() override { return EventCodes::EVENT_FORWARDING_LOCAL_STARTED; }
    std::int32_t getStoppedEventCode() override { return EventCodes::EVENT_FORWARDING_LOCAL_STOPPED; }

protected:
    std::shared_ptr<ChannelNG> createChannel(const std::string& channelType,
                                             const std::shared_ptr<Connection>& connection,
                                             const ForwardingRequest& request,
                                             const std::shared_ptr<SocketChannel>& socket, SshContext&) override {
        return std::make_shared<UnixDomainSocketLocalForwardingChannel>(channelType, connection,
                                                                        request.destinationPath(), socket);
    }
};

// Sets the umask for the life of a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask) : previous_(platform::setFileCreationMask(mask)) {}
    ~ScopedUmask() { platform::setFileCreationMask(previous_); }

private:
    unsigned previous_;
};

class UnixDomainSocketForwardingTest : public forwarding::EngineHarnessTest {
public:
    void attach(const std::shared_ptr<ForwardingHandle>& handle) {
        ForwardingManager::attachToConnection(*h_->b.connection, handle);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

protected:
    void SetUp() override {
        EngineHarnessTest::SetUp();
        h_->a.context.getForwardingPolicy()->allowUnixDomainSocketForwarding();
        h_->b.context.getForwardingPolicy()->allowUnixDomainSocketForwarding();
        h_->b.protocol->setFactory([this](std::string_view type, std::shared_ptr<Connection> connection) {
            std::shared_ptr<SocketForwardingChannel> channel;
            if (type == FORWARDED)
                channel = std::make_shared<UnixDomainSocketRemoteForwardingChannel>(std::string(type), connection);
            else
                channel = std::make_shared<UnixDomainSocketLocalForwardingChannel>(std::string(type), connection);
            std::lock_guard lock(madeMutex_);
            made_.push_back(channel);
            return channel;
        });
    }
    std::shared_ptr<ServerSocketChannel> listenAt(const std::string& name) {
        return ServerSocketChannel::openUnix(dir_ / name);
    }
    std::shared_ptr<SocketChannel> accept(ServerSocketChannel& listener) {
        auto accepted = listener.accept();
        accepted->setReadTimeout(10000);
        return accepted;
    }
    // A connected pair of unix sockets: b's end (as an acceptor hands it over) and the far end.
    std::pair<std::shared_ptr<SocketChannel>, std::shared_ptr<SocketChannel>> unixPair() {
        const auto at = dir_ / ("pair-" + std::to_string(++pairs_) + ".sock");
        auto listener = ServerSocketChannel::openUnix(at);
        auto far = SocketChannel::openUnix(at);
        return {listener->accept(), far};
    }
    // Side a opens a channel of that type to side b.
    std::shared_ptr<HarnessChannel> openFromPeer(const std::string& type, const Bytes& request, bool expectSuccess) {
        auto channel = std::make_shared<HarnessChannel>(type);
        channel->openData = request;
        h_->a.connection->openChannel(channel);
        auto& future = channel->getOpenFuture()->waitFor(10000);
        EXPECT_TRUE(future.isDone());
        EXPECT_EQ(future.isSuccess(), expectSuccess);
        return channel;
    }
    // Bytes both ways between a's channel and the socket at the far end of the tunnel.
    void expectTunnel(HarnessChannel& peer, SocketChannel& far) {
        peer.getOutputStream()->write(text("to the socket"));
        EXPECT_EQ(readSocket(far, 13), text("to the socket"));
        far.writeFully(text("to the peer"));
        EXPECT_EQ(readChannel(peer, 11), text("to the peer"));
    }

    // The count of channels B made so far; B's factory runs on its connection's queue.
    std::size_t madeCount() {
        std::lock_guard lock(madeMutex_);
        return made_.size();
    }

    test_support::TempDir dir_{"unix-fwd"};
    std::mutex madeMutex_;
    std::vector<std::shared_ptr<SocketForwardingChannel>> made_;
    int pairs_ = 0;
};

TEST_F(UnixDomainSocketForwardingTest, DirectOpenConnectsToThePathItNames) {
    auto target = listenAt("target.sock");
    auto peer = openFromPeer(DIRECT, directStreamlocal(path("target.sock")), true);
    auto far = accept(*target);

    ASSERT_EQ(made_.size(), 1u);
    auto& channel = dynamic_cast<UnixDomainSocketLocalForwardingChannel&>(*made_.front());
    EXPECT_EQ(channel.getSocketPath(), path("target.sock"));
    EXPECT_TRUE(channel.isConnected());
    EXPECT_FALSE(channel.getResolvedTarget()) << "a path is no TCP address";
    ASSERT_TRUE(h_->b.transport->waitForSent(MSG_OPEN_CONFIRMATION));
    EXPECT_EQ(h_->b.transport->sent(MSG_OPEN_CONFIRMATION).front().size(), 17u) << "no extra data";
    expectTunnel(*peer, *far);
}

TEST_F(UnixDomainSocketForwardingTest, ForwardedOpenReachesTheUnixForwardPastATcpForward) {
    auto target = listenAt("target.sock");
    attach(tcpForward(40000));
    attach(socketForward("/remote/other.sock", path("elsewhere.sock")));
    attach(socketForward("/remote/app.sock", path("target.sock")));

    auto peer = openFromPeer(FORWARDED, forwardedStreamlocal("/remote/app.sock"), true);
    auto far = accept(*target);

    ASSERT_EQ(made_.size(), 1u);
    auto& channel = dynamic_cast<UnixDomainSocketRemoteForwardingChannel&>(*made_.front());
    EXPECT_EQ(channel.getSocketPath(), path("target.sock")) << "the forward's destination, not the named path";
    EXPECT_TRUE(channel.isConnected());
    ASSERT_TRUE(h_->b.transport->waitForSent(MSG_OPEN_CONFIRMATION));
    EXPECT_EQ(h_->b.transport->sent(MSG_OPEN_CONFIRMATION).front().size(), 17u) << "no extra data";
    expectTunnel(*peer, *far);
}

struct RefusalCase {
    const char* name;
    const char* channelType;
    // Prepares b (forwards, policy) and answers the request side a sends.
    std::function<Bytes(UnixDomainSocketForwardingTest&)> setUp;
    std::uint32_t reason;
    // "%DIR%" stands for the test directory; empty: any text.
    std::string description;
};

class UnixDomainSocketRefusalTest : public UnixDomainSocketForwardingTest,
                                    public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UnixDomainSocketRefusalTest, AnswersWithOpenFailureAndKeepsTheConnection) {
    const auto& c = GetParam();
    auto target = listenAt("target.sock");
    openFromPeer(c.channelType, c.setUp(*this), false);
    ASSERT_TRUE(h_->b.transport->waitForSent(MSG_OPEN_FAILURE));
    const auto failure = parseOpenFailure(h_->b.transport->sent(MSG_OPEN_FAILURE).front());
    EXPECT_EQ(failure.reason, c.reason);
    if (!c.description.empty()) {
        std::string expected = c.description;
        if (const auto at = expected.find("%DIR%"); at != std::string::npos)
            expected.replace(at, 5, dir_.path().string());
        EXPECT_EQ(failure.description, expected);
    }
    ASSERT_EQ(made_.size(), 1u);
    EXPECT_EQ(made_.front()->getSocket(), nullptr) << "no socket is left behind";
    EXPECT_FALSE(h_->b.transport->wasKilled());

    // The refusal is the channel's own: the next open on the connection goes through.
    h_->b.context.getForwardingPolicy()->grantForwarding(path("target.sock"));
    attach(socketForward("/remote/next.sock", path("target.sock")));
    auto next = openFromPeer(FORWARDED, forwardedStreamlocal("/remote/next.sock"), true);
    EXPECT_TRUE(next->isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Opens, UnixDomainSocketRefusalTest,
    ::testing::Values(
        RefusalCase{"DirectPathThePolicyRefuses", DIRECT,
                    [](UnixDomainSocketForwardingTest& t) {
                        t.h_->b.context.getForwardingPolicy()->grantForwarding(t.path("other.sock"));
                        return directStreamlocal(t.path("target.sock"));
                    },
                    1, "User does not have permission"},
        RefusalCase{"DirectPathNobodyListensAt", DIRECT,
                    [](UnixDomainSocketForwardingTest& t) { return directStreamlocal(t.path("missing.sock")); }, 2,
                    "connect %DIR%/missing.sock: No such file or directory"},
        RefusalCase{"DirectRequestWithoutItsReservedInteger", DIRECT,
                    [](UnixDomainSocketForwardingTest& t) {
                        auto b = directStreamlocal(t.path("target.sock"));
                        b.resize(b.size() - 4);
                        return b;
                    },
                    2, ""},
        RefusalCase{"ForwardedWithNoForwardAtAll", FORWARDED,
                    [](UnixDomainSocketForwardingTest&) { return forwardedStreamlocal("/remote/app.sock"); }, 1,
                    "Remote forwarding not available"},
        RefusalCase{"ForwardedPathDiffersOnlyInCase", FORWARDED,
                    [](UnixDomainSocketForwardingTest& t) {
                        t.attach(socketForward("/remote/App.sock", t.path("target.sock")));
                        return forwardedStreamlocal("/remote/app.sock");
                    },
                    1, "Remote forwarding not available"},
        RefusalCase{"ForwardedWithOnlyATcpForward", FORWARDED,
                    [](UnixDomainSocketForwardingTest& t) {
                        t.attach(tcpForward(40000));
                        return forwardedStreamlocal("127.0.0.1:40000");
                    },
                    1, "Remote forwarding not available"},
        RefusalCase{"ForwardedDestinationThePolicyRefuses", FORWARDED,
                    [](UnixDomainSocketForwardingTest& t) {
                        t.h_->b.context.getForwardingPolicy()->grantForwarding("/remote/app.sock");
                        t.attach(socketForward("/remote/app.sock", t.path("target.sock")));
                        return forwardedStreamlocal("/remote/app.sock");
                    },
                    1, "User does not have permission"},
        RefusalCase{"ForwardedDestinationNobodyListensAt", FORWARDED,
                    [](UnixDomainSocketForwardingTest& t) {
                        t.attach(socketForward("/remote/app.sock", t.path("missing.sock")));
                        return forwardedStreamlocal("/remote/app.sock");
                    },
                    2, "connect %DIR%/missing.sock: No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The opening ends: b opens the channel for a unix socket it accepted.

class OpeningEndTest : public UnixDomainSocketForwardingTest {
protected:
    void SetUp() override {
        UnixDomainSocketForwardingTest::SetUp();
        h_->a.protocol->setFactory(harness::HarnessProtocol::acceptAll(peers_));
    }
    std::shared_ptr<std::vector<std::shared_ptr<HarnessChannel>>> peers_ =
        std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
};

TEST_F(OpeningEndTest, OpensCarryExactlyThePathAndTheReservedFields) {
    auto [directOurs, directFar] = unixPair();
    directOurs->configureBlocking(false);
    auto direct = std::make_shared<UnixDomainSocketLocalForwardingChannel>(DIRECT, h_->b.connection, "/dest/app.sock",
                                                                           directOurs);
    h_->b.connection->openChannel(direct);
    ASSERT_TRUE(direct->getOpenFuture()->waitFor(10000).isSuccess());

    auto [forwardedOurs, forwardedFar] = unixPair();
    forwardedOurs->configureBlocking(false);
    auto forwarded = std::make_shared<UnixDomainSocketRemoteForwardingChannel>(FORWARDED, h_->b.connection,
                                                                               "/bound/app.sock", forwardedOurs);
    h_->b.connection->openChannel(forwarded);
    ASSERT_TRUE(forwarded->getOpenFuture()->waitFor(10000).isSuccess());

    ASSERT_EQ(peers_->size(), 2u);
    EXPECT_EQ((*peers_)[0]->getChannelType(), DIRECT);
    EXPECT_EQ((*peers_)[0]->receivedOpenData(), directStreamlocal("/dest/app.sock"));
    EXPECT_EQ((*peers_)[1]->getChannelType(), FORWARDED);
    EXPECT_EQ((*peers_)[1]->receivedOpenData(), forwardedStreamlocal("/bound/app.sock"));

    directFar->setReadTimeout(10000);
    forwardedFar->setReadTimeout(10000);
    expectTunnel(*(*peers_)[0], *directFar);
    expectTunnel(*(*peers_)[1], *forwardedFar);
}

// Keeps the failure of building the open, which the connection service does not pass on.
class RecordingRemoteChannel : public UnixDomainSocketRemoteForwardingChannel {
public:
    using UnixDomainSocketRemoteForwardingChannel::UnixDomainSocketRemoteForwardingChannel;
    std::optional<Bytes> createChannel() override {
        try {
            return UnixDomainSocketRemoteForwardingChannel::createChannel();
        } catch (const platform::IOException& e) {
            failure = e.what();
            throw;
        }
    }
    std::string failure;
};

TEST_F(OpeningEndTest, ForwardedOpenThePolicyRefusesIsNeverSentAndClosesTheSocket) {
    h_->b.context.getForwardingPolicy()->grantForwarding("/somewhere/else.sock");
    auto [ours, far] = unixPair();
    auto channel = std::make_shared<RecordingRemoteChannel>(FORWARDED, h_->b.connection, "/bound/app.sock", ours);
    h_->b.connection->openChannel(channel);
    EXPECT_FALSE(channel->getOpenFuture()->waitFor(10000).isSuccess());
    EXPECT_EQ(channel->failure, "Cannot create channel because access has been denied by forwarding policy");
    EXPECT_FALSE(ours->isOpen());
    EXPECT_TRUE(h_->b.transport->drain());
    EXPECT_TRUE(h_->b.transport->sent(MSG_OPEN).empty());
    EXPECT_TRUE(peers_->empty());
}

// ---- The acceptor: listening on a named or a temporary path for side a's connection.

class UnixAcceptorTest : public UnixDomainSocketForwardingTest {
protected:
    void TearDown() override {
        for (const auto& handle : bound_) {
            try {
                handle->close();
            } catch (const std::exception&) {
                // Already closed by the test.
            }
        }
        bound_.clear();
        UnixDomainSocketForwardingTest::TearDown();
    }

    std::shared_ptr<UnixDomainSocketForwardingChannelFactory::UnixDomainSocketListeningHandle> bind(
        const ForwardingRequest& request) {
        auto acceptor = std::make_shared<TestUnixAcceptor>();
        auto handle = acceptor->bindInterface(request, h_->a.protocol, DIRECT);
        bound_.push_back(handle);
        return std::dynamic_pointer_cast<UnixDomainSocketForwardingChannelFactory::UnixDomainSocketListeningHandle>(
            handle);
    }
    ForwardingRequest temporaryRequest() const {
        return ForwardingRequestBuilder()
            .withProtocol(ForwardingRequest::Protocol::DOMAIN_SOCKETS)
            .withDestinationPath(path("target.sock"))
            .build();
    }

    std::vector<std::shared_ptr<ForwardingHandle>> bound_;
};

TEST_F(UnixAcceptorTest, TemporaryPathsArePrivateSideBySideAndGoWithTheirHandle) {
    ScopedUmask permissive(0);
    auto target = listenAt("target.sock");
    auto first = bind(temporaryRequest());
    auto second = bind(temporaryRequest());
    ASSERT_TRUE(first && second);

    for (const auto& handle : {first, second}) {
        ASSERT_TRUE(handle->boundPath());
        const fs::path bound = *handle->boundPath();
        const std::string name = bound.filename().string();
        EXPECT_TRUE(name.starts_with("qelt-forward") && name.ends_with(".sock")) << bound;
        EXPECT_TRUE(bound.parent_path().filename().string().starts_with("qelt-forward-")) << bound;
        EXPECT_EQ(bound.parent_path().parent_path(), fs::temp_directory_path());
        EXPECT_EQ(platform::permissionBits(bound.parent_path()), 0700u);
        EXPECT_EQ(platform::permissionBits(bound), 0600u);
        EXPECT_FALSE(handle->boundPort());
        EXPECT_TRUE(handle->isTemporary());
        EXPECT_EQ(handle->type(), ForwardingType::LOCAL);
    }
    EXPECT_NE(first->boundPath()->substr(0, first->boundPath()->rfind('/')),
              second->boundPath()->substr(0, second->boundPath()->rfind('/')))
        << "each temporary path has a directory of its own";

    // A connection to the temporary path is carried to the peer and on to the destination, on
    // unix sockets throughout (a TCP option on the accepted socket would fail the accept).
    auto client = SocketChannel::openUnix(*first->boundPath());
    client->setReadTimeout(10000);
    ASSERT_TRUE(eventually([&] { return madeCount() == 1; }));
    auto far = accept(*target);
    client->writeFully(text("over the tunnel"));
    EXPECT_EQ(readSocket(*far, 15), text("over the tunnel"));
    far->writeFully(text("and back"));
    EXPECT_EQ(readSocket(*client, 8), text("and back"));

    const fs::path firstPath = *first->boundPath();
    first->close();
    EXPECT_FALSE(fs::exists(firstPath));
    EXPECT_FALSE(fs::exists(firstPath.parent_path()));
    EXPECT_TRUE(fs::exists(*second->boundPath())) << "closing one leaves the other";
    EXPECT_NO_THROW(first->close()) << "a second close finds nothing to remove";
    const fs::path secondPath = *second->boundPath();
    second->close();
    EXPECT_FALSE(fs::exists(secondPath.parent_path()));
}

TEST_F(UnixAcceptorTest, NamedPathIsOwnerOnlyWhileBoundAndLeftInPlaceOnClose) {
    ScopedUmask permissive(0);
    const auto named = path("named.sock");
    auto handle = bind(ForwardingRequestBuilder().withBindPath(named).withDestinationPath(path("target.sock")).build());
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->boundPath(), named);
    EXPECT_FALSE(handle->isTemporary());
    EXPECT_EQ(platform::permissionBits(named), 0600u) << "a permissive umask must not open the socket to others";

    // The path is taken while its file exists.
    auto again = std::make_shared<TestUnixAcceptor>();
    EXPECT_THROW(again->bindInterface(
                     ForwardingRequestBuilder().withBindPath(named).withDestinationPath(path("target.sock")).build(),
                     h_->a.protocol, DIRECT),
                 platform::IOException);

    handle->close();
    EXPECT_TRUE(fs::exists(named)) << "a path the request named is not ours to remove";
    EXPECT_THROW(SocketChannel::openUnix(fs::path(named)), platform::ConnectException) << "nobody listens any more";
}

TEST_F(UnixAcceptorTest, ATemporaryAddressWhoseBindFailsIsRemovedAtOnce) {
    auto countOurs = [] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
            if (entry.path().filename().string().starts_with("qelt-forward-")) ++count;
        return count;
    };
    // The temporary directory is shared with tests running in parallel, which make and remove
    // such directories too: a left-over directory shows in every round, a neighbour's in few.
    bool removed = false;
    for (int round = 0; round < 5 && !removed; ++round) {
        const std::size_t before = countOurs();
        h_->a.context.setEngine(nullptr);  // nothing can serve the socket once it is bound
        auto acceptor = std::make_shared<TestUnixAcceptor>();
        EXPECT_THROW(acceptor->bindInterface(temporaryRequest(), h_->a.protocol, DIRECT), platform::IOException);
        h_->a.context.setEngine(&engine_);
        removed = countOurs() <= before;
    }
    EXPECT_TRUE(removed) << "the private directory of the failed bind is gone";
}

TEST(UnixDomainSocketsTest, RemovesOnlyTheTemporaryAddressesItMakes) {
    const auto made = UnixDomainSockets::createTemporayAddress();
    EXPECT_FALSE(fs::exists(made)) << "the bind makes the socket file";
    EXPECT_TRUE(fs::is_directory(made.parent_path()));
    UnixDomainSockets::removeTemporaryAddress(made);
    EXPECT_FALSE(fs::exists(made.parent_path()));

    // Its parent directory goes with a path, so a path of any other shape is refused untouched.
    test_support::TempDir dir("unix-fwd");
    const auto foreign = dir / "qelt-forward.sock";
    EXPECT_THROW(UnixDomainSockets::removeTemporaryAddress(foreign), platform::IllegalArgumentException);
    EXPECT_TRUE(fs::is_directory(dir.path()));
}

}  // namespace
}  // namespace brenlow::ssh::test
