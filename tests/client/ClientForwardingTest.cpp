// The client's forwarding pieces over the in-memory harness, where the test plays the server:
// the bytes of the forward and cancel requests, the port a server chooses, refusals and silence,
// the policy check, the channels a server may open, and the local-forward acceptors.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ClientHarness.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/SocketListeningForwardingChannelFactoryImpl.h"
#include "client/LocalClientForwardingFactory.h"
#include "client/UnixDomainSocketClientForwardingFactory.h"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.h"
#include "common/events/EventCodes.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/permissions/UnauthorizedException.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

namespace client::test::harness {
namespace {

using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRequestBuilder;
using common::forwarding::ForwardingType;
using common::ssh::SshException;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using Protocol = ForwardingRequest::Protocol;

ForwardingRequest tcpRemote(int bindPort, int destinationPort = 80) {
    return ForwardingRequestBuilder()
        .withBind("127.0.0.1", bindPort)
        .withDestination("127.0.0.1", destinationPort)
        .build();
}

ForwardingRequest socketRemote() {
    return ForwardingRequestBuilder().withBindPath("/tmp/remote.sock").withDestinationPath("/tmp/local.sock").build();
}

Bytes addressAndPort(const std::string& address, std::uint32_t port) {
    ByteArrayWriter w;
    w.writeString(address);
    w.writeInt(port);
    return w.toByteArray();
}

Bytes pathData(const std::string& path, bool reserved) {
    ByteArrayWriter w;
    w.writeString(path);
    if (reserved) w.writeString("");
    return w.toByteArray();
}

// A client harness whose context may forward anything; the server answers forward requests with
// `forwardResult` and `forwardResponse`.
class ForwardingHarness : public ClientHarness {
public:
    ForwardingHarness() {
        auto policy = std::make_shared<common::forwarding::ForwardingPolicy>();
        policy->allowForwarding();
        policy->allowUnixDomainSocketForwarding();
        client.context.setPolicy(policy);
    }
    std::vector<brenlow::ssh::test::harness::HarnessProtocol::ForwardCall> calls() const {
        return server.protocol->forwardCalls();
    }
    std::size_t remoteBinds() const { return brenlow::ssh::ForwardingManager::getRemoteBinds(*client.protocol).size(); }
};

// The close's failure: an IOException whose cause is the cancel's SshException.
void expectCloseFails(ForwardingHandle& handle, const std::string& causeText) {
    try {
        handle.close();
        ADD_FAILURE() << "close did not fail";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Failed to close remote forward.");
        ASSERT_TRUE(e.getCause());
        try {
            std::rethrow_exception(e.getCause());
        } catch (const SshException& cause) {
            EXPECT_EQ(cause.getMessage(), causeText);
            EXPECT_EQ(cause.getReason(), SshException::FORWARDING_FAILED);
        }
    }
}

struct PortCase {
    const char* name;
    int requested;
    Bytes reply;
    int bound;
};

class RemoteTcpForwardTest : public ::testing::TestWithParam<PortCase> {};

// The server's reply names the port it chose when 0 was asked for; the handle reports that port,
// and the cancel must name it too, or the server keeps listening.
TEST_P(RemoteTcpForwardTest, BoundPortComesFromTheReplyAndTheCancelCarriesIt) {
    const auto& c = GetParam();
    ForwardingHarness h;
    h.server.protocol->forwardResult = true;
    h.server.protocol->forwardResponse = c.reply;
    const auto request = tcpRemote(c.requested);

    auto handle = h.client.protocol->bindRemote(request);
    auto calls = h.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].cancel);
    EXPECT_EQ(calls[0].protocol, Protocol::TCP);
    EXPECT_EQ(calls[0].requestData, addressAndPort("127.0.0.1", c.requested));

    EXPECT_EQ(handle->boundPort(), c.bound);
    EXPECT_EQ(handle->boundPath(), std::nullopt);
    EXPECT_EQ(handle->type(), ForwardingType::REMOTE);
    EXPECT_EQ(handle->toString(), "{REMOTE} : " + request.toString() + " = " + std::to_string(c.bound));
    EXPECT_EQ(h.remoteBinds(), 1u);

    handle->close();
    calls = h.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].cancel);
    EXPECT_EQ(calls[1].requestData, addressAndPort("127.0.0.1", c.bound));
    EXPECT_EQ(h.remoteBinds(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, RemoteTcpForwardTest,
                         ::testing::Values(PortCase{"chosen_by_server", 0, {0x00, 0x00, 0xC3, 0x50}, 50000},
                                           PortCase{"no_reply_data", 8080, {}, 8080}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientForwardingTest, RemoteSocketForwardSendsPathAndReservedAndCancelsWithThePathAlone) {
    ForwardingHarness h;
    h.server.protocol->forwardResult = true;
    const auto request = socketRemote();

    // The handler's own handle: the manager's wrapper around it has the common text form.
    auto handle = std::make_shared<UnixDomainSocketRemoteForwardRequestHandler>()->startRemoteForward(
        request, *h.client.protocol);
    auto calls = h.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].protocol, Protocol::DOMAIN_SOCKETS);
    // The path, then four zero bytes: the empty reserved string.
    EXPECT_EQ(calls[0].requestData, pathData("/tmp/remote.sock", true));
    EXPECT_EQ(handle->boundPath(), "/tmp/remote.sock");
    EXPECT_EQ(handle->boundPort(), std::nullopt);
    EXPECT_EQ(handle->type(), ForwardingType::REMOTE);
    EXPECT_EQ(handle->toString(), "{REMOTE} : " + request.toString());

    // The cancel waits for the server's answer; a refusal reaches the caller of close.
    h.server.protocol->forwardResult = false;
    expectCloseFails(*handle, "Cancel remote domain socket forwarding on interface /tmp/remote.sock failed");
    calls = h.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].cancel);
    EXPECT_EQ(calls[1].requestData, pathData("/tmp/remote.sock", false));
}

TEST(ClientForwardingTest, RefusedTcpCancelFailsTheClose) {
    ForwardingHarness h;
    h.server.protocol->forwardResult = true;
    auto handle = h.client.protocol->bindRemote(tcpRemote(8080));
    h.server.protocol->forwardResult = false;
    expectCloseFails(*handle, "Cancel remote forwarding on interface 127.0.0.1:8080 failed");
}

TEST(ClientForwardingTest, RefusedForwardsFailWithReasonFourteen) {
    struct Case {
        ForwardingRequest request;
        std::string message;
    };
    const std::vector<Case> cases = {
        {tcpRemote(8080), "Remote forwarding on interface 127.0.0.1:8080 failed"},
        {socketRemote(), "Remote domain socket forwarding on interface /tmp/remote.sock failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ForwardingHarness h;
        try {
            h.client.protocol->bindRemote(c.request);
            ADD_FAILURE() << "bindRemote did not fail";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getMessage(), c.message);
            EXPECT_EQ(e.getReason(), SshException::FORWARDING_FAILED);
        }
        EXPECT_EQ(h.calls().size(), 1u);
        EXPECT_EQ(h.remoteBinds(), 0u);
    }
}

// A server that never answers is a refusal once the 60000 ms have passed on the service's clock.
TEST(ClientForwardingTest, SilentServerFailsTheForwardAfterTheWait) {
    ForwardingHarness h;
    platform::ManualClock clock;
    h.client.protocol->setClock(clock);
    h.client.transport->setLinked(false);
    std::thread advance([&] {
        if (h.client.transport->waitForSent(80)) clock.advance(59999);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clock.advance(2);
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        h.client.protocol->bindRemote(tcpRemote(8080));
        ADD_FAILURE() << "bindRemote did not fail";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getMessage(), "Remote forwarding on interface 127.0.0.1:8080 failed");
        EXPECT_EQ(e.getReason(), SshException::FORWARDING_FAILED);
    }
    advance.join();
    // Not given up before the whole wait: the last 2 ms came after the pause.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

// The forward ends with the connection at the server; a cancel on a dead connection would only
// wait out its time-out, once per forward, on the disconnect path.
TEST(ClientForwardingTest, CloseOnAnEndedConnectionSendsNothing) {
    ForwardingHarness h;
    h.server.protocol->forwardResult = true;
    auto tcp = h.client.protocol->bindRemote(tcpRemote(8080));
    auto socket = h.client.protocol->bindRemote(socketRemote());
    ASSERT_EQ(h.clientSent(80).size(), 2u);

    h.client.transport->setDisconnectStarted(true);
    const auto start = std::chrono::steady_clock::now();
    tcp->close();
    socket->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(h.clientSent(80).size(), 2u);
}

// Without a policy that grants forwarding nothing is bound and nothing reaches the server.
TEST(ClientForwardingTest, PolicyRefusalThrowsUnauthorizedBeforeAnythingIsSent) {
    ClientHarness h;
    RecordedLog log;
    const auto local = ForwardingRequestBuilder().withBind("127.0.0.1", 0).withDestination("127.0.0.1", 22).build();
    const auto remote = tcpRemote(8080);
    struct Case {
        const char* name;
        std::function<void()> bind;
        const ForwardingRequest& request;
    };
    const std::vector<Case> cases = {
        {"local", [&] { h.client.protocol->bindLocal(local); }, local},
        {"remote", [&] { h.client.protocol->bindRemote(remote); }, remote},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.bind();
            ADD_FAILURE() << "bind did not fail";
        } catch (const common::permissions::UnauthorizedException& e) {
            EXPECT_STREQ(e.what(), "");
        }
        EXPECT_TRUE(
            log.contains(common::logger::Level::INFO, "User not permitted to forward on " + c.request.toString()));
    }
    EXPECT_TRUE(h.clientSent(80).empty());
    EXPECT_EQ(h.client.context.getForwardingManager().listeningCount(), 0u);
}

// A forwarded-tcpip open names the address and the port the server listens on: a forward asked
// on port 0 is found under the port the server chose, not under 0.
TEST(ClientForwardingTest, ForwardedTcpipOpenMatchesTheChosenPort) {
    ForwardingHarness h;
    auto target =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    h.server.protocol->forwardResult = true;
    h.server.protocol->forwardResponse = {0x00, 0x00, 0xC3, 0x50};
    auto handle = h.client.protocol->bindRemote(tcpRemote(0, target->getLocalPort()));
    ASSERT_EQ(handle->boundPort(), 50000);

    h.client.transport->setLinked(false);
    auto openData = [](std::uint32_t port) {
        ByteArrayWriter w;
        w.writeString("127.0.0.1");
        w.writeInt(port);
        w.writeString("127.0.0.1");
        w.writeInt(40000);
        return w.toByteArray();
    };
    h.client.protocol->processMessage(msg::channelOpen("forwarded-tcpip", 7, 65536, 32768, openData(0)));
    ASSERT_TRUE(h.client.transport->waitForSent(92));
    const auto refusals = h.clientSent(92);
    ByteArrayReader refusal(refusals[0]);
    refusal.read();
    EXPECT_EQ(refusal.readInt(), 7u);
    EXPECT_EQ(refusal.readInt(), 1u);
    EXPECT_EQ(refusal.readString(), "Remote forwarding not available");

    h.client.protocol->processMessage(msg::channelOpen("forwarded-tcpip", 8, 65536, 32768, openData(50000)));
    ASSERT_TRUE(h.client.transport->waitForSent(91));
    const auto confirmations = h.clientSent(91);
    ByteArrayReader confirmation(confirmations[0]);
    confirmation.read();
    EXPECT_EQ(confirmation.readInt(), 8u);
    auto accepted = target->accept();
    EXPECT_NE(accepted, nullptr);
    EXPECT_TRUE(h.client.transport->disconnectCalls().empty());
    target->close();
}

TEST(ClientForwardingTest, LocalFactoriesMakeAcceptorsForTheirProtocol) {
    const auto tcp = ForwardingRequestBuilder().withBind("127.0.0.1", 0).withDestination("127.0.0.1", 22).build();
    const auto socket =
        ForwardingRequestBuilder().withBindPath("/tmp/l.sock").withDestinationPath("/tmp/r.sock").build();
    struct Case {
        std::shared_ptr<brenlow::ssh::ForwardingFactory> factory;
        const ForwardingRequest& handled;
        const ForwardingRequest& other;
        std::string channelType;
    };
    const std::vector<Case> cases = {
        {std::make_shared<LocalClientForwardingFactory>(), tcp, socket, "direct-tcpip"},
        {std::make_shared<UnixDomainSocketClientForwardingFactory>(), socket, tcp, "direct-streamlocal@openssh.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channelType);
        EXPECT_TRUE(c.factory->isHandled(c.handled));
        EXPECT_FALSE(c.factory->isHandled(c.other));
        auto acceptor = c.factory->createChannelFactory(c.handled);
        auto again = c.factory->createChannelFactory(c.handled);
        EXPECT_NE(acceptor, again) << "a new acceptor per request";
        EXPECT_EQ(acceptor->getChannelType(), c.channelType);
        // Six hex digits, unlike the library's other event codes.
        EXPECT_EQ(acceptor->getStartedEventCode(), 0xFF0016);
        EXPECT_EQ(acceptor->getStoppedEventCode(), 0xFF0018);
        EXPECT_EQ(acceptor->getStartedEventCode(), common::events::EventCodes::EVENT_FORWARDING_LOCAL_STARTED);
        ASSERT_TRUE(acceptor->getRequest().has_value());
        EXPECT_EQ(acceptor->getRequest()->toString(), c.handled.toString());
        EXPECT_NE(acceptor->getTunnels(), again->getTunnels());
    }
}

}  // namespace
}  // namespace client::test::harness
