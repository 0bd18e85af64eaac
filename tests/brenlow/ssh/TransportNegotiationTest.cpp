// Algorithm negotiation and new keys on a transport, against a peer that negotiates from the two
// KEXINITs as they crossed the wire and keys its own codec, so every exchange it completes shows
// the transport chose and keyed the same.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "RawPeer.h"
#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/ssh/KexInitPayload.h"
#include "brenlow/ssh/NameList.h"
#include "common/events/EventCodes.h"
#include "common/ssh/components/ComponentInstanceFactory.h"
#include "platform/Properties.h"

namespace brenlow::ssh::test {
namespace {

using common::events::EventCodes;

std::shared_ptr<RawMessage> serviceMessage(Bytes payload) {
    return std::make_shared<RawMessage>(std::move(payload));
}

// Both directions of a context keep only `names`, with `preferred` first.
void restrictCiphers(SshContext& context, std::string_view names, std::string_view preferred) {
    // Edits the context in place, so it has to run before the transport builds its KEXINIT.
    // Keeping "aes128-ctr,aes256-ctr" and preferring aes256-ctr makes the transport advertise
    // "aes256-ctr,aes128-ctr".
    context.supportedCiphersCS().removeAllBut(names);
    context.supportedCiphersSC().removeAllBut(names);
    context.setPreferredCipherCS(preferred);
    context.setPreferredCipherSC(preferred);
}

class TransportNegotiationTest : public RawPeerTest {
protected:
    // A transport of the role and its peer.
    std::pair<std::shared_ptr<TransportProtocol>, std::unique_ptr<RawPeer>> transportOf(bool server) {
        if (server) {
            auto t = newServer();
            auto p = peerOf(t);
            // The move is required: a local inside a braced return is not moved implicitly, and a
            // unique_ptr cannot be copied.
            return {t, std::move(p)};
        }
        auto t = newClient();
        auto p = peerOf(t);
        return {t, std::move(p)};
    }
    SshContext& contextOf(bool server) {
        // The cast gives both branches one common type. The result refers to the world's own
        // context, so changes made through it reach transports created later.
        return server ? static_cast<SshContext&>(world.serverContext) : world.clientContext;
    }
};

// The parameter is the role of the transport under test: true for server, false for client. The
// raw peer plays the other role.
class TransportRoleTest : public TransportNegotiationTest, public ::testing::WithParamInterface<bool> {};

// Both sides offer the same two ciphers in opposite orders, so the result shows whose order won.
// As a server the transport must yield to the peer's aes128-ctr; as a client its own aes256-ctr
// must win.
TEST_P(TransportRoleTest, TheClientsOrderDecides) {
    const bool server = GetParam();
    restrictCiphers(contextOf(server), "aes128-ctr,aes256-ctr", "aes256-ctr");
    auto [transport, peer] = transportOf(server);
    PeerKexInit fields;
    fields.ciphersCS = fields.ciphersSC = "aes128-ctr,aes256-ctr";
    peer->exchangeIdentification();
    // Confirms that the preference reached the wire; otherwise the result below could be right for
    // the wrong reason.
    EXPECT_EQ(KexInitPayload::parse(peer->readKexInit()).ciphersCS, "aes256-ctr,aes128-ctr");
    peer->sendKexInit(fields);
    peer->completeKeyExchange();
    const char* expected = server ? "aes128-ctr" : "aes256-ctr";
    EXPECT_EQ(transport->getCipherCS(), expected);
    EXPECT_EQ(transport->getCipherSC(), expected);
}

TEST_P(TransportRoleTest, KexInitCarriesTheRolesMarkersInEveryExchangeAndStrictnessStaysAsFirstDecided) {
    const bool server = GetParam();
    auto [transport, peer] = transportOf(server);
    // The markers must close the key exchange list. A client adds two names and a server only one,
    // because ext-info-c belongs to clients.
    const std::string suffix = server ? ",kex-strict-s-v00@openssh.com" : ",ext-info-c,kex-strict-c-v00@openssh.com";
    auto expectMarkers = [&] {
        auto kex = KexInitPayload::parse(peer->transportKexInit()).keyExchanges;
        EXPECT_TRUE(kex.ends_with(suffix)) << kex;
        EXPECT_EQ(kex.find("ext-info-s"), std::string::npos) << kex;
        // The first and last occurrence coincide only when there is a single one; the suffix check
        // above has already shown that there is at least one.
        EXPECT_EQ(kex.find("kex-strict-"), kex.rfind("kex-strict-")) << "one marker only: " << kex;
    };
    peer->handshake();
    expectMarkers();
    EXPECT_TRUE(transport->isStrictKex());

    // The peer leaves its marker out of the re-key: strict rules still hold, so both sequence
    // numbers restart at 0 again, which the peer's codec relies on.
    peer->rekey({}, false);
    expectMarkers();
    EXPECT_TRUE(transport->isStrictKex());
    // No service is set, so the transport refuses this packet. The answer's own number shows that
    // the transport's outgoing count restarted, and the number it carries after the message byte
    // shows the same for its incoming count.
    peer->sendPacket(Bytes{200});
    auto answer = peer->expectPacket(MSG_UNIMPLEMENTED);
    EXPECT_EQ(peer->lastIncomingSequence(), 0u);
    EXPECT_EQ(common::util::ByteArrayReader::readInt(answer, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Roles, TransportRoleTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Server" : "Client"); });

struct ImplicitMacCase {
    const char* name;
    std::string cipher;
    std::string peerMacs;
    // gtest finds this by argument-dependent lookup and prints the case's name instead of its raw
    // bytes.
    friend void PrintTo(const ImplicitMacCase& c, std::ostream* os) { *os << c.name; }
};

class TransportImplicitMacTest : public TransportNegotiationTest,
                                 public ::testing::WithParamInterface<ImplicitMacCase> {};

// Only the client-to-server direction gets a cipher that authenticates by itself. An empty or
// malformed MAC list for that direction must not fail the negotiation, while the other direction
// still negotiates an ordinary MAC.
TEST_P(TransportImplicitMacTest, CipherWithItsOwnMacNeedsNoMacFromThePeer) {
    auto client = newClient();
    auto peer = peerOf(client);
    PeerKexInit fields;
    fields.ciphersCS = GetParam().cipher;
    fields.macsCS = GetParam().peerMacs;  // not even read
    peer->handshake(fields);
    EXPECT_EQ(client->getCipherCS(), GetParam().cipher);
    EXPECT_EQ(client->getMacCS(), "<implicit>");
    EXPECT_EQ(client->getMacSC(), "hmac-sha2-256");
    // Both formats in use at once: our packets in one, the peer's in the other.
    peer->sendPacket(Bytes{200});
    peer->expectPacket(MSG_UNIMPLEMENTED);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, TransportImplicitMacTest,
                         ::testing::Values(ImplicitMacCase{"ChaChaEmptyMacList", "chacha20-poly1305@openssh.com", ""},
                                           ImplicitMacCase{"ChaChaMalformedMacList", "chacha20-poly1305@openssh.com",
                                                           ",,"},
                                           ImplicitMacCase{"GcmEmptyMacList", "aes256-gcm@openssh.com", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportNegotiationTest, NoCommonCipherFiresTheEventWithBothLists) {
    auto client = newClient();
    ScopedEventRecorder events(client.get());
    auto peer = peerOf(client);
    PeerKexInit fields;
    // Only the server-to-client list has nothing in common with ours, so the event must carry that
    // direction's lists.
    fields.ciphersSC = "made-up-cipher,another-one";
    peer->exchangeIdentification();
    auto ours = KexInitPayload::parse(peer->readKexInit());
    peer->sendKexInit(fields);
    // The peer is told a general text only; the two lists go to the event.
    EXPECT_EQ(peer->expectDisconnect().description, "The application encountered an error");

    auto failed = events->events(EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT);
    ASSERT_EQ(failed.size(), 1u);
    auto local = failed[0].getAttributeAs<std::string>(EventCodes::ATTRIBUTE_LOCAL_COMPONENT_LIST);
    auto remote = failed[0].getAttributeAs<std::string>(EventCodes::ATTRIBUTE_REMOTE_COMPONENT_LIST);
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(*local, ours.ciphersSC);
    EXPECT_EQ(*remote, "made-up-cipher,another-one");
}

// The text and the event order the lists by different rules. The text puts the client's first, so
// a server transport names the peer's list before its own. The event goes by ownership: "own-a" is
// local in both roles.
TEST_P(TransportRoleTest, FailureTextNamesTheClientsListFirstAndTheEventTellsOwnFromPeer) {
    const bool server = GetParam();
    auto [transport, peer] = transportOf(server);
    ScopedEventRecorder events(transport.get());
    try {
        // Called as the negotiation calls it: the peer's list, then our own.
        transport->selectNegotiatedComponent("peer-a,peer-b", "own-a");
        FAIL() << "no common name was accepted";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), server ? "Failed to negotiate a transport component from peer-a,peer-b and own-a"
                                      : "Failed to negotiate a transport component from own-a and peer-a,peer-b");
    }
    auto failed = events->events(EventCodes::EVENT_FAILED_TO_NEGOTIATE_TRANSPORT_COMPONENT);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].getAttributeAs<std::string>(EventCodes::ATTRIBUTE_LOCAL_COMPONENT_LIST), "own-a");
    EXPECT_EQ(*failed[0].getAttributeAs<std::string>(EventCodes::ATTRIBUTE_REMOTE_COMPONENT_LIST), "peer-a,peer-b");
}

TEST_F(TransportNegotiationTest, ContextChangesAfterOurKexInitDoNotChangeTheChoice) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->exchangeIdentification();
    auto sent = KexInitPayload::parse(peer->readKexInit());
    auto ciphers = parseNameList(sent.ciphersCS);
    // Swapping the preference needs at least two ciphers to choose from.
    ASSERT_GE(ciphers.size(), 2u);
    // The context now prefers our second cipher; the peer offers it first.
    world.clientContext.setPreferredCipherCS(ciphers[1]);
    world.clientContext.setPreferredCipherSC(ciphers[1]);
    PeerKexInit fields;
    fields.ciphersCS = fields.ciphersSC = ciphers[1] + "," + ciphers[0];
    peer->sendKexInit(fields);
    peer->completeKeyExchange();
    // The client's order decides, and the KEXINIT it sent had this cipher first. Getting the
    // second one would mean that the choice followed the changed context or the peer's order.
    EXPECT_EQ(client->getCipherCS(), ciphers[0]);
    EXPECT_EQ(client->getCipherSC(), ciphers[0]);
}

TEST_F(TransportNegotiationTest, IsolateLimitsLaterKexInitsWhileTheQueuedOneStillDecides) {
    world.clientContext.setPreferredCipherCS("aes256-ctr");
    world.clientContext.setPreferredCipherSC("aes256-ctr");
    platform::ScopedSystemProperty isolate("tolvane.Isolate", "true");
    platform::ScopedSystemProperty kex("tolvane.IsolatedKex", "curve25519-sha256");
    platform::ScopedSystemProperty cipher("tolvane.IsolatedCipher", "aes128-ctr");
    platform::ScopedSystemProperty mac("tolvane.IsolatedMac", "hmac-sha2-256");
    platform::ScopedSystemProperty compression("tolvane.IsolatedCompression", "none");
    platform::ScopedSystemProperty publicKey("tolvane.IsolatedPublicKey", "ssh-ed25519");

    // The properties are already set here, yet this client still advertises the full list with
    // aes256-ctr first. The limits show from the second client on.
    auto first = newClient();
    auto firstPeer = peerOf(first);
    firstPeer->exchangeIdentification();
    auto advertised = KexInitPayload::parse(firstPeer->readKexInit());
    // The comma in the prefix matters: it shows that more ciphers follow, so the list was not cut
    // to one.
    ASSERT_TRUE(advertised.ciphersCS.starts_with("aes256-ctr,")) << advertised.ciphersCS;
    PeerKexInit everything;
    everything.ciphersCS = everything.ciphersSC = advertised.ciphersCS;
    firstPeer->sendKexInit(everything);
    firstPeer->completeKeyExchange();
    EXPECT_EQ(first->getCipherCS(), "aes256-ctr");  // what it advertised, as the peer chose too

    auto second = newClient();
    auto secondPeer = peerOf(second);
    secondPeer->exchangeIdentification();
    auto isolated = KexInitPayload::parse(secondPeer->readKexInit());
    // The markers are still appended to the one key exchange that isolation leaves.
    EXPECT_EQ(isolated.keyExchanges, "curve25519-sha256,ext-info-c,kex-strict-c-v00@openssh.com");
    EXPECT_EQ(isolated.ciphersCS, "aes128-ctr");
    EXPECT_EQ(isolated.ciphersSC, "aes128-ctr");
    EXPECT_EQ(isolated.macsCS, "hmac-sha2-256");
    EXPECT_EQ(isolated.compressionsSC, "none");
    // The peer offers the same wide list as to the first client, so the narrower result comes from
    // this client's own KEXINIT.
    secondPeer->sendKexInit(everything);
    secondPeer->completeKeyExchange();
    EXPECT_EQ(second->getCipherCS(), "aes128-ctr");
}

// ---- New keys.

class TransportNewKeysTest : public RawPeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TransportNewKeysTest, SequenceNumbersRestartAtEachNewKeysOnlyUnderStrictKex) {
    const bool strict = GetParam();
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake({}, strict);
    ASSERT_EQ(client->isStrictKex(), strict);
    // Kept as a copy to compare with after the re-key.
    const auto sessionId = client->getSessionIdentifier();
    EXPECT_EQ(sessionId, peer->sessionId());

    // The peer's codec numbers packets as the rules say; each exchange below only works when
    // the transport numbered and keyed them the same way.
    auto exchangeBothWays = [&](std::uint8_t tag) {
        auto message = serviceMessage({200, tag});
        client->postMessage(message);
        peer->expectPacket(200);
        // The message and the peer must agree on the packet's number, which ties what the
        // transport reports to what the peer's codec counted.
        EXPECT_EQ(message->sentSequence.load(), static_cast<std::int64_t>(peer->lastIncomingSequence()));
        // Read before sending, because it is the number the next packet will use and the refusal
        // below must quote it.
        std::uint32_t ours = peer->outgoingSequence();
        peer->sendPacket(Bytes{200, tag});
        auto answer = peer->expectPacket(MSG_UNIMPLEMENTED);
        EXPECT_EQ(common::util::ByteArrayReader::readInt(answer, 1), ours);
        // The client's number comes first, then the peer's.
        return std::pair{static_cast<std::uint32_t>(message->sentSequence.load()), ours};
    };
    // Before: identification (no number), KEXINIT, the algorithm message and NEWKEYS.
    EXPECT_EQ(exchangeBothWays(1), (strict ? std::pair{0u, 0u} : std::pair{3u, 3u}));

    peer->rekey({}, strict);
    // A re-key changes every key (the peer switched) but not the session identifier.
    EXPECT_EQ(client->getSessionIdentifier(), sessionId);
    EXPECT_EQ(peer->sessionId(), sessionId);
    // Without strict rules the counts run on from 3. The client used 3 for its message, 4 for the
    // refusal and 5 to 7 for the re-key, so its next is 8. The peer sent no refusal: 3 for its
    // message, 4 to 6 for the re-key, next 7. Under strict rules both are back at 0.
    EXPECT_EQ(exchangeBothWays(2), (strict ? std::pair{0u, 0u} : std::pair{8u, 7u}));
}

INSTANTIATE_TEST_SUITE_P(Modes, TransportNewKeysTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Strict" : "NotStrict"); });

// A cipher that cannot be made any more once it has been negotiated.
class UnavailableCipherFactory
    : public common::ssh::components::ComponentInstanceFactory<common::ssh::components::SshCipher> {
public:
    std::unique_ptr<common::ssh::components::SshCipher> create() const override {
        throw platform::IllegalStateException("aes128-ctr is unavailable");
    }
    // Registers the factory under the name of the negotiated cipher, so that creating that cipher
    // ends up in the throwing create().
    std::vector<std::string> getKeys() const override { return {"aes128-ctr"}; }
};

class TransportKeysTest : public RawPeerTest {};

TEST_F(TransportKeysTest, ComponentThatCannotBeCreatedDisconnectsAndFailsTheConnectFuture) {
    auto future = std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", 22);
    auto client = newClient(future);
    // The peer stops with its reply prepared but not sent. This leaves a gap between negotiation
    // and the switch to new keys in which the factory can be replaced; after a full handshake the
    // cipher would already exist.
    auto peer = peerReadyToReply(client);
    // Negotiated already; the incoming direction's cipher fails when our NEWKEYS arrives.
    world.clientContext.supportedCiphersSC().add(std::make_shared<UnavailableCipherFactory>());
    peer->sendPackets(peer->posted());

    peer->expectPacket(MSG_NEWKEYS);  // the outgoing direction switched, so the DISCONNECT is keyed
    auto fields = peer->expectDisconnect();
    EXPECT_EQ(fields.reason, 2u);
    // The description joins a fixed prefix and the message of the factory's exception.
    EXPECT_EQ(fields.description, "Failed to create a transport component! aes128-ctr is unavailable");
    EXPECT_TRUE(peer->closedWithoutMore());
    // Whoever waits on the connect future must be released with a cause, not only the peer
    // informed.
    EXPECT_TRUE(future->isDone());
    EXPECT_FALSE(future->isSuccess());
    EXPECT_TRUE(future->getFailure());
}

TEST_F(TransportKeysTest, DelayedCompressionStartsAfterAuthenticationAndAtOnceInLaterExchanges) {
    auto client = newClient();
    auto service = std::make_shared<RecordingService>();
    // Set before any traffic, so that the peer's payloads are recorded instead of refused.
    client->setActiveService(service);
    auto peer = peerOf(client);
    PeerKexInit fields;
    fields.compressionsCS = fields.compressionsSC = "zlib@openssh.com";
    peer->handshake(fields);
    EXPECT_EQ(client->getCompressionCS(), "zlib@openssh.com");

    // Payloads that deflate well, so a compressed one could never pass for the original.
    auto roundTrip = [&](std::uint8_t tag) {
        Bytes payload(300, tag);
        // The first byte is the message number; the other 299 keep the tag, so each round trip has
        // a payload of its own.
        payload[0] = 200;
        client->postMessage(serviceMessage(payload));
        EXPECT_EQ(peer->expectPacket(200), payload);
        // The service keeps the payloads of all the round trips, so the wait is for one more than
        // before and the newest is at the back.
        std::size_t before = service->count();
        peer->sendPacket(payload);
        // A fatal failure here leaves only the lambda; the test itself goes on.
        ASSERT_TRUE(peer->pumpUntil([&] { return service->count() == before + 1; }));
        EXPECT_EQ(service->received().back(), payload);
    };
    roundTrip(1);  // not before authentication

    client->enablePostAuthCompression();
    client->enablePostAuthCompression();  // nothing left to move
    // The peer has to switch at the same point in the packet stream as the client, so no packet
    // may pass between the two calls.
    peer->enableDelayedCompression();
    roundTrip(2);

    // After authentication the new keys of a re-key compress from their first packet.
    peer->rekey(fields);
    roundTrip(3);
    // A second trip under the same keys shows that both compression streams stay in step beyond
    // their first packet.
    roundTrip(4);
}

}  // namespace
}  // namespace brenlow::ssh::test
