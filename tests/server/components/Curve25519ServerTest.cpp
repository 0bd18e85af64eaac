// The server's curve25519 exchange and the base it stands on, run against our client's exchange
// over two recording transports: both must agree on K and H, and the client must accept the
// server's signature over H.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/SshMessage.h"
#include "client/components/Curve25519SHA256Client.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "server/components/Curve25519SHA256LibSshServer.h"
#include "server/components/ServerKeyExchanges.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace server::components {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::ssh::SshException;
using common::ssh::components::SecurityLevel;
using common::ssh::components::SshKeyPair;

// Keeps what an exchange sends instead of passing it on, so a test can carry the bytes to the
// other side by hand or check that nothing was sent.
class RecordingTransport : public brenlow::ssh::test::FakeSshTransport {
public:
    using FakeSshTransport::FakeSshTransport;
    // The message is encoded at once and its bytes kept, which is the form processMessage takes on
    // the other side.
    void postMessage(std::shared_ptr<brenlow::ssh::SshMessage> message, bool keyExchange) override {
        common::util::ByteArrayWriter out;
        message->writeMessageIntoBuffer(out);
        posted.push_back(out.toByteArray());
        flags.push_back(keyExchange);
    }
    void sendNewKeys() override { ++newKeys; }

    // posted and flags grow together: flags[i] is the keyExchange argument given with posted[i].
    std::vector<Bytes> posted;
    std::vector<bool> flags;
    int newKeys = 0;
};

// One pair for the whole run, made at the first call. Both sides of a comparison must use the same
// pair, as the host key is part of what they check.
const SshKeyPair& ed25519() {
    static const SshKeyPair pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519");
    return pair;
}
const SshKeyPair& rsa() {
    static const SshKeyPair pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    return pair;
}

// The span only views the local secret, so the bytes are copied out before it goes away.
Bytes secretOf(const brenlow::ssh::SshKeyExchange& exchange) {
    const auto secret = exchange.getSecret();
    return {secret.span().begin(), secret.span().end()};
}

// Both sides are given the same four values because the hash H covers them; a difference in one
// would give two different hashes.
const std::string V_C = "SSH-2.0-client";
const std::string V_S = "SSH-2.0-server";
const Bytes I_C{20, 1, 1};
const Bytes I_S{20, 2, 2};

// One exchange: the client's INIT through the server and the reply back through the client.
struct Exchange {
    // Declaration order matters: the transports are built from the context, and the client and
    // server are destroyed before the transports they were initialised with.
    brenlow::ssh::test::TestSshContext context;
    RecordingTransport clientTransport{context};
    RecordingTransport serverTransport{context};
    client::components::Curve25519SHA256Client client;
    std::unique_ptr<brenlow::ssh::SshKeyExchange> server;

    // The client's init posts its INIT straight away, so clientInit() has a message as soon as the
    // constructor is done. Only the server gets the guess flags and the host key; the client has
    // no key of its own and passes null for both halves.
    Exchange(const SshKeyExchangeServerFactory& factory, const SshKeyPair& hostKey, bool firstPacketFollows = false,
             bool guessRight = true)
        : server(factory.create()) {
        client.init(clientTransport, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
        server->init(serverTransport, V_C, V_S, I_C, I_S, hostKey.getPrivateKey(), hostKey.getPublicKey(),
                     firstPacketFollows, guessRight);
    }
    // The phase is read through the server base class. The cast to a reference throws
    // std::bad_cast should a factory make an exchange of another family.
    server::components::SshKeyExchangeServer& base() { return dynamic_cast<SshKeyExchangeServer&>(*server); }
    const Bytes& clientInit() const { return clientTransport.posted.at(0); }
};

// A client INIT carrying `q` as Q_C.
Bytes initWith(const Bytes& q) {
    // The layout is the message number, a four-byte length and the value. Bytes(31, 9) thus
    // becomes 30, 0, 0, 0, 31 and then thirty-one nines: a well-formed message around a value of
    // the wrong size.
    common::util::ByteArrayWriter w;
    w.write(SshKeyExchangeServer::SSH_MSG_KEX_ECDH_INIT);
    w.writeBinaryString(q);
    return w.toByteArray();
}

struct AgreeCase {
    const char* name;
    std::shared_ptr<SshKeyExchangeServerFactory> factory;
    std::string algorithm;
    std::int32_t priority;
    // A function rather than a pair, so that listing the cases generates no key; the pair is made
    // when the test first calls it.
    const SshKeyPair& (*hostKey)();
};

class Curve25519AgreementTest : public ::testing::TestWithParam<AgreeCase> {};

// Walks one exchange through: the client's INIT goes to the server, the one message the server
// posts goes back to the client, and then the results of the two sides are compared.
TEST_P(Curve25519AgreementTest, BothSidesAgreeAndTheClientAcceptsTheSignature) {
    const AgreeCase& c = GetParam();
    Exchange x(*c.factory, c.hostKey());
    EXPECT_EQ(x.server->getAlgorithm(), c.algorithm);
    EXPECT_EQ(x.server->getPriority(), c.priority);
    EXPECT_EQ(x.server->getSecurityLevel(), SecurityLevel::PARANOID);
    EXPECT_EQ(x.server->getHashAlgorithm(), "SHA-256");
    EXPECT_EQ(x.server->getProvider(), "");
    // init sends nothing and makes no key pair yet.
    EXPECT_TRUE(x.serverTransport.posted.empty());

    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    ASSERT_EQ(x.serverTransport.posted.size(), 1u);
    // The reply is posted as a key exchange message.
    EXPECT_TRUE(x.serverTransport.flags.at(0));
    // The single processMessage call does all of the server's part: it posts the reply, sends its
    // new keys once and moves from phase 0 to phase 1.
    EXPECT_EQ(x.serverTransport.newKeys, 1);
    EXPECT_EQ(x.base().getPhase(), 1);

    const Bytes& reply = x.serverTransport.posted.at(0);
    ASSERT_TRUE(x.client.processMessage(reply));
    EXPECT_EQ(x.clientTransport.newKeys, 1);
    // Each side computes the hash by itself, so equality shows that they used the same versions,
    // payloads, host key, public values and secret.
    EXPECT_EQ(x.client.getExchangeHash(), x.server->getExchangeHash());
    EXPECT_EQ(x.client.getExchangeHash().size(), 32u);
    EXPECT_EQ(secretOf(x.client), secretOf(*x.server));
    EXPECT_EQ(x.client.getHostKey(), c.hostKey().getPublicKey()->getEncoded());
    // Checking the signature is a separate call; processMessage returning true does not stand for
    // it.
    EXPECT_NO_THROW(x.client.verifyHostKeySignature());

    // The reply's signature blob names the host key's signing algorithm around the raw signature.
    common::util::ByteArrayReader blob(x.client.getSignature());
    EXPECT_EQ(blob.readString(), c.hostKey().getPublicKey()->getSigningAlgorithm());
    // The reader has moved past the algorithm name, so this is the inner string. The server's
    // getSignature() returns the raw signature, the client's the whole blob.
    EXPECT_EQ(blob.readBinaryString(), x.server->getSignature());
}

// The two names run the same exchange and differ in priority, 5001 against 5000. The RSA row
// repeats the first with a host key whose signature has another form.
INSTANTIATE_TEST_SUITE_P(
    NamesAndHostKeys, Curve25519AgreementTest,
    ::testing::Values(AgreeCase{"modernEd25519",
                                std::make_shared<Curve25519SHA256Server::Curve25519SHA256ServerFactory>(),
                                "curve25519-sha256", 5001, &ed25519},
                      AgreeCase{"libsshEd25519",
                                std::make_shared<Curve25519SHA256LibSshServer::Curve25519SHA256LibSshServerFactory>(),
                                "curve25519-sha256@libssh.org", 5000, &ed25519},
                      AgreeCase{"modernRsa", std::make_shared<Curve25519SHA256Server::Curve25519SHA256ServerFactory>(),
                                "curve25519-sha256", 5001, &rsa}),
    [](const ::testing::TestParamInfo<AgreeCase>& info) { return std::string(info.param.name); });

// Two exchanges from one factory with the same host key and inputs must still differ in the
// server's value, or the key pair would be shared between connections.
TEST(Curve25519ServerTest, EachExchangeMakesAFreshServerValue) {
    const Curve25519SHA256Server::Curve25519SHA256ServerFactory factory;
    Exchange first(factory, ed25519());
    Exchange second(factory, ed25519());
    ASSERT_TRUE(first.server->processMessage(first.clientInit()));
    ASSERT_TRUE(second.server->processMessage(second.clientInit()));
    // The cast to the libssh class also fits objects made by the other factory, because
    // Curve25519SHA256Server derives from it.
    const auto& a = dynamic_cast<const Curve25519SHA256LibSshServer&>(*first.server);
    const auto& b = dynamic_cast<const Curve25519SHA256LibSshServer&>(*second.server);
    EXPECT_EQ(a.getServerPublicValue().size(), 32u);
    EXPECT_NE(a.getServerPublicValue(), b.getServerPublicValue());
}

struct RefusalCase {
    const char* name;
    Bytes init;
    std::string message;
    int reason;
};

class Curve25519RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A refused INIT throws once with one reason and sends nothing: the transport's disconnect is
// the only report.
TEST_P(Curve25519RefusalTest, RefusesTheClientValueAndSendsNothing) {
    const Curve25519SHA256Server::Curve25519SHA256ServerFactory factory;
    Exchange x(factory, ed25519());
    try {
        x.server->processMessage(GetParam().init);
        // Reached only if nothing was thrown; FAIL also leaves the test, so the checks below run
        // after a refusal.
        FAIL() << "accepted";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), GetParam().message);
        EXPECT_EQ(e.getReason(), GetParam().reason);
    }
    EXPECT_TRUE(x.serverTransport.posted.empty());
    EXPECT_EQ(x.serverTransport.newKeys, 0);
    // The exchange does not disconnect by itself; the exception carries the reason to its caller.
    EXPECT_TRUE(x.serverTransport.disconnectCalls().empty());
    // No hash is left behind that could be taken for the result of a finished exchange.
    EXPECT_TRUE(x.server->getExchangeHash().empty());
}

// In the first two rows the length prefix matches the data, so reading succeeds and the size check
// refuses. In "truncated" the prefix promises 32 bytes and two follow, so the read itself fails.
INSTANTIATE_TEST_SUITE_P(
    ClientValues, Curve25519RefusalTest,
    ::testing::Values(
        RefusalCase{"short", initWith(Bytes(31, 9)), "The client's curve25519 public value is 31 bytes, not 32",
                    SshException::KEY_EXCHANGE_FAILED},
        RefusalCase{"long", initWith(Bytes(33, 9)), "The client's curve25519 public value is 33 bytes, not 32",
                    SshException::KEY_EXCHANGE_FAILED},
        // The point of order one (u = 0) forces the all-zero secret.
        RefusalCase{"smallOrder", initWith(Bytes(32, 0)), "The curve25519 shared secret is zero",
                    SshException::KEY_EXCHANGE_FAILED},
        // A read failure has no text of its own: the message names its type.
        RefusalCase{"truncated", Bytes{30, 0, 0, 0, 32, 1, 2}, "IOException", SshException::KEY_EXCHANGE_FAILED}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The first INIT moves the server to phase 1, where message 30 is no longer due. The repeat throws
// and posts nothing, so the count of replies stays at one.
TEST(Curve25519ServerTest, ASecondInitIsOutOfPhase) {
    const Curve25519SHA256Server::Curve25519SHA256ServerFactory factory;
    Exchange x(factory, ed25519());
    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    try {
        x.server->processMessage(x.clientInit());
        FAIL() << "accepted";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected key exchange message 30 at server phase 1");
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
    }
    EXPECT_EQ(x.serverTransport.posted.size(), 1u);
    // A message with another number, or an empty one, is declined with false instead of an
    // exception, even at phase 1.
    EXPECT_FALSE(x.server->processMessage(Bytes{31}));
    EXPECT_FALSE(x.server->processMessage(Bytes{}));
}

// When the client sent its first packet on a wrong guess, the server must skip exactly one INIT
// and answer the next.
TEST(Curve25519ServerTest, AWronglyGuessedInitIsDroppedAndTheNextOneServed) {
    const Curve25519SHA256Server::Curve25519SHA256ServerFactory factory;
    Exchange x(factory, ed25519(), /*firstPacketFollows=*/true, /*guessRight=*/false);
    // The value has the right length, so it is the guess flag that stops it from being answered.
    // The result is true because the message was consumed.
    EXPECT_TRUE(x.server->processMessage(initWith(Bytes(32, 7))));
    // Had the dropped message advanced the phase, the real INIT would be refused as out of phase.
    EXPECT_EQ(x.base().getPhase(), 0);
    EXPECT_TRUE(x.serverTransport.posted.empty());
    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    ASSERT_TRUE(x.client.processMessage(x.serverTransport.posted.at(0)));
    // Agreement here also shows that the dropped value did not enter the server's hash.
    EXPECT_EQ(x.client.getExchangeHash(), x.server->getExchangeHash());
}

// The counterpart of the wrong guess: firstPacketFollows alone must not cause a skip, so the first
// INIT gets its reply.
TEST(Curve25519ServerTest, ARightlyGuessedInitIsTheRealOne) {
    const Curve25519SHA256Server::Curve25519SHA256ServerFactory factory;
    Exchange x(factory, ed25519(), /*firstPacketFollows=*/true, /*guessRight=*/true);
    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    EXPECT_EQ(x.serverTransport.posted.size(), 1u);
}

// Signs garbage for the first `bad` signatures, then signs for real.
class FlakySigner : public common::ssh::components::SshPrivateKey {
public:
    FlakySigner(std::shared_ptr<common::ssh::components::SshPrivateKey> real, int bad)
        : real_(std::move(real)), bad_(bad) {}
    std::string getAlgorithm() const override { return real_->getAlgorithm(); }
    EVP_PKEY* getJCEPrivateKey() const override { return real_->getJCEPrivateKey(); }
    // Forwards to the two-argument form, so a signature is counted once whichever form is called.
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data) const override {
        return sign(data, getAlgorithm());
    }
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> data, std::string_view algorithm) const override {
        ++calls;
        std::vector<std::uint8_t> signature = real_->sign(data, algorithm);
        // Flipping one bit of the last byte keeps the length but makes the signature fail to
        // verify. With bad_ = 1, call 1 is spoilt and call 2 is left as it is.
        if (calls <= bad_) signature.back() ^= 0x01;
        return signature;
    }
    bool equals(const SshPrivateKey& other) const override { return this == &other; }
    std::size_t hashCode() const override { return 0; }

    // Mutable because sign() is const; the test reads it to learn how often the server signed.
    mutable int calls = 0;

private:
    std::shared_ptr<common::ssh::components::SshPrivateKey> real_;
    int bad_;
};

// The server verifies its own signature before replying and makes at most four attempts. Three bad
// ones still succeed at the fourth call; four bad ones use up the attempts and the exchange fails.
TEST(SshKeyExchangeServerTest, SelfCheckSignsAgainUntilASignatureVerifies) {
    struct Case {
        int bad;
        int expectedCalls;
        bool succeeds;
    };
    for (const Case c : {Case{0, 1, true}, Case{1, 2, true}, Case{3, 4, true}, Case{4, 4, false}}) {
        SCOPED_TRACE("bad signatures: " + std::to_string(c.bad));
        auto signer = std::make_shared<FlakySigner>(ed25519().getPrivateKey(), c.bad);
        brenlow::ssh::test::TestSshContext context;
        RecordingTransport clientTransport(context);
        RecordingTransport serverTransport(context);
        client::components::Curve25519SHA256Client client;
        Curve25519SHA256Server server;
        client.init(clientTransport, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
        // The signer is paired with the real public key, so a spoilt signature fails the check and
        // an unspoilt one passes.
        server.init(serverTransport, V_C, V_S, I_C, I_S, signer, ed25519().getPublicKey(), false, true);
        if (c.succeeds) {
            ASSERT_TRUE(server.processMessage(clientTransport.posted.at(0)));
            ASSERT_TRUE(client.processMessage(serverTransport.posted.at(0)));
            EXPECT_NO_THROW(client.verifyHostKeySignature());
        } else {
            try {
                server.processMessage(clientTransport.posted.at(0));
                FAIL() << "accepted";
            } catch (const SshException& e) {
                EXPECT_EQ(std::string(e.what()), "Detected invalid signautre from private key!");
                EXPECT_EQ(e.getReason(), 61440);
            }
            // A signature that failed the check never leaves the server.
            EXPECT_TRUE(serverTransport.posted.empty());
        }
        // For bad = 1 this is 2: signing stops at the first signature that verifies, not after a
        // fixed number of rounds.
        EXPECT_EQ(signer->calls, c.expectedCalls);
    }
}

// Opens the phase check to names of other families.
class NamedExchange : public SshKeyExchangeServer {
public:
    // The hash, level and priority are placeholders for the base class; the phase check depends on
    // the name returned by getAlgorithm().
    explicit NamedExchange(std::string name) : SshKeyExchangeServer("SHA-256", SecurityLevel::STRONG, 1), name_(name) {}
    std::string getAlgorithm() const override { return name_; }
    // Does nothing, as the phase check needs neither transport nor keys.
    void init(brenlow::ssh::SshTransport&, const std::string&, const std::string&, std::span<const std::uint8_t>,
              std::span<const std::uint8_t>, std::shared_ptr<common::ssh::components::SshPrivateKey>,
              std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) override {}
    bool processMessage(std::span<const std::uint8_t>) override { return false; }

private:
    std::string name_;
};

// Each row feeds the accepted messages in turn and then tries one that is not due at the phase
// reached. The same number can be right for one method and wrong for another: 30 opens curve25519
// but is refused by rsa2048, which starts with 31.
TEST(SshKeyExchangeServerTest, PhaseCheckFollowsTheMethodsMessageOrder) {
    struct PhaseCase {
        std::string algorithm;
        std::vector<int> accepted;  // in this order, each advancing the phase
        int refused;                // then this one fails
    };
    // Group exchange may open with 30 or 34 and then takes 32. In the second row 34 and 32 lead to
    // phase 2, where 30 is refused; in the third, 32 is refused because nothing came before it.
    const std::vector<PhaseCase> cases = {
        {"diffie-hellman-group-exchange-sha256", {30, 32}, 32},
        {"diffie-hellman-group-exchange-sha256", {34, 32}, 30},
        {"diffie-hellman-group-exchange-sha256", {}, 32},
        {"rsa2048-sha256", {31}, 31},
        {"rsa2048-sha256", {}, 30},
        {"curve25519-sha256", {30}, 30},
        {"ecdh-sha2-nistp256", {}, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm + " refusing " + std::to_string(c.refused));
        NamedExchange exchange(c.algorithm);
        for (int number : c.accepted)
            EXPECT_TRUE(exchange.acceptKeyExchangeMessage(Bytes{static_cast<std::uint8_t>(number)}));
        const int phase = exchange.getPhase();
        // Each accepted message advances the phase by one, so the phase equals the number
        // accepted, and 0 for the rows with an empty list.
        EXPECT_EQ(phase, static_cast<int>(c.accepted.size()));
        try {
            exchange.validateKeyExchangeMessage(c.refused);
            FAIL() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(std::string(e.what()), "Unexpected key exchange message " + std::to_string(c.refused) +
                                                 " at server phase " + std::to_string(phase));
            EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
        }
        // A refusal must leave the phase as it was.
        EXPECT_EQ(exchange.getPhase(), phase);
        // Not an algorithm message: declined without a failure or a phase change.
        EXPECT_FALSE(exchange.acceptKeyExchangeMessage(Bytes{}));
        // 29 and 50 lie just outside 30 to 49, the range SSH reserves for messages of the key
        // exchange method.
        EXPECT_FALSE(exchange.acceptKeyExchangeMessage(Bytes{29}));
        EXPECT_FALSE(exchange.acceptKeyExchangeMessage(Bytes{50}));
        EXPECT_EQ(exchange.getPhase(), phase);
    }
}

// The flags work as latches: setting false is ignored once true has been set, so a later call
// cannot undo the record of new keys.
TEST(SshKeyExchangeServerTest, NewKeysFlagsOnlyGoFromFalseToTrue) {
    NamedExchange exchange("curve25519-sha256");
    EXPECT_FALSE(exchange.hasSentNewKeys());
    exchange.setSentNewKeys(false);
    EXPECT_FALSE(exchange.hasSentNewKeys());
    exchange.setSentNewKeys(true);
    exchange.setSentNewKeys(false);
    EXPECT_TRUE(exchange.hasSentNewKeys());
    // The two directions are kept apart: having sent new keys says nothing about having received
    // them.
    EXPECT_FALSE(exchange.hasReceivedNewKeys());
    exchange.setReceivedNewKeys(true);
    EXPECT_TRUE(exchange.hasReceivedNewKeys());
}

// Creates an exchange from each registered factory and runs its self-test.
TEST(ServerKeyExchangesTest, OfferOrderAndSelfTest) {
    std::vector<std::string> names;
    for (const auto& factory : registeredServerKeyExchanges()) {
        auto exchange = factory->create();
        EXPECT_NO_THROW(exchange->test());
        // An assertion, because front() on an empty list would be undefined.
        ASSERT_EQ(factory->getKeys().size(), 1u);
        // The name a factory is registered under must be the one its exchange reports, or a lookup
        // by name would yield a different method.
        EXPECT_EQ(factory->getKeys().front(), exchange->getAlgorithm());
        names.push_back(exchange->getAlgorithm());
    }
    // This is registration order, not priority: the libssh name comes first although its priority
    // is the lower one. The sixteen names include four SHA-1 methods, which a STRONG context
    // leaves out to offer twelve.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "curve25519-sha256@libssh.org", "curve25519-sha256", "ecdh-sha2-nistp256", "ecdh-sha2-nistp384",
                  "ecdh-sha2-nistp521", "diffie-hellman-group14-sha1", "diffie-hellman-group14-sha256",
                  "diffie-hellman-group15-sha512", "diffie-hellman-group16-sha512", "diffie-hellman-group17-sha512",
                  "diffie-hellman-group18-sha512", "diffie-hellman-group1-sha1", "diffie-hellman-group-exchange-sha1",
                  "diffie-hellman-group-exchange-sha256", "rsa1024-sha1", "rsa2048-sha256"}));
}

}  // namespace
}  // namespace server::components
