// The transport's outgoing side: what restarts the idle clock, traffic held back by a re-key,
// sequence numbers told to messages, the packet limit, keep-alive sizes and the answer to a
// service message nobody takes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "RawPeer.h"
#include "brenlow/ssh/TransportMessages.h"

namespace brenlow::ssh::test {
namespace {

std::shared_ptr<RawMessage> serviceMessage(std::uint8_t tag) {
    return std::make_shared<RawMessage>(Bytes{200, tag});
}

class TransportOutgoingTest : public RawPeerTest {};

struct ActivityCase {
    const char* name;
    std::function<void(TestClientTransport&)> post;
    bool restartsIdleClock;
    friend void PrintTo(const ActivityCase& c, std::ostream* os) { *os << c.name; }
};

class TransportIdleClockTest : public RawPeerTest, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(TransportIdleClockTest, OnlyOrdinaryMessagesRestartTheIdleClock) {
    // No socket is needed: posting and the idle check work on the queues alone.
    auto client = newClient();
    clock.advance(20'000);
    GetParam().post(*client);
    clock.advance(11'000);
    // 31 s after construction the authentication time-out fires unless the post counted.
    EXPECT_EQ(client->idle(), !GetParam().restartsIdleClock);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, TransportIdleClockTest,
    ::testing::Values(
        ActivityCase{"ServiceMessage", [](TestClientTransport& t) { t.postMessage(serviceMessage(1)); }, true},
        // Only the transport's own keep-alive instance is exempt, not every IGNORE.
        ActivityCase{"AnotherIgnoreMessage",
                     [](TestClientTransport& t) { t.postMessage(std::make_shared<IgnoreMessage>(t)); }, true},
        ActivityCase{"Disconnect",
                     [](TestClientTransport& t) { t.disconnect(SshTransport::BY_APPLICATION, std::string("bye")); },
                     false},
        ActivityCase{"KeyExchangeMessage", [](TestClientTransport& t) { t.postMessage(serviceMessage(2), true); },
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportOutgoingTest, ReKeyHoldsServiceTrafficUntilItCompletesThenSendsItInOrder) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();

    client->sendKeyExchangeInit();
    auto first = serviceMessage(1);
    auto second = serviceMessage(2);
    client->postMessage(first);
    client->postMessage(second);
    EXPECT_TRUE(client->wantsToWrite());  // our KEXINIT

    peer->readKexInit();
    EXPECT_FALSE(client->wantsToWrite());  // the two wait behind the re-key
    EXPECT_FALSE(peer->readPacket(RawPeer::QUIET));
    EXPECT_EQ(first->sentSequence.load(), -1);

    peer->sendKexInit();
    peer->completeKeyExchange();
    EXPECT_EQ(peer->expectPacket(200), (Bytes{200, 1}));
    EXPECT_EQ(peer->lastIncomingSequence(), 0u);
    EXPECT_EQ(peer->expectPacket(200), (Bytes{200, 2}));
    // messageSent is told the number the packet went out with: after a strict re-key, 0 and 1.
    EXPECT_EQ(first->sentSequence.load(), 0);
    EXPECT_EQ(second->sentSequence.load(), 1);
}

TEST_F(TransportOutgoingTest, DisconnectIsNotHeldBackByARunningReKey) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();

    client->sendKeyExchangeInit();
    client->postMessage(serviceMessage(1));
    client->disconnect(SshTransport::BY_APPLICATION, std::string("going away"));
    peer->readKexInit();
    auto packet = peer->readPacket();
    ASSERT_TRUE(packet);
    auto fields = parseDisconnect(*packet);
    EXPECT_EQ(fields.reason, 11u);
    EXPECT_EQ(fields.description, "going away");
    EXPECT_TRUE(peer->closedWithoutMore());
}

TEST_F(TransportOutgoingTest, TheHundredthPacketSinceTheLastKexInitStartsAReKeyOnceAuthenticated) {
    world.clientContext.setKeyExchangePacketLimit(100);
    for (bool authenticated : {true, false}) {
        SCOPED_TRACE(authenticated);
        auto client = newClient();
        auto peer = peerOf(client);
        peer->handshake();  // counted since our answer to the peer's KEXINIT: ECDH_INIT and NEWKEYS
        // The limits wait for authentication: peers refuse a key exchange while it runs.
        if (authenticated) client->enablePostAuthCompression();

        for (int i = 0; i < 97; ++i)
            client->postMessage(serviceMessage(static_cast<std::uint8_t>(i)));
        for (int i = 0; i < 97; ++i)
            peer->expectPacket(200);
        EXPECT_FALSE(peer->readPacket(RawPeer::QUIET));
        EXPECT_EQ(client->getState(), SshTransport::CONNECTED);

        client->postMessage(serviceMessage(97));
        peer->expectPacket(200);
        if (!authenticated) {
            EXPECT_FALSE(peer->readPacket(RawPeer::QUIET));
            EXPECT_EQ(client->getState(), SshTransport::CONNECTED);
            continue;
        }
        peer->readKexInit();
        EXPECT_EQ(client->getState(), SshTransport::PERFORMING_KEYEXCHANGE);
        peer->sendKexInit();
        peer->completeKeyExchange();
    }
}

TEST_F(TransportOutgoingTest, ServiceMessageNobodyTakesIsAnsweredWithItsSequenceNumber) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();
    auto unimplementedFor = [&](std::uint8_t tag) {
        std::uint32_t sequenceNo = peer->outgoingSequence();
        peer->sendPacket(Bytes{200, tag});
        auto answer = peer->expectPacket(MSG_UNIMPLEMENTED);
        EXPECT_EQ(answer.size(), 5u);
        EXPECT_EQ(common::util::ByteArrayReader::readInt(answer, 1), sequenceNo);
    };

    unimplementedFor(1);  // no service at all
    auto service = std::make_shared<RecordingService>();
    service->accept = false;
    client->setActiveService(service);
    unimplementedFor(2);  // a service that does not take it
    EXPECT_EQ(service->received(), (std::vector<Bytes>{{200, 2}}));

    service->accept = true;
    peer->sendPacket(Bytes{200, 3});
    EXPECT_FALSE(peer->readPacket(RawPeer::QUIET));
    EXPECT_EQ(service->count(), 2u);
}

struct KeepAliveSizeCase {
    const char* name;
    std::int32_t setting;
    std::uint32_t largestLength;
    friend void PrintTo(const KeepAliveSizeCase& c, std::ostream* os) { *os << c.name; }
};

class TransportKeepAliveSizeTest : public RawPeerTest, public ::testing::WithParamInterface<KeepAliveSizeCase> {};

TEST_P(TransportKeepAliveSizeTest, DataLengthIsRandomUpToTheSettingCappedAt1024) {
    world.clientContext.setKeepAliveDataMaxLength(GetParam().setting);
    auto client = newClient();
    IgnoreMessage message(*client);
    std::uint32_t longest = 0;
    for (int i = 0; i < 300; ++i) {
        common::util::ByteArrayWriter w;
        message.writeMessageIntoBuffer(w);
        auto payload = w.toByteArray();
        ASSERT_GE(payload.size(), 5u);
        EXPECT_EQ(payload[0], MSG_IGNORE);
        auto length = common::util::ByteArrayReader::readInt(payload, 1);
        EXPECT_EQ(payload.size(), 5u + length);
        EXPECT_LE(length, GetParam().largestLength);
        longest = std::max(longest, length);
    }
    // Uniform over 0..N: 300 draws all in the lower half would be a broken draw.
    EXPECT_GE(longest, GetParam().largestLength / 2);
}

INSTANTIATE_TEST_SUITE_P(Settings, TransportKeepAliveSizeTest,
                         ::testing::Values(KeepAliveSizeCase{"Zero", 0, 0}, KeepAliveSizeCase{"Default", 128, 128},
                                           KeepAliveSizeCase{"AboveTheCap", 5000, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportOutgoingTest, NegativeKeepAliveLengthFailsTheWriteAndClosesTheConnection) {
    world.clientContext.setSendIgnorePacketOnIdle(true);
    world.clientContext.setKeepAliveDataMaxLength(-1);
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();
    clock.advance(31'000);
    client->idle();
    EXPECT_TRUE(peer->closedWithoutMore());
    EXPECT_EQ(client->getState(), SshTransport::DISCONNECTED);
}

}  // namespace
}  // namespace brenlow::ssh::test
