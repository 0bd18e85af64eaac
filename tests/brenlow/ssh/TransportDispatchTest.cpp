// The transport's dispatcher against a scripted peer: messages out of turn and their disconnect
// texts, strict key exchange, the peer's wrong guess, the peer's DISCONNECT, message numbers
// above 127, UNIMPLEMENTED as a failure, and extension information.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "RawPeer.h"
#include "common/events/EventCodes.h"
#include "common/policy/SignaturePolicy.h"
#include "platform/Properties.h"

namespace brenlow::ssh::test {
namespace {

using common::events::EventCodes;
using common::policy::SignaturePolicy;

// Expected whenever a failure reaches the peer without a text of its own, for example fields that
// run past the end of a payload or no common cipher.
constexpr const char* GENERIC_FAILURE = "The application encountered an error";
// Expected for a forbidden message between KEXINIT and the first NEWKEYS. An IGNORE sent before
// the KEXINIT breaks the strict rule too, but ends in GENERIC_FAILURE.
constexpr const char* STRICT_VIOLATION = "Strict KEX mode encountered a message that is not permitted at this time";

// Up to the peer's KEXINIT; the transport has answered with its own first.
void upToKexInit(RawPeer& peer, bool strict = true, const PeerKexInit& fields = {}) {
    peer.exchangeIdentification();
    peer.readKexInit();
    // Pass strict as false when a test needs a message such as UNIMPLEMENTED or SERVICE_REQUEST to
    // get past the strict check and reach the handling behind it.
    peer.sendKexInit(fields, strict);
}

// One row of the violation table. The script plays the peer up to and including the offending
// packet and must leave the resulting disconnect unread, because the test body reads it.
// serverTransport selects the role of the transport under test, so the peer plays the opposite
// one.
struct ViolationCase {
    const char* name;
    bool serverTransport;
    std::function<void(RawPeer&)> script;
    std::string description;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in failure
    // messages instead of dumping the object's bytes.
    friend void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one RawPeerTest already supplies.
class TransportViolationTest : public RawPeerTest, public ::testing::WithParamInterface<ViolationCase> {};

// Runs each row against a fresh transport of the requested role, then checks what the peer hears.
// Every row must end with reason 2 (protocol error), even those with the generic text; a failure
// with another reason needs a test of its own, like the key exchange failure below.
TEST_P(TransportViolationTest, DisconnectsWithProtocolErrorAndItsText) {
    const auto& c = GetParam();
    // Declared outside the branches so that the shared checks below can use either role through
    // the common base.
    std::unique_ptr<RawPeer> peer;
    std::shared_ptr<TransportProtocol> transport;
    if (c.serverTransport) {
        auto server = newServer();
        transport = server;
        peer = peerOf(server);
    } else {
        auto client = newClient();
        transport = client;
        peer = peerOf(client);
    }
    c.script(*peer);
    auto fields = peer->expectDisconnect();
    EXPECT_EQ(fields.reason, 2u);
    EXPECT_EQ(fields.description, c.description);
    EXPECT_TRUE(peer->closedWithoutMore());
    EXPECT_EQ(transport->getState(), SshTransport::DISCONNECTED);
}

class TransportKeyExchangeFailureTest : public RawPeerTest {};

// Kept out of the violation table because the expected reason is 3, not 2.
TEST_F(TransportKeyExchangeFailureTest, NoCommonCipherDisconnectsOnceWithKeyExchangeFailed) {
    auto client = newClient();
    auto peer = peerOf(client);
    PeerKexInit fields;
    // Only the client-to-server list is spoiled; the other lists keep their defaults, so one
    // direction without a match is enough to fail the negotiation.
    fields.ciphersCS = "made-up-cipher";
    upToKexInit(*peer, true, fields);
    auto disconnect = peer->expectDisconnect();
    EXPECT_EQ(disconnect.reason, 3u);  // SSH_DISCONNECT_KEY_EXCHANGE_FAILED
    EXPECT_EQ(disconnect.description, GENERIC_FAILURE);
    EXPECT_TRUE(peer->closedWithoutMore());
    EXPECT_EQ(client->getState(), SshTransport::DISCONNECTED);
}

// Builds the fixed rows first, then appends two groups that differ only in payload and text. The
// names become test names, so they must be unique and contain only characters GoogleTest accepts
// there.
std::vector<ViolationCase> violationCases() {
    std::vector<ViolationCase> cases = {
        {"DisconnectWithoutFields", false,
         [](RawPeer& p) {
             p.exchangeIdentification();
             p.readKexInit();
             // Just the message number, so there is no reason code to read. Unlike a well-formed
             // DISCONNECT, which closes the connection without an answer, this one is answered
             // with a disconnect.
             p.sendPacket(Bytes{MSG_DISCONNECT});
         },
         GENERIC_FAILURE},
        {"KexInitNotTheFirstPacketUnderStrictKex", false,
         [](RawPeer& p) {
             p.exchangeIdentification();
             p.readKexInit();
             p.sendPacket(ignorePayload());
             // The strict marker travels in this KEXINIT, so only now can the client tell that the
             // IGNORE before it was not allowed.
             p.sendKexInit();
         },
         GENERIC_FAILURE},
        {"SecondKexInitInTheAlgorithmPhase", false,
         [](RawPeer& p) {
             upToKexInit(p);
             // Seeing ECDH_INIT proves that the client has handled the first KEXINIT and is
             // waiting for the reply, which is the phase this row is about.
             p.expectPacket(MSG_KEX_ECDH_INIT);
             p.sendKexInit();
         },
         "Unexpected or duplicate SSH_MSG_KEX_INIT"},
        {"NewKeysBeforeTheAlgorithmMessage", false,
         [](RawPeer& p) {
             upToKexInit(p);
             p.expectPacket(MSG_KEX_ECDH_INIT);
             // Arrives where the client still needs ECDH_REPLY, so no new keys exist to switch to.
             p.sendPacket(Bytes{MSG_NEWKEYS});
         },
         "Unexpected or duplicate SSH_MSG_NEWKEYS"},
        {"NewKeysTwiceInOneExchange", false,
         [](RawPeer& p) {
             upToKexInit(p);
             p.beginKeyExchange();
             p.processAlgorithmMessage(p.expectPacket(MSG_KEX_ECDH_INIT));
             // The peer's own exchange has queued its reply and NEWKEYS here; the extra NEWKEYS is
             // appended so that all of them go out in order.
             auto replyAndNewKeys = p.posted();
             replyAndNewKeys.push_back({MSG_NEWKEYS});  // under the new keys, as the first one switched them
             p.sendPackets(replyAndNewKeys);
             // The client's own NEWKEYS comes ahead of its disconnect and must be consumed here,
             // or the test body would meet it first.
             p.expectPacket(MSG_NEWKEYS);
         },
         "Unexpected or duplicate SSH_MSG_NEWKEYS"},
        {"NewKeysOutsideAnExchange", false,
         [](RawPeer& p) {
             p.handshake();
             p.sendPacket(Bytes{MSG_NEWKEYS});
         },
         "Unexpected or duplicate SSH_MSG_NEWKEYS"},
        {"AlgorithmMessageOutsideAnExchange", false,
         [](RawPeer& p) {
             p.handshake();
             p.sendPacket(Bytes{MSG_KEX_ECDH_REPLY});
         },
         "Unexpected key exchange message 31"},
        {"AlgorithmMessageOutOfTurn", true,
         [](RawPeer& p) {
             upToKexInit(p);
             // A message number that belongs to the exchange is not enough: it must also be the
             // one this role expects next.
             p.sendPacket(Bytes{MSG_KEX_ECDH_REPLY});  // the server expects ECDH_INIT (30)
         },
         "Unexpected key exchange message 31"},
        {"SecondMessageAfterAWrongGuessIsChecked", true,
         [](RawPeer& p) {
             PeerKexInit guess;
             // The peer's first choice is not the algorithm that gets negotiated, which makes its
             // guess wrong and entitles the server to drop one packet.
             guess.keyExchanges = "diffie-hellman-group14-sha256,curve25519-sha256";
             guess.firstKexPacketFollows = 1;
             upToKexInit(p, true, guess);
             p.sendPacket(Bytes{47, 0});  // the wrong guess: dropped
             // The allowance is used up after one packet, so this one is checked against the
             // expected 30 and refused. The second byte merely tells the two packets apart.
             p.sendPacket(Bytes{47, 1});
         },
         "Unexpected key exchange message 47"},
    };
    // Under strict key exchange only key-exchange messages may come before the first NEWKEYS.
    for (auto [name, payload] : {std::pair{"IgnoreUnderStrictKex", ignorePayload()},
                                 std::pair{"UnimplementedUnderStrictKex", unimplementedPayload(0)},
                                 std::pair{"DebugUnderStrictKex", Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                 std::pair{"ExtInfoUnderStrictKex", extInfoPayload(0, {})},
                                 std::pair{"ServiceRequestUnderStrictKex", Bytes{5, 0, 0, 0, 0}}}) {
        // The payload is captured by value because the script runs long after this loop and
        // function have ended. The client is under test in each of these rows.
        cases.push_back({name, false,
                         [payload](RawPeer& p) {
                             upToKexInit(p);
                             // SERVICE_REQUEST appears here and in the next group: with the marker
                             // it gets the strict text, without it the "Message 5" text, so the
                             // strict check comes first.
                             p.sendPacket(payload);
                         },
                         STRICT_VIOLATION});
    }
    // Without strict key exchange a service's messages are still refused in the clear.
    for (auto [name, payload, text] :
         {std::tuple{"ServiceRequestBeforeFirstNewKeys", Bytes{5, 0, 0, 0, 0}, "Message 5"},
          std::tuple{"UserAuthBeforeFirstNewKeys", Bytes{50, 0, 0, 0, 0}, "Message 50"},
          std::tuple{"Message200BeforeFirstNewKeys", Bytes{200}, "Message -56"}}) {
        // The text shows the number as a signed byte, hence 200 - 256 = -56 for message 200.
        cases.push_back({name, false,
                         [payload](RawPeer& p) {
                             upToKexInit(p, false);
                             p.sendPacket(payload);
                         },
                         std::string(text) + " is not permitted before the first key exchange"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Scripts, TransportViolationTest, ::testing::ValuesIn(violationCases()),
                         [](const auto& info) { return std::string(info.param.name); });

class TransportDispatchTest : public RawPeerTest {};

// A message that is only logged leaves no trace for the peer, so the proof is that the connection
// carries on: the exchange completes in the first half, and a later message is answered in the
// second.
TEST_F(TransportDispatchTest, OutsideStrictKexIgnoreAndFriendsAreOnlyLogged) {
    // Without the strict marker, before and during the exchange; with it, after NEWKEYS.
    auto client = newClient();
    auto peer = peerOf(client);
    peer->exchangeIdentification();
    peer->readKexInit();
    peer->sendPacket(ignorePayload(textBytes("before KEXINIT")));
    peer->sendKexInit({}, false);
    peer->sendPacket(ignorePayload());
    // DEBUG with its display flag set and two empty strings: 1 + 1 + 4 + 4 = 10 bytes. The strict
    // row above sends it with the flag clear.
    peer->sendPacket(Bytes{4, 1, 0, 0, 0, 0, 0, 0, 0, 0});
    peer->completeKeyExchange();
    EXPECT_FALSE(client->isStrictKex());

    auto strictClient = newClient();
    auto strictPeer = peerOf(strictClient);
    strictPeer->handshake();
    // Without this the second half could pass while merely repeating the non-strict case.
    ASSERT_TRUE(strictClient->isStrictKex());
    strictPeer->sendPacket(ignorePayload(textBytes("after NEWKEYS")));
    // No service is set and the role's default answer takes only 5 and 6, so nobody claims 200 and
    // the transport must reply UNIMPLEMENTED.
    strictPeer->sendPacket(Bytes{200});
    strictPeer->expectPacket(MSG_UNIMPLEMENTED);  // still connected, still reading
}

// One KEXINIT offer with the guess that goes with it. A guess is wrong if either the first key
// exchange or the first host key name differs from the negotiated one, and it matters only when
// follows is set.
struct GuessCase {
    const char* name;
    std::string keyExchanges;
    std::string hostKeys;
    std::uint8_t follows;
    // Must be set when follows is 1 and the names are wrong; otherwise the server would drop the
    // real ECDH_INIT in its place. Empty means that no extra packet is sent.
    std::optional<Bytes> guessedPacket;
    friend void PrintTo(const GuessCase& c, std::ostream* os) { *os << c.name; }
};

class TransportGuessTest : public RawPeerTest, public ::testing::WithParamInterface<GuessCase> {};

TEST_P(TransportGuessTest, DropsExactlyTheOneWronglyGuessedPacket) {
    const auto& c = GetParam();
    auto server = newServer();
    auto peer = peerOf(server);
    PeerKexInit fields;
    fields.keyExchanges = c.keyExchanges;
    fields.hostKeys = c.hostKeys;
    fields.firstKexPacketFollows = c.follows;
    upToKexInit(*peer, true, fields);
    if (c.guessedPacket) peer->sendPacket(*c.guessedPacket);
    // The real ECDH_INIT follows; had it been dropped as a guess, the server would never answer.
    peer->completeKeyExchange();
    // The result is the same for every row: a wrong first name costs one packet but does not
    // change what is negotiated from the rest of the list.
    EXPECT_EQ(server->getKeyExchangeAlgorithm(), "curve25519-sha256");
    EXPECT_EQ(server->getPublicKeyAlgorithm(), "ssh-ed25519");
}

// The first row's guess carries number 30, the same as the real ECDH_INIT, so the number alone
// could not get it refused; it has to be dropped as a guess. In the second row only the host key
// name is wrong.
INSTANTIATE_TEST_SUITE_P(
    Guesses, TransportGuessTest,
    ::testing::Values(GuessCase{"WrongKeyExchange", "diffie-hellman-group14-sha256,curve25519-sha256", "ssh-ed25519", 1,
                                Bytes{30, 9}},
                      GuessCase{"WrongHostKey", "curve25519-sha256", "ssh-rsa,ssh-ed25519", 1, Bytes{49}},
                      // A right guess is the real first message: nothing is dropped.
                      GuessCase{"RightGuess", "curve25519-sha256", "ssh-ed25519", 1, std::nullopt},
                      GuessCase{"WrongNamesButNoGuessSent", "diffie-hellman-group14-sha256,curve25519-sha256",
                                "ssh-ed25519", 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportDispatchTest, PeerDisconnectClosesWithoutAnAnswerAndFiresTheRemoteDisconnectEvent) {
    // One error reason and one ordinary ending (by application); both must be reported alike.
    for (std::uint32_t reason : {2u, 11u}) {
        SCOPED_TRACE(reason);
        auto client = newClient();
        ScopedEventRecorder events(client.get());
        auto peer = peerOf(client);
        peer->handshake();
        peer->sendPacket(disconnectPayload(reason, "peer is done"));
        EXPECT_TRUE(peer->closedWithoutMore());
        EXPECT_EQ(client->getState(), SshTransport::DISCONNECTED);
        // Polled, because seeing the connection close does not tell the peer that the event has
        // been delivered yet.
        ASSERT_TRUE(waitFor([&] { return events->count(EventCodes::EVENT_REMOTE_DISCONNECTED) == 1; }));
        auto event = events->events(EventCodes::EVENT_REMOTE_DISCONNECTED).front();
        EXPECT_TRUE(event.getState());
        // The attribute carries the peer's text, not the numeric reason.
        auto text = event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_REASON);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, "peer is done");
        ASSERT_TRUE(waitFor([&] { return events->count(EventCodes::EVENT_DISCONNECTED) == 1; }));
    }
}

// Each message is offered to the role first and reaches the service only if the role answers
// false. The role gets the number as a signed byte, while the service gets the payload with its
// unsigned first byte.
TEST_F(TransportDispatchTest, MessageNumbersAbove127AreSignedForTheRoleAndWholeForTheService) {
    auto client = newClient();
    std::mutex mutex;
    std::vector<std::int32_t> ids;
    // Replaces the default answer entirely, so 5 and 6 would no longer be taken either.
    client->transportMessageHandler = [&](std::int32_t id, std::span<const std::uint8_t>) {
        std::lock_guard lock(mutex);
        ids.push_back(id);
        // 201 - 256 = -55, the only number this handler claims.
        return id == -55;  // the role keeps 201 for itself
    };
    auto service = std::make_shared<RecordingService>();
    client->setActiveService(service);
    auto peer = peerOf(client);
    peer->handshake();
    peer->sendPacket(Bytes{200, 7});
    peer->sendPacket(Bytes{201, 8});
    peer->sendPacket(Bytes{202, 9});
    // Waits for two messages, not three, since 201 stays with the role.
    ASSERT_TRUE(peer->pumpUntil([&] { return service->count() == 2; }));
    EXPECT_EQ(service->received(), (std::vector<Bytes>{{200, 7}, {202, 9}}));
    std::lock_guard lock(mutex);
    // The exact list also shows that none of the handshake's messages were offered to the role.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{-56, -55, -54}));
}

// A service that fails with anything but an SSH or I/O failure cannot answer the message; the
// peer hears a disconnect instead of waiting for a reply that never comes.
TEST_F(TransportDispatchTest, AServiceFailingOtherwiseEndsTheConnection) {
    class FailingService : public RecordingService {
    public:
        bool processMessage(std::span<const std::uint8_t>) override { throw std::logic_error("out of order"); }
    };
    auto client = newClient();
    client->setActiveService(std::make_shared<FailingService>());
    auto peer = peerOf(client);
    peer->handshake();
    peer->sendPacket(Bytes{90, 1});
    auto fields = peer->expectDisconnect();
    // Reason 11 (by application) instead of 2: the failure lies on this side, not in what the peer
    // sent.
    EXPECT_EQ(fields.reason, 11u);
    EXPECT_EQ(fields.description, "The application encountered an error");
}

struct FailOnUnimplementedCase {
    const char* name;
    // No value stands for a property that is not set, which must behave like "false".
    std::optional<std::string> property;
    bool fatal;
    friend void PrintTo(const FailOnUnimplementedCase& c, std::ostream* os) { *os << c.name; }
};

class TransportUnimplementedTest : public RawPeerTest, public ::testing::WithParamInterface<FailOnUnimplementedCase> {};

TEST_P(TransportUnimplementedTest, UnimplementedIsFatalOnlyWhenThePropertyIsTrue) {
    // Set before the client is created and held until the test ends, so the value applies whenever
    // the transport reads it.
    platform::ScopedSystemProperty property("tolvane.failOnUnimplemented", GetParam().property);
    auto client = newClient();
    auto peer = peerOf(client);
    // Strict must be off: under it UNIMPLEMENTED would itself be refused, and the property would
    // make no visible difference.
    upToKexInit(*peer, false);
    peer->sendPacket(unimplementedPayload(3));
    // A message with a disconnect text of its own shows whether the reader went on.
    peer->sendPacket(Bytes{5, 0, 0, 0, 0});
    auto fields = peer->expectDisconnect();
    EXPECT_EQ(fields.description,
              GetParam().fatal ? GENERIC_FAILURE : "Message 5 is not permitted before the first key exchange");
}

INSTANTIATE_TEST_SUITE_P(Properties, TransportUnimplementedTest,
                         ::testing::Values(FailOnUnimplementedCase{"Unset", std::nullopt, false},
                                           FailOnUnimplementedCase{"False", "false", false},
                                           FailOnUnimplementedCase{"TrueInAnyCase", "TRUE", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Extension information.

class TransportExtInfoTest : public RawPeerTest {
protected:
    void SetUp() override {
        // One policy object is shared by both contexts, so tests can tell by pointer whether a
        // connection still uses the context's policy or has its own.
        contextPolicy = std::make_shared<SignaturePolicy>(SignaturePolicy::SignatureSet{"ssh-ed25519"}, true);
        world.clientContext.setPolicy(contextPolicy);
        world.serverContext.setPolicy(contextPolicy);
    }
    // The peer's next message gets an answer only once everything before it was dispatched.
    static void sync(RawPeer& peer) {
        // Relies on 200 being unclaimed, so it works only without an active service and with the
        // role's default handler.
        peer.sendPacket(Bytes{200});
        peer.expectPacket(MSG_UNIMPLEMENTED);
    }
    static SignaturePolicy::SignatureSet names(std::initializer_list<const char*> list) {
        return SignaturePolicy::SignatureSet(list.begin(), list.end());
    }
    // Always writes two pairs with server-sig-algs second, so the reader must step over an unknown
    // name first. count is only the announced number: 2 matches the pairs, the default 1 would end
    // before server-sig-algs, and 3 promises a pair that is not there.
    static Bytes serverSigAlgs(std::string value, std::uint32_t count = 1) {
        return extInfoPayload(count, {{"no-flow-control", "p"}, {"server-sig-algs", std::move(value)}});
    }
    // Checks the pointer and the contents, since a set changed in place would leave the pointer
    // equal.
    void expectContextUntouched() {
        EXPECT_EQ(world.clientContext.getPolicy<SignaturePolicy>(), contextPolicy);
        EXPECT_EQ(contextPolicy->getSupportedSignatures(), names({"ssh-ed25519"}));
    }

    std::shared_ptr<SignaturePolicy> contextPolicy;
};

TEST_F(TransportExtInfoTest, ServerSigAlgsNarrowsThisConnectionOnly) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();
    // The trailing comma must not add an empty name: exactly two signatures are expected.
    peer->sendPacket(serverSigAlgs("rsa-sha2-512,rsa-sha2-256,", 2));
    sync(*peer);
    auto policy = client->getSignaturePolicy();
    EXPECT_EQ(policy->getSupportedSignatures(), names({"rsa-sha2-512", "rsa-sha2-256"}));
    // Strict mode is carried over from the context's policy; only the set of names is replaced.
    EXPECT_TRUE(policy->isStrictMode());
    expectContextUntouched();
    EXPECT_EQ(newClient()->getSignaturePolicy(), contextPolicy);

    // Authentication is still pending, so a later one replaces the set again.
    peer->sendPacket(serverSigAlgs("ssh-ed25519,rsa-sha2-256", 2));
    sync(*peer);
    EXPECT_EQ(client->getSignaturePolicy()->getSupportedSignatures(), names({"ssh-ed25519", "rsa-sha2-256"}));
}

// In each block the policy must still be the context's own object, so even an equal copy would
// fail.
TEST_F(TransportExtInfoTest, IgnoredWithoutPairsOnTheServerAndLateAfterAuthentication) {
    {
        SCOPED_TRACE("count 0");
        auto client = newClient();
        auto peer = peerOf(client);
        peer->handshake();
        // The pair is present in the bytes, but the announced count of 0 decides that it is not
        // read.
        peer->sendPacket(extInfoPayload(0, {{"server-sig-algs", "rsa-sha2-256"}}));
        sync(*peer);
        EXPECT_EQ(client->getSignaturePolicy(), contextPolicy);
    }
    {
        SCOPED_TRACE("server role");
        auto server = newServer();
        auto peer = peerOf(server);
        peer->handshake();
        peer->sendPacket(serverSigAlgs("rsa-sha2-256", 2));
        sync(*peer);
        EXPECT_EQ(server->getSignaturePolicy(), contextPolicy);
    }
    {
        SCOPED_TRACE("not first after NEWKEYS once authenticated");
        auto client = newClient();
        auto peer = peerOf(client);
        peer->handshake();
        client->getAuthenticatedFuture()->done(true);
        // Takes the place directly after NEWKEYS, so the extension information that follows is no
        // longer first. Together with the completed authentication this makes it too late.
        peer->sendPacket(ignorePayload());
        peer->sendPacket(serverSigAlgs("rsa-sha2-256", 2));
        sync(*peer);
        EXPECT_EQ(client->getSignaturePolicy(), contextPolicy);
    }
    expectContextUntouched();
}

// Pairs are applied as they are read: the second one narrows the policy, then the promised third
// runs past the payload and the connection fails. The narrowed set stays on the closed connection
// and does not reach the context.
TEST_F(TransportExtInfoTest, CountBeyondThePairsFailsAfterThePairsTookEffect) {
    auto client = newClient();
    auto peer = peerOf(client);
    peer->handshake();
    peer->sendPacket(serverSigAlgs("rsa-sha2-256", 3));
    auto fields = peer->expectDisconnect();
    EXPECT_EQ(fields.description, GENERIC_FAILURE);
    EXPECT_EQ(client->getSignaturePolicy()->getSupportedSignatures(), names({"rsa-sha2-256"}));
    expectContextUntouched();
}

}  // namespace
}  // namespace brenlow::ssh::test
