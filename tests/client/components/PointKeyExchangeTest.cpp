// The base's phase check and classic exchange hash, and the curve25519 and ECDH exchanges fed
// hostile server values over a transport that only records what is posted.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/SshMessage.h"
#include "client/components/Curve25519SHA256Client.h"
#include "client/components/DiffieHellmanEcdh.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/Curve25519.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace client::components {
namespace {

// The secret's bytes, for comparing with an expected value.
std::vector<std::uint8_t> secretBytes(const common::util::SecretBytes& secret) {
    return {secret.span().begin(), secret.span().end()};
}

using Bytes = std::vector<std::uint8_t>;
using common::ssh::SshException;
using common::ssh::components::SecurityLevel;

// Nothing goes out: a message is serialized as it is posted, and posted[i] belongs with flags[i].
// The stored bytes start with the message id, so posted[0][0] is the id of the first message.
// newKeys counts calls, which lets a test tell one NEWKEYS from two.
class RecordingTransport : public brenlow::ssh::test::FakeSshTransport {
public:
    using FakeSshTransport::FakeSshTransport;
    void postMessage(std::shared_ptr<brenlow::ssh::SshMessage> message, bool keyExchange) override {
        common::util::ByteArrayWriter out;
        message->writeMessageIntoBuffer(out);
        posted.push_back(out.toByteArray());
        flags.push_back(keyExchange);
    }
    void sendNewKeys() override { ++newKeys; }

    std::vector<Bytes> posted;
    std::vector<bool> flags;
    int newKeys = 0;
};

// Opens the base to the tests: a settable name and direct access to the hash inputs.
class ProbeExchange : public SshKeyExchangeClient {
public:
    // The phase test varies nothing but this name, so the message order has to follow from
    // getAlgorithm(). The security level and priority are fillers that no test reads.
    explicit ProbeExchange(std::string name, std::string hash = "SHA-256")
        : SshKeyExchangeClient(std::move(hash), SecurityLevel::STRONG, 1), name_(std::move(name)) {}
    std::string getAlgorithm() const override { return name_; }
    // Does nothing, so a probe stays at phase 0 and its hash inputs are what setInputs gave it.
    void init(brenlow::ssh::SshTransport&, const std::string&, const std::string&, std::span<const std::uint8_t>,
              std::span<const std::uint8_t>, std::shared_ptr<common::ssh::components::SshPrivateKey>,
              std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) override {}
    bool processMessage(std::span<const std::uint8_t>) override { return false; }

    // Takes the inputs in the order RFC 4253 hashes them. e and f come as numbers, while k is
    // already an mpint body, with its leading zero byte if the top bit is set.
    void setInputs(std::string vc, std::string vs, Bytes ic, Bytes is, Bytes ks, common::util::BigInteger e,
                   common::util::BigInteger f, Bytes k) {
        clientIdentification_ = std::move(vc);
        serverIdentification_ = std::move(vs);
        clientKexInit_ = std::move(ic);
        serverKexInit_ = std::move(is);
        hostKey_ = std::move(ks);
        e_ = std::move(e);
        f_ = std::move(f);
        secret_ = common::util::SecretBytes(std::move(k));
    }

    // The three values verifyHostKeySignature is tested with here, which lets that check run
    // without a handshake or a computed hash.
    void setSigned(Bytes hostKey, Bytes signature, Bytes hash) {
        hostKey_ = std::move(hostKey);
        signature_ = std::move(signature);
        exchangeHash_ = std::move(hash);
    }

private:
    std::string name_;
};

// With an empty accepted list the refused number is tried at phase 0, which covers a message that
// is valid for the method but comes too early.
struct PhaseCase {
    std::string algorithm;
    std::vector<int> accepted;  // in this order, each advancing the phase
    int refused;                // then this one fails
};

// Group exchange expects 31 and then 33, so 33 is refused at phase 0 and a second 31 at phase 2.
// The single-reply methods take 31 once, and 30, which their client sends itself, is refused when
// it arrives.
TEST(SshKeyExchangeClientTest, PhaseCheckFollowsTheMethodsMessageOrder) {
    const std::vector<PhaseCase> cases = {
        {"diffie-hellman-group-exchange-sha256", {31, 33}, 31},
        {"diffie-hellman-group-exchange-sha256", {}, 33},
        {"rsa2048-sha256", {30, 32}, 30},
        {"rsa2048-sha256", {}, 31},
        {"curve25519-sha256", {31}, 31},
        {"ecdh-sha2-nistp256", {}, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm + " refusing " + std::to_string(c.refused));
        ProbeExchange exchange(c.algorithm);
        for (int number : c.accepted)
            EXPECT_TRUE(exchange.acceptKeyExchangeMessage(number));
        // The phase is the number of messages taken so far. For {31, 33} it is 2, and the expected
        // text ends in "31 at client phase 2".
        const int phase = exchange.getPhase();
        EXPECT_EQ(phase, static_cast<int>(c.accepted.size()));
        try {
            exchange.acceptKeyExchangeMessage(c.refused);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(std::string(e.what()), "Unexpected key exchange message " + std::to_string(c.refused) +
                                                 " at client phase " + std::to_string(phase));
            EXPECT_EQ(e.getReason(), 3);
        }
        // A refused message must not advance the phase.
        EXPECT_EQ(exchange.getPhase(), phase);
    }
}

// Separates two outcomes: false means the number is not a key exchange message and belongs to
// someone else, while a key exchange message out of order throws. 20 lies below the range 30 to 49
// that SSH reserves for key exchange methods, and 50 lies just above it.
TEST(SshKeyExchangeClientTest, NonKeyExchangeMessagesAreNotTheirsAndLeaveThePhase) {
    ProbeExchange exchange("curve25519-sha256");
    EXPECT_FALSE(exchange.acceptKeyExchangeMessage(20));
    EXPECT_FALSE(exchange.acceptKeyExchangeMessage(50));
    // An empty message has no id byte, so it must give false without reading index 0.
    EXPECT_FALSE(exchange.acceptKeyExchangeMessage(std::span<const std::uint8_t>()));
    const Bytes high = {0xF1};  // read unsigned: 241, not a negative number in range
    EXPECT_FALSE(exchange.acceptKeyExchangeMessage(high));
    EXPECT_EQ(exchange.getPhase(), 0);
    // After four refusals the first expected message is still taken. It also shows that the span
    // overload goes by the first byte and tolerates others behind it.
    EXPECT_TRUE(exchange.acceptKeyExchangeMessage(Bytes{31, 0}));
}

// The flags latch: setting false before the first true is harmless, and setting false afterwards
// is ignored.
TEST(SshKeyExchangeClientTest, NewKeysFlagsOnlyGoFromFalseToTrue) {
    ProbeExchange exchange("curve25519-sha256");
    exchange.setSentNewKeys(false);
    EXPECT_FALSE(exchange.hasSentNewKeys());
    exchange.setSentNewKeys(true);
    exchange.setReceivedNewKeys(true);
    exchange.setSentNewKeys(false);
    exchange.setReceivedNewKeys(false);
    EXPECT_TRUE(exchange.hasSentNewKeys());
    EXPECT_TRUE(exchange.hasReceivedNewKeys());
}

// The RFC 4253 hash written out by hand with OpenSSL, so an order or framing slip shows.
Bytes referenceHash(const char* digest, const std::vector<Bytes>& strings) {
    common::util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), EVP_get_digestbyname(digest), nullptr);
    for (const auto& s : strings) {
        // The length goes in as four big-endian bytes: "SSH-2.0-client" has 14 characters and is
        // preceded by 00 00 00 0E. An mpint is framed the same way, {00, 80, 01} being preceded by
        // 00 00 00 03, so one loop serves strings and numbers as long as the caller passes mpint
        // bodies.
        const std::uint32_t n = static_cast<std::uint32_t>(s.size());
        const std::uint8_t length[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        EVP_DigestUpdate(ctx.get(), length, 4);
        EVP_DigestUpdate(ctx.get(), s.data(), s.size());
    }
    // Sized for the largest digest and then cut to what was written: 20 bytes for SHA-1, 64 for
    // SHA-512.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &size);
    out.resize(size);
    return out;
}

TEST(SshKeyExchangeClientTest, ClassicHashIsTheRfc4253HashOfTheInputs) {
    brenlow::ssh::test::TestSshContext context;
    RecordingTransport transport(context);
    // Pairs the name the exchange is built with and the name OpenSSL looks the digest up by.
    for (auto [name, openssl] : {std::pair{"SHA-1", "SHA1"}, std::pair{"SHA-512", "SHA512"}}) {
        SCOPED_TRACE(name);
        ProbeExchange exchange("diffie-hellman-group14-sha1", name);
        // e with its top bit set needs the mpint's zero byte; f does not.
        const Bytes eBody = {0x00, 0x80, 0x01}, fBody = {0x7F, 0x02}, k = {0x00, 0xC0, 0x33};
        // e is 0x8001, or 32769, and f is 0x7F02, or 32514. If the exchange hashed e without its
        // zero byte, the length prefix would be 2 instead of 3 and the digests would differ. The
        // other inputs have different lengths or contents, so swapping two of them shows as well.
        exchange.setInputs("SSH-2.0-client", "SSH-2.0-server", {20, 1, 2}, {20, 3}, {0, 0, 0, 1, 'x'},
                           common::util::BigInteger::fromTwosComplement(eBody),
                           common::util::BigInteger::fromTwosComplement(fBody), k);
        exchange.calculateExchangeHash();
        // Measures the text without its terminating zero, which must not enter the hash.
        auto text = [](const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); };
        EXPECT_EQ(exchange.getExchangeHash(), referenceHash(openssl, {text("SSH-2.0-client"),
                                                                      text("SSH-2.0-server"),
                                                                      {20, 1, 2},
                                                                      {20, 3},
                                                                      {0, 0, 0, 1, 'x'},
                                                                      eBody,
                                                                      fBody,
                                                                      k}));
    }
    // The constructor takes the unknown name; the error appears when the hash is computed.
    ProbeExchange unknown("diffie-hellman-group14-sha1", "NO-SUCH-DIGEST");
    try {
        unknown.calculateExchangeHash();
        ADD_FAILURE() << "hashed with an unknown digest";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), "NO-SUCH-DIGEST is not supported");
    }
}

// The key pairs are real but the hash is an arbitrary 32 bytes, since verification needs just the
// bytes that were signed.
TEST(SshKeyExchangeClientTest, HostSignatureMustVerifyWithAKeyOfTheSignaturesOwnType) {
    using common::publickey::SshKeyPairGenerator;
    const auto ed25519 = SshKeyPairGenerator::generateKeyPair("ed25519");
    const auto rsa = SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    const Bytes hash(32, 0x5A);
    const Bytes edBlob = ed25519.getPublicKey()->getEncoded();
    const Bytes rsaBlob = rsa.getPublicKey()->getEncoded();
    const Bytes edSignature = ed25519.sign(*ed25519.getPublicKey(), "ssh-ed25519", hash);
    const Bytes rsaSignature = rsa.sign(*rsa.getPublicKey(), "rsa-sha2-256", hash);
    // Flipping the last bit leaves the length fields intact, so the blob still parses and it is
    // the signature value that fails.
    Bytes tampered = edSignature;
    tampered.back() ^= 0x01;

    struct Case {
        std::string label;
        Bytes hostKey, signature;
        bool valid;
    };
    // The type match cannot be a plain string comparison: "rsa-sha2-256" has to pass with a key
    // blob named "ssh-rsa". The two mixed rows use signatures that are genuine for their own key,
    // and the last row claims 9 bytes but carries one.
    const std::vector<Case> cases = {
        {"ed25519", edBlob, edSignature, true},
        {"rsa-sha2-256 over an ssh-rsa blob", rsaBlob, rsaSignature, true},
        {"tampered signature", edBlob, tampered, false},
        {"rsa signature presented with an ed25519 key", edBlob, rsaSignature, false},
        {"ed25519 signature presented with an rsa key", rsaBlob, edSignature, false},
        {"unreadable signature", edBlob, Bytes{0, 0, 0, 9, 'x'}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ProbeExchange exchange("curve25519-sha256");
        exchange.setSigned(c.hostKey, c.signature, hash);
        if (c.valid) {
            EXPECT_NO_THROW(exchange.verifyHostKeySignature());
            continue;
        }
        // The unreadable signature must arrive as the same exception and reason as a wrong one; an
        // exception of another type would escape this catch and fail the test.
        try {
            exchange.verifyHostKeySignature();
            ADD_FAILURE() << "verified";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::KEY_EXCHANGE_FAILED);
        }
    }
}

struct FactoryCase {
    std::shared_ptr<SshKeyExchangeClientFactory> factory;
    std::string name;
    std::string hash;
    std::int32_t priority;
    SecurityLevel level;
};

// The ECDH priorities are 2000 plus the curve's size in bits (2000 + 521 = 2521), and both
// curve25519 names share 5000. The hash grows with the curve, from SHA-256 to SHA-512.
TEST(PointKeyExchangeTest, FactoriesCreateTheirMethodWithItsRegistrationValues) {
    const std::vector<FactoryCase> cases = {
        {std::make_shared<Curve25519SHA256Client::Curve25519SHA256ClientFactory>(), "curve25519-sha256", "SHA-256",
         5000, SecurityLevel::PARANOID},
        {std::make_shared<Curve25519SHA256LibSshClient::Curve25519SHA256LibSshClientFactory>(),
         "curve25519-sha256@libssh.org", "SHA-256", 5000, SecurityLevel::PARANOID},
        {std::make_shared<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>(), "ecdh-sha2-nistp256",
         "SHA-256", 2256, SecurityLevel::STRONG},
        {std::make_shared<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>(), "ecdh-sha2-nistp384",
         "SHA-384", 2384, SecurityLevel::STRONG},
        {std::make_shared<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>(), "ecdh-sha2-nistp521",
         "SHA-512", 2521, SecurityLevel::STRONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A factory answers to exactly one name, and the exchange it creates must report that same
        // name, or a lookup and the negotiated algorithm would disagree.
        EXPECT_EQ(c.factory->getKeys(), std::vector<std::string>{c.name});
        EXPECT_TRUE(c.factory->isEnabledByDefault());
        auto exchange = c.factory->create();
        EXPECT_EQ(exchange->getAlgorithm(), c.name);
        EXPECT_EQ(exchange->getHashAlgorithm(), c.hash);
        EXPECT_EQ(exchange->getPriority(), c.priority);
        EXPECT_EQ(exchange->getSecurityLevel(), c.level);
        EXPECT_NO_THROW(exchange->test());
    }
}

// Builds message 31, the server's reply in both the curve25519 and the ECDH exchange. Each field
// carries a four-byte length: reply({1}, {7}, {2}) is 1F, then 00 00 00 01 01, 00 00 00 01 07 and
// 00 00 00 01 02. The fields are not checked, so a test can put in a malformed point or a made-up
// signature.
Bytes reply(const Bytes& hostKey, const Bytes& serverPublic, const Bytes& signature) {
    common::util::ByteArrayWriter w;
    w.write(static_cast<std::uint8_t>(31));
    w.writeBinaryString(hostKey);
    w.writeBinaryString(serverPublic);
    w.writeBinaryString(signature);
    return w.toByteArray();
}

class ExchangeFixture : public ::testing::Test {
protected:
    brenlow::ssh::test::TestSshContext context;
    // Built from context, so it must stay declared after it: members are initialized in
    // declaration order.
    RecordingTransport transport{context};

    // One-byte KEXINITs are enough because they are merely hashed. The key arguments are null, as
    // these exchanges run the client side without them. On return the exchange has posted its
    // public value and is ready for the reply.
    void start(SshKeyExchangeClient& exchange) {
        exchange.init(transport, "SSH-2.0-c", "SSH-2.0-s", Bytes{20}, Bytes{20}, nullptr, nullptr, false, false);
    }
};

TEST_F(ExchangeFixture, Curve25519PostsItsPublicValueAndAgreesWithTheServer) {
    Curve25519SHA256Client exchange;
    start(exchange);
    ASSERT_EQ(transport.posted.size(), 1u);
    EXPECT_TRUE(transport.flags[0]);
    // One id byte, a four-byte length and the 32-byte public value, which therefore starts at
    // offset 5.
    ASSERT_EQ(transport.posted[0].size(), 1u + 4u + 32u);
    EXPECT_EQ(transport.posted[0][0], 30);
    const Bytes clientPublic(transport.posted[0].begin() + 5, transport.posted[0].end());
    EXPECT_EQ(clientPublic, exchange.getClientPublicValue());

    // processMessage hands back ids it does not handle with false. Neither call moves the phase,
    // since the 31 below is still taken as the first message.
    EXPECT_FALSE(exchange.processMessage(Bytes{30}));
    EXPECT_FALSE(exchange.processMessage(Bytes{32}));

    // The test plays the server with a fixed scalar. Both library calls take their output buffer
    // first; the second combines the server's scalar with the client's posted point, giving the
    // value the client must reach from its own side.
    Bytes serverScalar(32, 0x42), serverPublic(32);
    common::ssh::components::jce::Curve25519::keygen(serverPublic, serverScalar);
    Bytes shared(32);
    common::ssh::components::jce::Curve25519::curve(shared, serverScalar, clientPublic);

    EXPECT_TRUE(exchange.processMessage(reply({1, 2, 3}, serverPublic, {4, 5})));
    // The secret is kept as an mpint body, where a set top bit costs a leading zero byte. The
    // client's key is new in each run, so a comparison with the raw 32 bytes could pass once and
    // fail the next time.
    EXPECT_EQ(secretBytes(exchange.getSecret()), SshKeyExchangeClient::toMpintBody(shared));
    // The host key and signature here are not real, and the reply is still taken: processMessage
    // stores them, and checking them is the separate step verifyHostKeySignature.
    EXPECT_EQ(exchange.getHostKey(), (Bytes{1, 2, 3}));
    EXPECT_EQ(exchange.getSignature(), (Bytes{4, 5}));
    EXPECT_EQ(exchange.getExchangeHash().size(), 32u);
    EXPECT_EQ(transport.newKeys, 1);

    // The first reply moved the phase to 1, so a repeat throws before it can replace the secret or
    // send NEWKEYS again.
    try {
        exchange.processMessage(reply({1, 2, 3}, serverPublic, {4, 5}));
        ADD_FAILURE() << "a second reply was taken";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), "Unexpected key exchange message 31 at client phase 1");
        EXPECT_EQ(e.getReason(), 3);
    }
    EXPECT_EQ(transport.newKeys, 1);
}

TEST_F(ExchangeFixture, Curve25519RefusesHostileServerValuesAndSendsNoNewKeys) {
    // The u-coordinate is little-endian, so setting byte 0 makes the value 1.
    Bytes one(32, 0);
    one[0] = 1;  // u = 1, a point of small order
    // The first two values have the wrong length. The zero and small-order points have the right
    // length, but they force an all-zero shared secret whatever the client's scalar is. The last
    // message promises a 9-byte host key and ends after one byte.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"31 bytes", reply({1}, Bytes(31, 7), {2})},       {"33 bytes", reply({1}, Bytes(33, 7), {2})},
        {"all-zero point", reply({1}, Bytes(32, 0), {2})}, {"small-order point", reply({1}, one, {2})},
        {"truncated", Bytes{31, 0, 0, 0, 9, 1}},
    };
    for (const auto& [label, message] : cases) {
        SCOPED_TRACE(label);
        // A new exchange per case, because a used one may already have moved on from phase 0. The
        // transport is shared, so the NEWKEYS count after the loop covers all five cases.
        Curve25519SHA256Client exchange;
        start(exchange);
        try {
            exchange.processMessage(message);
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to process key exchange");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            // The message and reason are the same for every case; what went wrong is carried by
            // the cause.
            EXPECT_NE(e.getCause(), nullptr);
        }
        EXPECT_TRUE(exchange.getSecret().empty());
    }
    EXPECT_EQ(transport.newKeys, 0);
}

// pointSize is the length of an uncompressed point: one format byte and two coordinates. P-256
// gives 1 + 2 * 32 = 65 and P-384 gives 1 + 2 * 48 = 97. For P-521 the 521 bits need 66 bytes, so
// the size is 133.
struct CurveCase {
    std::function<std::unique_ptr<DiffieHellmanEcdh>()> make;
    std::size_t pointSize;
};

std::vector<CurveCase> curveCases() {
    return {{[] { return std::make_unique<DiffieHellmanEcdhNistp256>(); }, 65},
            {[] { return std::make_unique<DiffieHellmanEcdhNistp384>(); }, 97},
            {[] { return std::make_unique<DiffieHellmanEcdhNistp521>(); }, 133}};
}

TEST_F(ExchangeFixture, EcdhPostsAnUncompressedPointAndAgreesWithAPeerOfTheSameCurve) {
    for (const auto& c : curveCases()) {
        auto exchange = c.make();
        auto server = c.make();
        SCOPED_TRACE(exchange->getAlgorithm());
        // The fixture's transport outlives the loop pass, so without this posted[0] would still be
        // the previous curve's message.
        transport.posted.clear();
        start(*exchange);
        ASSERT_EQ(transport.posted.size(), 1u);
        const Bytes& init = transport.posted[0];
        ASSERT_EQ(init.size(), 1 + 4 + c.pointSize);
        EXPECT_EQ(init[0], 30);
        // Offset 5 is the first byte of the point, after the id and the length; 0x04 marks the
        // uncompressed form.
        EXPECT_EQ(init[5], 0x04);

        // A second instance plays the server: each derives K from the other's point.
        RecordingTransport other(context);
        // The server is a second client object on its own transport, so its posted point does not
        // mix with the one under test. Just K is compared below, since each object counts its own
        // point as the client's value and the two hashes have different inputs.
        server->init(other, "SSH-2.0-c", "SSH-2.0-s", Bytes{20}, Bytes{20}, nullptr, nullptr, false, false);
        const Bytes serverPoint = server->getClientPublicValue();
        ASSERT_TRUE(server->processMessage(reply({9}, exchange->getClientPublicValue(), {8})));
        ASSERT_TRUE(exchange->processMessage(reply({9}, serverPoint, {8})));
        EXPECT_FALSE(exchange->getSecret().empty());
        EXPECT_EQ(secretBytes(exchange->getSecret()), secretBytes(server->getSecret()));
        // K is one coordinate plus at most one zero byte. For P-256 the bound is 65 / 2 + 1 = 33,
        // for P-521 it is 133 / 2 + 1 = 67.
        EXPECT_LE(secretBytes(exchange->getSecret()).size(), c.pointSize / 2 + 1);
    }
}

TEST_F(ExchangeFixture, EcdhRefusesPointsOffTheCurveOrOfAnotherCurve) {
    for (const auto& c : curveCases()) {
        // Run for its public value alone, which gives a genuine point of this curve to damage.
        auto probe = c.make();
        RecordingTransport other(context);
        probe->init(other, "", "", Bytes{20}, Bytes{20}, nullptr, nullptr, false, false);
        Bytes offCurve = probe->getClientPublicValue();
        offCurve.back() ^= 0x01;  // y changed: no longer on the curve
        // Keeps the format byte and x: 33 bytes for P-256. The flipped bit was in y, at the far
        // end, so x still belongs to a real point and 0x02 makes this a valid compressed encoding.
        // It has to be refused for its form.
        Bytes compressed(offCurve.begin(), offCurve.begin() + 1 + (c.pointSize - 1) / 2);
        compressed[0] = 0x02;
        // P-256 is given a P-384 point, and the other two curves are given a P-256 point. The
        // foreign point is valid on its own curve.
        auto foreignExchange = (c.pointSize == 65 ? curveCases()[1] : curveCases()[0]).make();
        foreignExchange->init(other, "", "", Bytes{20}, Bytes{20}, nullptr, nullptr, false, false);
        const Bytes foreign = foreignExchange->getClientPublicValue();
        const std::vector<std::pair<std::string, Bytes>> cases = {
            {"off the curve", offCurve},
            {"point at infinity", Bytes{0x00}},
            {"empty", Bytes{}},
            {"all zero coordinates",
             [&] {
                 // Right length and right format byte, so the coordinates are all that is wrong:
                 // (0, 0) satisfies none of these curve equations.
                 Bytes b(c.pointSize, 0);
                 b[0] = 0x04;
                 return b;
             }()},
            {"compressed form", compressed},
            {"wrong length", Bytes(c.pointSize + 1, 0x04)},
            {"a point of another curve", foreign},
        };
        for (const auto& [label, point] : cases) {
            SCOPED_TRACE(probe->getAlgorithm() + ": " + label);
            auto exchange = c.make();
            start(*exchange);
            try {
                exchange->processMessage(reply({1}, point, {2}));
                ADD_FAILURE() << "accepted";
            } catch (const SshException& e) {
                // A bad point is reported here as KEY_EXCHANGE_FAILED, unlike the curve25519
                // exchange, which reports INTERNAL_ERROR. The underlying error is again kept as
                // the cause.
                EXPECT_EQ(e.getReason(), SshException::KEY_EXCHANGE_FAILED);
                EXPECT_NE(e.getCause(), nullptr);
            }
            EXPECT_TRUE(exchange->getSecret().empty());
        }
    }
    EXPECT_EQ(transport.newKeys, 0);
}

}  // namespace
}  // namespace client::components
