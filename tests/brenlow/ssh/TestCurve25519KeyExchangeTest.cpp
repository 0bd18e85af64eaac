/*
 * Exercises the curve25519 exchange in three settings. Most tests use Exchange, which joins a
 * client and a server through two recording transports, so a test can inspect, alter or withhold
 * each message before passing it on. A second group fixes the scalars and compares public values,
 * K, H and the signature with the answers of a Python script. The last group speaks plain SSH
 * packets to a real sshd over a socket and feeds its reply to the client. The independent peers
 * matter because a mistake shared by both of our roles would still let them agree with each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestCurve25519KeyExchange.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/jce/Curve25519.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

// The test-only curve25519-sha256 exchange: client against server through a fake transport pair,
// against an independent computation in python3-cryptography, and as a client of OpenSSH's sshd,
// whose signature over H is the strongest check that H and K are computed as a peer computes them.
namespace brenlow::ssh::test {
namespace {

// The secret's bytes, for comparing with an expected value.
std::vector<std::uint8_t> secretBytes(const common::util::SecretBytes& secret) {
    return {secret.span().begin(), secret.span().end()};
}

using common::ssh::SshException;
using common::ssh::components::SshKeyPair;
using Bytes = std::vector<std::uint8_t>;

// The identifications enter the hash without a line ending; PlainPackets::writeLine adds CR LF for
// the wire.
const std::string CLIENT_ID = "SSH-2.0-TolvaneTest_client";
const std::string SERVER_ID = "SSH-2.0-TolvaneTest_server";
constexpr const char* PYTHON = "/usr/bin/python3";

// Empty input becomes "-" so that it still fills a place on the oracle's command line, where an
// empty word would shift the arguments after it. The byte 5e gives "5e": high half first, then low
// half.
std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text.empty() ? "-" : text;
}

Bytes unhex(const std::string& text) {
    Bytes bytes;
    // Takes two digits at a time, so "4a5d" gives 4a and 5d. A lone last digit is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes payloadOf(SshMessage& message) {
    common::util::ByteArrayWriter writer;
    message.writeMessageIntoBuffer(writer);
    return writer.toByteArray();
}

// The side of a transport a key exchange sees: posted messages and NEWKEYS are recorded in order,
// for the test to hand to the other side (or to tamper with first). Nothing else is reachable.
class FakeKexTransport : public SshTransport {
public:
    // A message as it was when posted, with the flag that tells the transport it belongs to the
    // key exchange.
    struct Posted {
        Bytes payload;
        bool keyExchangeMessage;
    };
    std::vector<Posted> posted;
    std::vector<std::string> events;  // "post <number>" and "newkeys", in order
    int newKeysSent = 0;

    // Takes the oldest posted payload; fails the test when there is none.
    Bytes take() {
        if (posted.empty()) {
            // A non-fatal failure, because take returns a value and a fatal gtest assertion cannot
            // be used in such a function. The caller goes on with an empty payload.
            ADD_FAILURE() << "nothing was posted";
            return {};
        }
        Bytes payload = posted.front().payload;
        // Only the payload queue shrinks; events keeps the complete history, so tests can check
        // the order after taking messages.
        posted.erase(posted.begin());
        return payload;
    }

    // The message is serialised at once, so the recorded bytes cannot change later. An empty
    // payload is logged as number -1 instead of reading a first byte that is not there.
    void postMessage(std::shared_ptr<SshMessage> message, bool keyExchangeMessage) override {
        Bytes payload = payloadOf(*message);
        events.push_back("post " + std::to_string(payload.empty() ? -1 : payload[0]));
        posted.push_back({std::move(payload), keyExchangeMessage});
        message->messageSent(sequence_++);
    }
    void postMessage(std::shared_ptr<SshMessage> message) override { postMessage(std::move(message), false); }
    // Records the call without touching the exchange's own NEWKEYS flags, which is why the tests
    // still find them false after an exchange.
    void sendNewKeys() override {
        events.push_back("newkeys");
        ++newKeysSent;
    }

    // From here on, members that would need real transport state throw, so an exchange that starts
    // to depend on one fails its test. The others return fixed neutral values.
    SshContext& getContext() override { throw unreachable(); }
    std::shared_ptr<Connection> getSshConnection() override { return nullptr; }
    std::string getUUID() const override { return "fake"; }
    std::string getRemoteIdentification() override { throw unreachable(); }
    std::string getLocalIdentification() override { throw unreachable(); }
    platform::InetSocketAddress getRemoteAddress() override { throw unreachable(); }
    platform::InetSocketAddress getLocalAddress() override { throw unreachable(); }
    bool isServerMode() override { throw unreachable(); }
    std::int32_t getState() const override { return PERFORMING_KEYEXCHANGE; }
    bool isDisconnectStarted() const override { return false; }
    std::vector<std::uint8_t> getSessionIdentifier() override { return {}; }
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() override { return nullptr; }
    void disconnect(std::int32_t, std::optional<std::string>) override { throw unreachable(); }
    void kill() override { throw unreachable(); }
    void enablePostAuthCompression() override { throw unreachable(); }
    std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() override { return nullptr; }
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() override { return nullptr; }
    void addTask(int, std::shared_ptr<common::ssh::ConnectionAwareTask>) override { throw unreachable(); }

private:
    // Returns the exception instead of throwing it, so the overrides can write a throw expression
    // and need no return value of their own.
    static platform::IllegalStateException unreachable() {
        return platform::IllegalStateException("a key exchange has no business here");
    }
    // Handed to messageSent, which the exchange's messages ignore, so the starting value has no
    // effect on the results.
    std::uint64_t sequence_ = 3;
};

// A KEXINIT-like payload: the exchange hashes it unread, so only its bytes matter.
Bytes kexInit(std::uint8_t fill) {
    // The braces make one byte with the value 20, the KEXINIT number, not twenty bytes. With the
    // 16 fill bytes and the 4 + 17 bytes of the name, the payload is 38 bytes long.
    Bytes payload{20};
    payload.insert(payload.end(), 16, fill);
    common::util::ByteArrayWriter writer;
    writer.writeString("curve25519-sha256");
    payload.insert(payload.end(), writer.data().begin(), writer.data().end());
    return payload;
}

// Two Ed25519 pairs are needed so that a test can replace the host key with a valid one that did
// not sign.
struct HostKeys {
    SshKeyPair ed25519 = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519");
    SshKeyPair otherEd25519 = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519");
    SshKeyPair rsa = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);

    // "ssh-ed25519", "ssh-rsa", "rsa-sha2-256" or "rsa-sha2-512".
    SshKeyPair forAlgorithm(const std::string& algorithm) const {
        // The SHA-2 variants wrap the same RSA pair, so only the signature name and hash differ
        // between them. A name not listed here falls through to the Ed25519 pair.
        if (algorithm == "rsa-sha2-256") return common::publickey::SshKeyUtils::makeRSAWithSHA256Signature(rsa);
        if (algorithm == "rsa-sha2-512") return common::publickey::SshKeyUtils::makeRSAWithSHA512Signature(rsa);
        if (algorithm == "ssh-rsa") return rsa;
        return ed25519;
    }
};

const HostKeys& hostKeys() {
    // Generated at first use and then shared by the tests in the process, because making a
    // 2048-bit RSA key is slow.
    static const HostKeys keys;
    return keys;
}

// One exchange between our two sides.
struct Exchange {
    explicit Exchange(const std::string& algorithm = "curve25519-sha256", const SshKeyPair& host = hostKeys().ed25519)
        : client(algorithm), server(algorithm), hostPair(host) {}

    void init() {
        // Both sides must get identical identifications and KEXINITs, in the same
        // client-then-server order; otherwise their hashes differ and the client refuses the
        // signature. Server init posts nothing, while client init posts its ECDH_INIT straight
        // away.
        server.init(serverSide, CLIENT_ID, SERVER_ID, clientKexInit, serverKexInit, hostPair.getPrivateKey(),
                    hostPair.getPublicKey(), false, false);
        client.init(clientSide, CLIENT_ID, SERVER_ID, clientKexInit, serverKexInit, nullptr, nullptr, false, false);
    }
    // init, and the client's ECDH_INIT through the server; answers the server's reply.
    Bytes reply() {
        init();
        // After this the server has finished its part, and the client still waits for a reply that
        // the test may alter.
        EXPECT_TRUE(server.processMessage(clientSide.take()));
        return serverSide.take();
    }

    // The transports are declared before the two exchanges, which keep pointers to them, and so
    // are destroyed after them.
    FakeKexTransport clientSide, serverSide;
    TestCurve25519KeyExchangeClient client;
    TestCurve25519KeyExchangeServer server;
    SshKeyPair hostPair;
    // Different fill bytes make the two KEXINITs differ, so a swapped order in the hash shows up
    // against the oracle.
    Bytes clientKexInit = kexInit(0xC1);
    Bytes serverKexInit = kexInit(0x5E);
};

struct ReplyFields {
    Bytes hostKey, serverPublic, signature;

    // Splits a reply after its number byte into the three strings, in wire order.
    static ReplyFields parse(const Bytes& reply) {
        common::util::ByteArrayReader reader(std::span<const std::uint8_t>(reply).subspan(1));
        ReplyFields f;
        f.hostKey = reader.readBinaryString();
        f.serverPublic = reader.readBinaryString();
        f.signature = reader.readBinaryString();
        return f;
    }
    // Writes fresh length prefixes, so an altered field still arrives well framed. A server value
    // cut to 31 bytes is sent with length 31 and reaches the size check instead of failing in the
    // parser.
    Bytes encode() const {
        common::util::ByteArrayWriter writer;
        writer.write(31);
        writer.writeBinaryString(hostKey);
        writer.writeBinaryString(serverPublic);
        writer.writeBinaryString(signature);
        return writer.toByteArray();
    }
};

std::string signatureAlgorithm(const Bytes& signature) {
    // A signature blob starts with its algorithm name as a string, followed by the signature
    // bytes.
    common::util::ByteArrayReader reader(signature);
    return reader.readString();
}

// ---------------------------------------------------------------------------------------------
// Our client against our server.

struct AgreeCase {
    const char* name;
    const char* kex;
    const char* hostKeyAlgorithm;
};

class CurveExchangeTest : public ::testing::TestWithParam<AgreeCase> {};

TEST_P(CurveExchangeTest, BothSidesReachTheSameHashAndSecretAndTheClientAcceptsTheSignature) {
    const auto& c = GetParam();
    Exchange x(c.kex, hostKeys().forAlgorithm(c.hostKeyAlgorithm));
    x.init();

    // The client's first and only message: ECDH_INIT with its 32-byte public value.
    ASSERT_EQ(x.clientSide.posted.size(), 1u);
    EXPECT_TRUE(x.clientSide.posted[0].keyExchangeMessage);
    Bytes init = x.clientSide.take();
    // One number byte, a four-byte length and the 32-byte public value, 37 in all. The value
    // therefore starts at offset 5.
    ASSERT_EQ(init.size(), 1u + 4u + 32u);
    EXPECT_EQ(init[0], 30);
    EXPECT_EQ(Bytes(init.begin() + 5, init.end()), x.client.getPublicValue());
    // The client may ask for NEWKEYS only after it has verified the server's reply.
    EXPECT_EQ(x.clientSide.newKeysSent, 0);

    ASSERT_TRUE(x.server.processMessage(init));
    // The order matters as much as the content: a reply after NEWKEYS would fall under the new
    // keys.
    EXPECT_EQ(x.serverSide.events, (std::vector<std::string>{"post 31", "newkeys"}));
    EXPECT_TRUE(x.serverSide.posted[0].keyExchangeMessage);
    Bytes reply = x.serverSide.take();
    ASSERT_TRUE(x.client.processMessage(reply));
    EXPECT_EQ(x.clientSide.events, (std::vector<std::string>{"post 30", "newkeys"}));

    const Bytes h = x.client.getExchangeHash();
    EXPECT_EQ(h.size(), 32u);
    // H is not sent on the wire, so equal values show that both sides hashed the same fields in
    // the same order.
    EXPECT_EQ(h, x.server.getExchangeHash());
    const Bytes k = secretBytes(x.client.getSecret());
    EXPECT_EQ(k, secretBytes(x.server.getSecret()));
    ASSERT_FALSE(k.empty());
    // K has at most 32 bytes of magnitude plus one sign byte.
    EXPECT_LE(k.size(), 33u);
    // A minimal mpint body: no redundant leading zero, and a zero byte in front of a set top bit.
    if (k[0] == 0) {
        // A body of a single zero byte would not be minimal, as zero is encoded as an empty body.
        // The size is asserted first because the next line reads the second byte.
        ASSERT_GT(k.size(), 1u);
        EXPECT_NE(k[1] & 0x80, 0);
    } else {
        EXPECT_EQ(k[0] & 0x80, 0);
    }

    const Bytes blob = x.hostPair.getPublicKey()->getEncoded();
    EXPECT_EQ(x.client.getHostKey(), blob);
    EXPECT_EQ(x.server.getHostKey(), blob);
    EXPECT_EQ(x.client.getSignature(), x.server.getSignature());
    // The signature names the SHA-2 variant, while the host key blob of an RSA pair carries the
    // plain "ssh-rsa" name.
    EXPECT_EQ(signatureAlgorithm(x.client.getSignature()), c.hostKeyAlgorithm);
    EXPECT_TRUE(x.hostPair.getPublicKey()->verifySignature(x.client.getSignature(), h));

    // The flags belong to the transport, which sets them through the interface. The exchange
    // leaves them alone, so they are still false here although NEWKEYS was requested on both
    // sides.
    for (SshKeyExchange* side : {static_cast<SshKeyExchange*>(&x.client), static_cast<SshKeyExchange*>(&x.server)}) {
        EXPECT_EQ(side->getAlgorithm(), c.kex);
        EXPECT_EQ(side->getHashAlgorithm(), "SHA-256");
        EXPECT_FALSE(side->hasSentNewKeys());
        EXPECT_FALSE(side->hasReceivedNewKeys());
        side->setSentNewKeys(true);
        side->setReceivedNewKeys(true);
        EXPECT_TRUE(side->hasSentNewKeys());
        EXPECT_TRUE(side->hasReceivedNewKeys());
    }
}

// gtest allows only letters, digits and underscores in these names, so the cases carry their own
// labels instead of the algorithm names with their dashes.
INSTANTIATE_TEST_SUITE_P(HostKeys, CurveExchangeTest,
                         ::testing::Values(AgreeCase{"Ed25519", "curve25519-sha256", "ssh-ed25519"},
                                           AgreeCase{"LibsshAlias", "curve25519-sha256@libssh.org", "ssh-ed25519"},
                                           AgreeCase{"RsaSha256", "curve25519-sha256", "rsa-sha2-256"},
                                           AgreeCase{"RsaSha512", "curve25519-sha256", "rsa-sha2-512"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TestCurve25519KeyExchangeTest, TwoExchangesUseFreshKeysAndSoDifferInEverySecretValue) {
    Exchange a, b;
    // reply starts both sides and returns the server's answer, so one line runs a whole exchange.
    a.client.processMessage(a.reply());
    b.client.processMessage(b.reply());
    EXPECT_NE(a.client.getPublicValue(), b.client.getPublicValue());
    EXPECT_NE(a.server.getPublicValue(), b.server.getPublicValue());
    EXPECT_NE(secretBytes(a.client.getSecret()), secretBytes(b.client.getSecret()));
    // The identifications, KEXINITs and host key are the same in both exchanges, so the hashes
    // differ only through the fresh public values and K.
    EXPECT_NE(a.client.getExchangeHash(), b.client.getExchangeHash());
}

TEST(TestCurve25519KeyExchangeTest, FactoriesRegisterBothNamesAndCreateTheRole) {
    using common::ssh::components::ComponentFactory;
    ComponentFactory<SshKeyExchange> clients, servers;
    addTestCurve25519Client(clients);
    addTestCurve25519Server(servers);
    for (auto* factory : {&clients, &servers}) {
        // With no preferred name given, the list shows the order of registration.
        EXPECT_EQ(factory->createDelimitedList(""), "curve25519-sha256,curve25519-sha256@libssh.org");
        // Both components report STRONG, so raising the required level to STRONG must drop neither
        // of them.
        factory->configureSecurityLevel(common::ssh::components::SecurityLevel::STRONG);
        EXPECT_EQ(factory->toArray().size(), 2u);
    }
    for (const char* name : {"curve25519-sha256", "curve25519-sha256@libssh.org"}) {
        SCOPED_TRACE(name);
        auto client = clients.getInstance(name);
        auto server = servers.getInstance(name);
        EXPECT_EQ(client->getAlgorithm(), name);
        EXPECT_EQ(server->getAlgorithm(), name);
        // Client and server components answer to the same names, so only the concrete type shows
        // that the right role was registered.
        EXPECT_NE(dynamic_cast<TestCurve25519KeyExchangeClient*>(client.get()), nullptr);
        EXPECT_NE(dynamic_cast<TestCurve25519KeyExchangeServer*>(server.get()), nullptr);
    }
}

TEST(TestCurve25519KeyExchangeTest, MpintBodyOfTheSharedSecret) {
    struct Row {
        Bytes magnitude, body;
    };
    // The rows cover each path of the encoding: bytes kept as they are, a sign byte added, leading
    // zeros dropped, zeros dropped and one put back, and zero itself. In the fourth row 00 00 80
    // 01 loses both zeros, and since 80 has its top bit set it gains one again.
    const Row rows[] = {
        {{0x4a, 0x5d, 0x01}, {0x4a, 0x5d, 0x01}},
        {{0x80, 0x00}, {0x00, 0x80, 0x00}},
        {{0x00, 0x00, 0x7f, 0xff}, {0x7f, 0xff}},
        {{0x00, 0x00, 0x80, 0x01}, {0x00, 0x80, 0x01}},
        {{0x00, 0x00}, {}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(TestCurve25519KeyExchange::toMpintBody(r.magnitude), r.body) << hex(r.magnitude);
}

// ---------------------------------------------------------------------------------------------
// What the client must refuse in the reply, and what the server must refuse in the INIT.

struct TamperCase {
    const char* name;
    std::function<Bytes(const Bytes& reply)> tamper;
    // Several checks share the same reason code, so the message is compared too and shows which of
    // them fired.
    int reason;
    const char* message;  // which check refused it
};

class ClientRefusesTest : public ::testing::TestWithParam<TamperCase> {};

// Parses the reply, lets the caller change one field and frames it again, so a case tests the
// field's content and not a broken message.
Bytes withFields(const Bytes& reply, const std::function<void(ReplyFields&)>& change) {
    ReplyFields f = ReplyFields::parse(reply);
    change(f);
    return f.encode();
}

TEST_P(ClientRefusesTest, AndSendsNoNewKeys) {
    const auto& c = GetParam();
    Exchange x;
    // The server has answered correctly at this point; only the copy handed to the client is
    // altered.
    Bytes reply = c.tamper(x.reply());
    try {
        x.client.processMessage(reply);
        FAIL() << "the client accepted the reply";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), c.reason) << e.what();
        EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(x.clientSide.newKeysSent, 0);
    // The ECDH_INIT was taken inside reply, so anything in the queue now would have been sent in
    // answer to the bad reply.
    EXPECT_TRUE(x.clientSide.posted.empty());
    // The client moves these fields into place only after the signature has been verified, so a
    // refused reply leaves them empty.
    EXPECT_TRUE(x.client.getHostKey().empty());
    EXPECT_TRUE(x.client.getSignature().empty());
    // The failed reply ends the exchange: a second one is not another chance.
    try {
        // The client marks the exchange as done before it parses, so this is refused for being out
        // of turn, whatever it contains.
        x.client.processMessage(reply);
        FAIL() << "a second reply was taken";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
    }
}

// The cases follow the client's order of checks from several sides. The truncated reply loses its
// last ten bytes, so the signature's length prefix promises more than is left, and the parser
// fails before any key is computed.
INSTANTIATE_TEST_SUITE_P(
    Replies, ClientRefusesTest,
    ::testing::Values(
        TamperCase{"TamperedSignature",
                   [](const Bytes& r) { return withFields(r, [](ReplyFields& f) { f.signature.back() ^= 0x01; }); },
                   SshException::KEY_EXCHANGE_FAILED, "The host signature is invalid"},
        TamperCase{"WrongHostKey",
                   [](const Bytes& r) {
                       // The other key is valid and decodes, but it did not make the signature. H
                       // changes as well, because the host key blob is one of the hashed fields.
                       return withFields(
                           r, [](ReplyFields& f) { f.hostKey = hostKeys().otherEd25519.getPublicKey()->getEncoded(); });
                   },
                   SshException::KEY_EXCHANGE_FAILED, "The host signature is invalid"},
        TamperCase{"SignatureNamesAnotherKeyType",
                   [](const Bytes& r) {
                       // Keeps the raw Ed25519 signature bytes and replaces only the name in front
                       // of them. The client picks the key type by that name, so an RSA name over
                       // an Ed25519 blob has to be refused while decoding.
                       return withFields(r, [](ReplyFields& f) {
                           common::util::ByteArrayReader reader(f.signature);
                           // The old name is read and dropped, because the raw bytes come after
                           // it.
                           reader.readString();
                           Bytes raw = reader.readBinaryString();
                           common::util::ByteArrayWriter writer;
                           writer.writeString("rsa-sha2-256");
                           writer.writeBinaryString(raw);
                           f.signature = writer.toByteArray();
                       });
                   },
                   SshException::KEY_EXCHANGE_FAILED, "The host key or its signature cannot be read"},
        TamperCase{"AllZeroServerValue",
                   [](const Bytes& r) { return withFields(r, [](ReplyFields& f) { f.serverPublic.assign(32, 0); }); },
                   SshException::KEY_EXCHANGE_FAILED, "The curve25519 shared secret is zero"},
        TamperCase{"SmallOrderServerValue",
                   [](const Bytes& r) {
                       return withFields(r, [](ReplyFields& f) {
                           // The value 1 in little-endian form is a point of small order. A
                           // clamped scalar is a multiple of 8, so the result is zero although the
                           // value sent is not, and checking the input for zeros would miss it.
                           f.serverPublic.assign(32, 0);
                           f.serverPublic[0] = 1;
                       });
                   },
                   SshException::KEY_EXCHANGE_FAILED, "The curve25519 shared secret is zero"},
        TamperCase{"ShortServerValue",
                   [](const Bytes& r) { return withFields(r, [](ReplyFields& f) { f.serverPublic.pop_back(); }); },
                   SshException::KEY_EXCHANGE_FAILED, "The peer's curve25519 public value is not 32 bytes"},
        TamperCase{"TruncatedReply", [](const Bytes& r) { return Bytes(r.begin(), r.end() - 10); },
                   SshException::PROTOCOL_VIOLATION, "Malformed SSH_MSG_KEX_ECDH_REPLY"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TestCurve25519KeyExchangeTest, ServerRefusesABadClientValueAndPostsNothing) {
    struct Row {
        const char* name;
        Bytes init;
        int reason;
    };
    // An ECDH_INIT built by hand: number 30, then the big-endian length 32, then 32 zero bytes.
    Bytes zero{30, 0, 0, 0, 32};
    zero.insert(zero.end(), 32, 0);
    // The length says 31 and 31 bytes follow, so the message parses and is refused for its size
    // alone.
    Bytes shortValue{30, 0, 0, 0, 31};
    shortValue.insert(shortValue.end(), 31, 9);
    // The last row stops after two of the four length bytes, so it is malformed rather than a bad
    // value, and the reason code differs.
    const Row rows[] = {{"all-zero value", zero, SshException::KEY_EXCHANGE_FAILED},
                        {"31-byte value", shortValue, SshException::KEY_EXCHANGE_FAILED},
                        {"no value", {30, 0, 0}, SshException::PROTOCOL_VIOLATION}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Exchange x;
        // Needed so that the server has a transport and a host key. The client's own ECDH_INIT
        // stays unused in its queue.
        x.init();
        try {
            x.server.processMessage(r.init);
            ADD_FAILURE() << "the server accepted the value";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), r.reason) << e.what();
        }
        // events covers both posted messages and NEWKEYS, so an empty list shows that nothing at
        // all went out.
        EXPECT_TRUE(x.serverSide.events.empty());
        EXPECT_TRUE(x.server.getSignature().empty());
    }
}

TEST(TestCurve25519KeyExchangeTest, MessagesOutOfTurnAndMisuse) {
    Exchange x;
    // Before init there is no transport to answer on.
    EXPECT_THROW(x.server.processMessage(Bytes{30, 0, 0, 0, 0}), SshException);
    try {
        // The missing keys are noticed before any state is stored. That is why reply can
        // initialise this same server again a few lines down.
        x.server.init(x.serverSide, CLIENT_ID, SERVER_ID, x.clientKexInit, x.serverKexInit, nullptr, nullptr, false,
                      false);
        ADD_FAILURE() << "a server without a host key started";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::ILLEGAL_USAGE);
    }

    Bytes reply = x.reply();
    // Each side takes only the peer's message number; the rest is not theirs.
    EXPECT_FALSE(x.client.processMessage(Bytes{30, 0, 0, 0, 0}));
    EXPECT_FALSE(x.client.processMessage(Bytes{}));
    // Declining a foreign number must not use up the exchange: the client still accepts its reply
    // on the next line.
    EXPECT_FALSE(x.server.processMessage(reply));
    ASSERT_TRUE(x.client.processMessage(reply));

    // A repeated message after the exchange is a protocol violation, and nothing is sent again.
    Bytes secondInit{30, 0, 0, 0, 32};
    // A well-formed INIT with a full 32-byte value, so it can only be refused for coming a second
    // time.
    secondInit.insert(secondInit.end(), 32, 9);
    for (auto* side : {static_cast<SshKeyExchange*>(&x.client), static_cast<SshKeyExchange*>(&x.server)}) {
        try {
            side->processMessage(side == &x.client ? reply : secondInit);
            ADD_FAILURE() << "a repeated message was taken by " << side->getAlgorithm();
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
        }
    }
    // Still one on each side: the repeated messages led to no further NEWKEYS.
    EXPECT_EQ(x.clientSide.newKeysSent, 1);
    EXPECT_EQ(x.serverSide.newKeysSent, 1);
    // The first init stored a transport, and that alone makes a second one fail.
    EXPECT_THROW(x.client.init(x.clientSide, CLIENT_ID, SERVER_ID, x.clientKexInit, x.serverKexInit, nullptr, nullptr,
                               false, false),
                 SshException);
    // Bytes(31, 1) is 31 bytes of value 1, one short of a scalar.
    EXPECT_THROW(x.client.setPrivateKey(Bytes(31, 1)), platform::IllegalArgumentException);
}

// ---------------------------------------------------------------------------------------------
// Against python3-cryptography, with fixed scalars.

std::map<std::string, std::string> runOracle(const Bytes& clientScalar, const Bytes& serverScalar, const Exchange& x) {
    std::map<std::string, std::string> answers;
    if (!std::filesystem::exists(PYTHON)) {
        // A missing interpreter fails the test instead of skipping it, so the independent check
        // cannot drop out unnoticed.
        ADD_FAILURE() << "the oracle needs " << PYTHON << ", which is missing";
        return answers;
    }
    test_support::TempDir dir("curve25519-oracle");
    auto textHex = [](const std::string& s) { return hex(Bytes(s.begin(), s.end())); };
    // The values are plain hex or "-", which the shell passes on unchanged; only the paths need
    // quotes. Standard output and errors go to separate files, so error text cannot mix with the
    // answers.
    std::string command = std::string(PYTHON) + " '" + TOLVANE_TEST_SCRIPTS + "/curve25519_kex_oracle.py' " +
                          hex(clientScalar) + " " + hex(serverScalar) + " " + textHex(CLIENT_ID) + " " +
                          textHex(SERVER_ID) + " " + hex(x.clientKexInit) + " " + hex(x.serverKexInit) + " " +
                          hex(x.client.getHostKey()) + " " + hex(x.client.getSignature()) + " >'" +
                          (dir / "out.txt").string() + "' 2>'" + (dir / "err.txt").string() + "'";
    if (int status = std::system(command.c_str()); status != 0) {
        ADD_FAILURE() << "the oracle failed (status " << status << "): " << test_support::readTextFile(dir / "err.txt");
        return answers;
    }
    std::istringstream out(test_support::readTextFile(dir / "out.txt"));
    // Each answer is a key and a value separated by white space. The loop ends at the first pair
    // that cannot be read in full.
    for (std::string key, value; out >> key >> value;)
        answers[key] = value;
    return answers;
}

// Scalars whose shared secret starts with the wanted kind of byte, so that the mpint encoding of K
// is exercised on each of its paths.
std::pair<Bytes, Bytes> scalarsWhoseSecretStarts(const std::function<bool(std::uint8_t)>& wanted) {
    using common::ssh::components::jce::Curve25519;
    auto& random = common::ssh::components::jce::JCEComponentManager::getSecureRandom();
    // Around half of all secrets start with the top bit set, but only about one in 256 starts with
    // a zero byte. With 20000 attempts the chance of missing either kind is negligible.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        Bytes a(32), b(32), pubB(32), shared(32);
        random.nextBytes(a);
        random.nextBytes(b);
        // The work is done on copies, so the returned pair is as it was drawn, before clamping.
        Bytes clampedA = a, clampedB = b;
        Curve25519::keygen(pubB, clampedB);
        Curve25519::clamp(clampedA);
        Curve25519::curve(shared, clampedA, pubB);
        // The first byte is the one that decides, because K reads the X25519 output as big-endian.
        // X25519 itself is little-endian, so this byte is its lowest and can take any value; the
        // last byte could not have its top bit set.
        if (wanted(shared[0])) return {a, b};
    }
    ADD_FAILURE() << "no scalars found";
    // The failure is already recorded; these fixed scalars just let the caller carry on.
    return {Bytes(32, 1), Bytes(32, 2)};
}

TEST(TestCurve25519KeyExchangeTest, MatchesAnIndependentComputation) {
    // RFC 7748 section 6.1: Alice's and Bob's scalars, public values and shared secret.
    const Bytes alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    struct Row {
        const char* name;
        std::pair<Bytes, Bytes> scalars;
    };
    // The published vector gives known values, and the two searched pairs reach the mpint paths it
    // misses: a sign byte added and a leading zero dropped.
    const Row rows[] = {
        {"RFC 7748 vector", {alice, bob}},
        {"secret with the top bit set", scalarsWhoseSecretStarts([](std::uint8_t b) { return b >= 0x80; })},
        {"secret with a leading zero byte", scalarsWhoseSecretStarts([](std::uint8_t b) { return b == 0; })},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Exchange x;
        // Both scalars have to be set before reply, which runs init and computes the public values
        // from them.
        x.client.setPrivateKey(r.scalars.first);
        x.server.setPrivateKey(r.scalars.second);
        ASSERT_TRUE(x.client.processMessage(x.reply()));
        auto oracle = runOracle(r.scalars.first, r.scalars.second, x);
        EXPECT_EQ(oracle["qc"], hex(x.client.getPublicValue()));
        EXPECT_EQ(oracle["qs"], hex(x.server.getPublicValue()));
        // Compares the mpint body and not the raw curve output, so an encoding mistake shows here
        // before it also spoils H.
        EXPECT_EQ(oracle["k"], hex(secretBytes(x.client.getSecret())));
        EXPECT_EQ(oracle["h"], hex(x.client.getExchangeHash()));
        // The script's verdict on the host signature, which ties H to a second implementation of
        // the verification.
        EXPECT_EQ(oracle["signature"], "valid");
        // Only this row has published values. Its secret starts with 4a, whose top bit is clear,
        // so the mpint body equals the raw 32 bytes.
        if (r.scalars.first == alice) {
            EXPECT_EQ(hex(x.client.getPublicValue()),
                      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
            EXPECT_EQ(hex(x.server.getPublicValue()),
                      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
            EXPECT_EQ(hex(secretBytes(x.client.getSecret())),
                      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// As a client of OpenSSH's sshd, over the unencrypted packets that precede NEWKEYS.

class PlainPackets {
public:
    // Both timeouts make a daemon that does not answer end the test with an error instead of
    // blocking it.
    explicit PlainPackets(const platform::InetSocketAddress& address)
        : socket_(platform::SocketChannel::open(address, 5000)) {
        socket_->setReadTimeout(10000);
    }

    void writeLine(const std::string& line) {
        std::string text = line + "\r\n";
        socket_->writeFully({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    std::string readLine() {
        std::string line;
        for (;;) {
            // The line is read one byte at a time because sshd may send its first binary packet
            // right behind it. A larger read could swallow the start of that packet, and there is
            // no buffer here to keep it.
            std::uint8_t b = readByte();
            if (b == '\n') break;
            line += static_cast<char>(b);
        }
        // The carriage return goes as well, since the identification is hashed without its line
        // ending.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    void writePacket(const Bytes& payload) {
        // The length field, padding length, payload and padding together must fill a multiple of 8
        // bytes, with at least 4 of padding. A 37-byte ECDH_INIT gives 42, so 6 bytes bring it to
        // 48. A 40-byte payload gives 45, and the 3 bytes missing are too few, so it takes 11 and
        // ends at 56.
        std::size_t padding = 8 - (5 + payload.size()) % 8;
        if (padding < 4) padding += 8;
        common::util::ByteArrayWriter writer;
        // The packet length leaves out its own four bytes but counts the padding length byte: 1 +
        // 37 + 6 = 44 for the ECDH_INIT.
        writer.writeInt(static_cast<std::int64_t>(1 + payload.size() + padding));
        writer.write(static_cast<std::uint8_t>(padding));
        writer.write(payload);
        writer.write(Bytes(padding, 0));
        socket_->writeFully(writer.data());
    }
    // The next payload that is neither IGNORE nor DEBUG.
    Bytes readPacket() {
        for (;;) {
            // Four bytes of packet length and one of padding length; what follows has length - 1
            // bytes.
            Bytes header(5);
            readFully(header);
            std::uint32_t length = common::util::ByteArrayReader::readInt(header, 0);
            // Checked before the buffer is allocated. A length of 0 would wrap around in the
            // subtraction below, and 35000 is the packet size SSH requires implementations to
            // handle.
            if (length < 1 || length > 35000) throw platform::IOException("implausible packet length");
            Bytes rest(length - 1);
            readFully(rest);
            const std::size_t padding = header[4];
            // Equality is refused too, so at least one payload byte remains for the number test
            // below. For NEWKEYS a packet length of 12 with 10 bytes of padding leaves 11 bytes
            // here and a payload of one.
            if (padding >= rest.size()) throw platform::IOException("padding longer than the packet");
            Bytes payload(rest.begin(), rest.end() - static_cast<std::ptrdiff_t>(padding));
            if (payload[0] != 2 && payload[0] != 4) return payload;
        }
    }

private:
    std::uint8_t readByte() {
        Bytes one(1);
        readFully(one);
        return one[0];
    }
    void readFully(Bytes& out) {
        std::size_t got = 0;
        // A socket read may return fewer bytes than asked for, so it is repeated from where the
        // last one ended. Zero or a negative count means that no more will come.
        while (got < out.size()) {
            auto n = socket_->read(std::span<std::uint8_t>(out).subspan(got));
            if (n <= 0) throw platform::EOFException("sshd closed the connection");
            got += static_cast<std::size_t>(n);
        }
    }

    std::shared_ptr<platform::SocketChannel> socket_;
};

// Builds a KEXINIT that sshd really parses, unlike kexInit above. With a single name for the
// exchange and one for the host key algorithm, sshd must either use the case under test or give
// up.
Bytes clientKexInitFor(const std::string& kex, const std::string& hostKeyAlgorithm) {
    common::util::ByteArrayWriter writer;
    writer.write(20);
    Bytes cookie(16);
    common::ssh::components::jce::JCEComponentManager::getSecureRandom().nextBytes(cookie);
    writer.write(cookie);
    // The ten name lists in protocol order: key exchange, host key, then ciphers, MACs,
    // compression and languages, each of these four once per direction. The ciphers and MACs must
    // be ones sshd accepts, though the test stops before using them.
    for (const std::string& list :
         {kex, hostKeyAlgorithm, std::string("aes128-ctr"), std::string("aes128-ctr"), std::string("hmac-sha2-256"),
          std::string("hmac-sha2-256"), std::string("none"), std::string("none"), std::string(), std::string()})
        writer.writeString(list);
    // No guessed key exchange packet follows; the reserved field after it is zero.
    writer.write(0);
    writer.writeInt(0);
    return writer.toByteArray();
}

class SshdKexTest : public ::testing::TestWithParam<AgreeCase> {
protected:
    // One daemon serves all cases of the suite, since starting it and making its host keys costs
    // far more than a connection.
    static void SetUpTestSuite() {
        test_support::SshdPeer::Options options;
        // The RSA case needs this key; the configuration below offers it under its SHA-2 names.
        options.rsaHostKey = true;
        options.config = {"KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org",
                          "HostKeyAlgorithms ssh-ed25519,rsa-sha2-512,rsa-sha2-256", "LoginGraceTime 30"};
        sshd = std::make_unique<test_support::SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd.reset(); }

    static std::unique_ptr<test_support::SshdPeer> sshd;
};

// A static data member that is not inline needs this definition outside its class.
std::unique_ptr<test_support::SshdPeer> SshdKexTest::sshd;

TEST_P(SshdKexTest, ClientAcceptsTheSignatureOfOpenSsh) {
    const auto& c = GetParam();
    PlainPackets wire(sshd->address());
    wire.writeLine(CLIENT_ID);
    std::string serverId = wire.readLine();
    // rfind with position 0 tests for a prefix. It also shows that the peer is OpenSSH and not
    // something else listening on the port.
    ASSERT_EQ(serverId.rfind("SSH-2.0-OpenSSH", 0), 0u) << serverId;

    Bytes serverKexInit = wire.readPacket();
    ASSERT_EQ(serverKexInit[0], 20);
    {
        // The configured list leads sshd's KEXINIT: the extra configuration lines took effect.
        common::util::ByteArrayReader reader(std::span<const std::uint8_t>(serverKexInit).subspan(17));
        // The reader starts at offset 17, after the number and the 16 cookie bytes, where the
        // first name list lies. Only the beginning is compared, because sshd may append names of
        // its own.
        EXPECT_EQ(reader.readString().rfind("curve25519-sha256,curve25519-sha256@libssh.org", 0), 0u);
    }
    // The same bytes must be sent and handed to init, since both sides hash them. Building the
    // message twice would give another random cookie and so another H.
    Bytes clientKexInit = clientKexInitFor(c.kex, c.hostKeyAlgorithm);
    wire.writePacket(clientKexInit);

    FakeKexTransport side;
    TestCurve25519KeyExchangeClient client(c.kex);
    // serverId goes in as it was received, without CR LF, because that is the form sshd hashes.
    client.init(side, CLIENT_ID, serverId, clientKexInit, serverKexInit, nullptr, nullptr, false, false);
    wire.writePacket(side.take());

    Bytes reply = wire.readPacket();
    // If sshd refused the ECDH_INIT, this may be another message number; the daemon's log then
    // tells the cause.
    ASSERT_EQ(reply[0], 31) << sshd->log();
    ASSERT_TRUE(client.processMessage(reply));
    EXPECT_EQ(side.newKeysSent, 1);
    EXPECT_EQ(signatureAlgorithm(client.getSignature()), c.hostKeyAlgorithm);
    // An RSA key blob keeps the type "ssh-rsa" whichever SHA-2 name signs, so the blob is looked
    // up by key type and not by signature algorithm.
    const char* type = std::string(c.hostKeyAlgorithm) == "ssh-ed25519" ? "ssh-ed25519" : "ssh-rsa";
    EXPECT_EQ(client.getHostKey(), sshd->hostPublicKeyBlob(type));
    EXPECT_EQ(wire.readPacket(), Bytes{21});  // sshd's NEWKEYS follows its reply
    // The log line confirms that sshd negotiated this very name, which the alias case depends on
    // as both names give the same computation.
    EXPECT_TRUE(sshd->awaitLog(std::string("kex: algorithm: ") + c.kex));
}

// The RSA case has the client take a signature whose algorithm name differs from the type in the
// host key blob, made by a foreign signer.
INSTANTIATE_TEST_SUITE_P(OpenSsh, SshdKexTest,
                         ::testing::Values(AgreeCase{"Ed25519", "curve25519-sha256", "ssh-ed25519"},
                                           AgreeCase{"LibsshAlias", "curve25519-sha256@libssh.org", "ssh-ed25519"},
                                           AgreeCase{"RsaSha512", "curve25519-sha256", "rsa-sha2-512"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenlow::ssh::test
