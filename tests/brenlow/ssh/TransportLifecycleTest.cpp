// The transport's identification exchange, disconnect, kill, refused admission, idle time-outs
// and keep-alives, against a peer the test plays byte by byte.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>

#include "RawPeer.h"
#include "common/events/EventCodes.h"

namespace brenlow::ssh::test {
namespace {

using common::events::EventCodes;

class CountingService : public RecordingService {
public:
    void stop() override { ++stops; }
    std::atomic<int> stops{0};
};

// ---- Identification.

class TransportIdentificationTest : public RawPeerTest {};

TEST_F(TransportIdentificationTest, KexInitInThePeersFirstSegmentWaitsUntilOurLineIsOut) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->connect();
    Bytes segment = textBytes("SSH-2.0-RawPeer\r\n");
    auto kexInit = peer->encodePacket(PeerKexInit{}.build(TransportProtocol::STRICT_KEX_SERVER));
    segment.insert(segment.end(), kexInit.begin(), kexInit.end());
    peer->send(segment);

    // A read before our first write: the line is taken, ours goes out within the same read
    // event, and only then is the packet taken.
    ASSERT_TRUE(peer->socket()->getSocketChannel()->awaitReadable(5000));
    peer->socket()->processReadEvent();
    EXPECT_EQ(client->getRemoteIdentification(), "SSH-2.0-RawPeer");

    EXPECT_EQ(peer->readLine(), client->getLocalIdentification());
    peer->expectPacket(MSG_KEXINIT);
    peer->expectPacket(MSG_KEX_ECDH_INIT);
    EXPECT_EQ(client->getKeyExchangeAlgorithm(), "curve25519-sha256");
    EXPECT_TRUE(client->isStrictKex());
}

TEST_F(TransportIdentificationTest, PreambleLinesReachTheRoleTrimmedOneByOne) {
    auto server = newServer();
    auto peer = peerOf(server);
    peer->connect();
    peer->sendText("  Welcome, peer \r\n\r\n\tthird line\nSSH-2.0-RawPeer\r\n");
    peer->readLine();
    ASSERT_TRUE(peer->pumpUntil([&] { return server->getRemoteIdentification() == "SSH-2.0-RawPeer"; }));
    EXPECT_EQ(server->negotiationStrings(), (std::vector<std::string>{"Welcome, peer", "", "third line"}));
    peer->expectPacket(MSG_KEXINIT);
}

struct VersionCase {
    const char* name;
    std::string line;
    bool accepted;
    friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

class TransportVersionTest : public RawPeerTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TransportVersionTest, AcceptsOnlyVersion2AndItsCompatibilityForm) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->exchangeIdentification(GetParam().line);
    if (GetParam().accepted) {
        peer->expectPacket(MSG_KEXINIT);
        EXPECT_EQ(client->getState(), SshTransport::PERFORMING_KEYEXCHANGE);
    } else {
        // No DISCONNECT: the peer does not speak the binary protocol.
        EXPECT_TRUE(peer->closedWithoutMore());
        EXPECT_EQ(client->getState(), SshTransport::DISCONNECTED);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, TransportVersionTest,
                         ::testing::Values(VersionCase{"Version2", "SSH-2.0-RawPeer", true},
                                           VersionCase{"Version199", "SSH-1.99-RawPeer", true},
                                           VersionCase{"Version15", "SSH-1.5-RawPeer", false},
                                           VersionCase{"NoHyphenAfterVersion", "SSH-2.0", false},
                                           VersionCase{"OtherTextAfterVersion", "SSH-2.0_RawPeer", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LineLengthCase {
    const char* name;
    bool preamble;
    std::size_t characters;  // before the line feed, the carriage return included
    bool accepted;
    friend void PrintTo(const LineLengthCase& c, std::ostream* os) { *os << c.name; }
};

class TransportLineLengthTest : public RawPeerTest, public ::testing::WithParamInterface<LineLengthCase> {};

TEST_P(TransportLineLengthTest, LimitsEachLineTo8192CharactersBeforeItsLineFeed) {
    const auto& c = GetParam();
    auto client = newClient();
    auto peer = peerOf(client);
    peer->connect();
    std::string prefix = c.preamble ? "" : "SSH-2.0-";
    std::string line = prefix + std::string(c.characters - prefix.size() - 1, 'x') + "\r\n";
    if (c.preamble) line += "SSH-2.0-RawPeer\r\n";
    peer->sendText(line);
    peer->readLine();
    if (c.accepted) {
        peer->expectPacket(MSG_KEXINIT);
        EXPECT_EQ(client->getRemoteIdentification().size(), c.preamble ? 15u : c.characters - 1);
    } else {
        EXPECT_TRUE(peer->closedWithoutMore());
        EXPECT_EQ(client->getState(), SshTransport::DISCONNECTED);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, TransportLineLengthTest,
                         ::testing::Values(LineLengthCase{"Identification8192", false, 8192, true},
                                           LineLengthCase{"Identification8193", false, 8193, false},
                                           LineLengthCase{"Preamble8192", true, 8192, true},
                                           LineLengthCase{"Preamble8193", true, 8193, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportIdentificationTest, RemoteIdentificationIsTrimmedAndPartialUntilItsLineFeed) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->connect();
    peer->sendText("SSH-2.0-Par");
    ASSERT_TRUE(peer->pumpUntil([&] { return client->getRemoteIdentification() == "SSH-2.0-Par"; }));
    peer->sendText("tial  \r\n");
    peer->readLine();
    peer->expectPacket(MSG_KEXINIT);
    EXPECT_EQ(client->getRemoteIdentification(), "SSH-2.0-Partial");
}

// ---- Disconnect, kill, refusal.

class TransportLifecycleTest : public RawPeerTest {};

TEST_F(TransportLifecycleTest, DisconnectDuringIdentificationIsAFramedPacketAfterOurLine) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->connect();
    client->disconnect(SshTransport::BY_APPLICATION, std::nullopt);
    client->disconnect(SshTransport::PROTOCOL_ERROR, std::string("second"));
    EXPECT_TRUE(client->isDisconnectStarted());

    EXPECT_EQ(peer->readLine(), client->getLocalIdentification());
    auto packet = peer->readPacket();
    ASSERT_TRUE(packet);
    auto fields = parseDisconnect(*packet);
    EXPECT_EQ(fields.reason, 11u);
    EXPECT_EQ(fields.description, "Failure");
    // The socket closes once the first DISCONNECT is out; the second never reaches the wire.
    EXPECT_TRUE(peer->closedWithoutMore());
    EXPECT_EQ(client->getState(), SshTransport::DISCONNECTED);
}

TEST_F(TransportLifecycleTest, DisconnectDescriptionLengthIsItsUtf8ByteCount) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->connect();
    const std::string description =
        "Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x9C\x93";  // "Grüße ✓": 7 characters, 11 bytes
    client->disconnect(SshTransport::PROTOCOL_ERROR, description);
    peer->readLine();
    auto packet = peer->readPacket();
    ASSERT_TRUE(packet);
    ASSERT_GE(packet->size(), 9u);
    EXPECT_EQ(common::util::ByteArrayReader::readInt(*packet, 5), 11u);
    EXPECT_EQ(parseDisconnect(*packet).description, description);
}

TEST_F(TransportLifecycleTest, KillTwiceRunsCloseProcessingOnce) {
    auto client = newClient();
    ScopedEventRecorder events(client.get());
    auto service = std::make_shared<CountingService>();
    client->setActiveService(service);
    auto peer = peerOf(client);
    peer->exchangeIdentification();

    client->kill();
    client->kill();
    EXPECT_EQ(client->getState(), SshTransport::DISCONNECTED);
    EXPECT_TRUE(client->getDisconnectFuture()->isDone());
    EXPECT_TRUE(client->getDisconnectFuture()->isSuccess());
    EXPECT_EQ(service->stops.load(), 1);
    ASSERT_TRUE(waitFor([&] { return events->count(EventCodes::EVENT_DISCONNECTED) == 1; }));
    ASSERT_TRUE(waitFor([&] { return world.clientManager.getNumberOfConnections() == 0; }));
    EXPECT_EQ(events->count(EventCodes::EVENT_DISCONNECTED), 1u);
    EXPECT_EQ(service->stops.load(), 1);
    // kill sends nothing: no DISCONNECT follows whatever was already on the wire.
    EXPECT_FALSE(peer->readPacketOf(MSG_DISCONNECT, RawPeer::QUIET));
    EXPECT_TRUE(peer->endOfStream());
}

TEST_F(TransportLifecycleTest, RefusedConnectionFiresOneFailedConnectEventAndNoCleanup) {
    auto server = newServer();
    server->admit = false;
    ScopedEventRecorder events(server.get());
    auto peer = peerOf(server);
    peer->connect();

    EXPECT_EQ(server->getState(), SshTransport::DISCONNECTED);
    EXPECT_TRUE(server->getDisconnectFuture()->isDone());
    EXPECT_TRUE(peer->closedWithoutMore());  // not even our identification line
    waitFor([] { return false; }, RawPeer::QUIET);

    EXPECT_EQ(events->codes(), (std::vector<std::int32_t>{EventCodes::EVENT_CONNECTED}));
    auto connected = events->events(EventCodes::EVENT_CONNECTED);
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_FALSE(connected[0].getState());
    auto failure = connected[0].getAttributeAs<std::exception_ptr>(EventCodes::ATTRIBUTE_THROWABLE);
    ASSERT_TRUE(failure && *failure);
    try {
        std::rethrow_exception(*failure);
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Access Denied");
    }
    EXPECT_EQ(world.serverManager.getNumberOfConnections(), 0);
}

// ---- Idle time-outs and keep-alive.

class TransportIdleTest : public RawPeerTest {};

TEST_F(TransportIdleTest, UnauthenticatedTimeOutAfter31WholeSecondsIsAFramedDisconnect) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->connect();  // queuing our line is the last activity
    clock.advance(30'999);
    EXPECT_FALSE(client->idle());
    EXPECT_FALSE(client->isDisconnectStarted());
    clock.advance(1);
    EXPECT_TRUE(client->idle());

    EXPECT_EQ(peer->readLine(), client->getLocalIdentification());
    auto packet = peer->readPacket();
    ASSERT_TRUE(packet);
    auto fields = parseDisconnect(*packet);
    EXPECT_EQ(fields.reason, 11u);
    EXPECT_EQ(fields.description, "Remote exceeded idle timeout of 30 seconds for unauthenticated connections");
    EXPECT_TRUE(peer->closedWithoutMore());
    EXPECT_TRUE(client->idle());  // closed: the registry may forget it
}

TEST_F(TransportIdleTest, ConnectedTimeOutFollowsIdleConnectionTimeoutAndZeroTurnsItOff) {
    for (std::int32_t timeout : {600, 0}) {
        SCOPED_TRACE(timeout);
        world.clientContext.setIdleConnectionTimeoutSeconds(timeout);
        auto client = newClient();
        auto peer = peerOf(client);
        peer->handshake();
        clock.advance(600'999);
        EXPECT_FALSE(client->idle());
        clock.advance(1);
        if (timeout == 0) {
            clock.advance(100'000'000);
            EXPECT_FALSE(client->idle());
            EXPECT_FALSE(peer->readPacket(RawPeer::QUIET));
            continue;
        }
        EXPECT_TRUE(client->idle());
        auto fields = peer->expectDisconnect();
        EXPECT_EQ(fields.reason, 11u);
        EXPECT_EQ(fields.description, "Remote exceeded idle timeout of 600 seconds for authenticated connections");
    }
}

TEST_F(TransportIdleTest, KeepAlivesFollowTheirIntervalAndDoNotCountAsActivity) {
    world.clientContext.setSendIgnorePacketOnIdle(true);
    world.clientContext.setKeepAliveInterval(30);
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();

    auto keepAliveAt = [&](std::int64_t advanceMillis) {
        clock.advance(advanceMillis);
        EXPECT_FALSE(client->idle());
        auto packet = peer->readPacket(RawPeer::QUIET);
        return packet && (*packet)[0] == MSG_IGNORE;
    };
    EXPECT_FALSE(keepAliveAt(30'999));  // 30 whole seconds is not more than 30
    EXPECT_TRUE(keepAliveAt(1));
    EXPECT_FALSE(keepAliveAt(10'000));  // 10 s since the last one
    EXPECT_FALSE(keepAliveAt(20'999));
    EXPECT_TRUE(keepAliveAt(1));  // 31 s since the last one

    // Idle since the handshake despite the keep-alives: the connection time-out still ends it.
    clock.advance(601'000 - 62'000);
    EXPECT_TRUE(client->idle());
    auto fields = peer->expectDisconnect();
    EXPECT_EQ(fields.description, "Remote exceeded idle timeout of 600 seconds for authenticated connections");
}

TEST_F(TransportIdleTest, NoKeepAliveBeforeTheFirstExchangeCompletes) {
    world.clientContext.setSendIgnorePacketOnIdle(true);
    world.clientContext.setIdleAuthenticationTimeoutSeconds(0);
    auto client = newClient();
    auto peer = peerOf(client);
    peer->exchangeIdentification();
    peer->readKexInit();
    peer->sendKexInit();
    peer->expectPacket(MSG_KEX_ECDH_INIT);
    ASSERT_EQ(client->getState(), SshTransport::PERFORMING_KEYEXCHANGE);
    for (int i = 0; i < 3; ++i) {
        clock.advance(31'000);
        EXPECT_FALSE(client->idle());
    }
    EXPECT_FALSE(client->wantsToWrite());
    EXPECT_FALSE(peer->readPacket(RawPeer::QUIET));
}

}  // namespace
}  // namespace brenlow::ssh::test
