// The server's ECDH exchanges on the NIST curves against our client's: both agree on K and H,
// the client accepts the signature, and a client point that is not on the curve is refused.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerKexHarness.h"
#include "client/components/DiffieHellmanEcdh.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "server/components/DiffieHellmanEcdh.h"

namespace server::components {
namespace {

using namespace server::components::test;
using common::ssh::SshException;
using common::ssh::components::SecurityLevel;

// Wraps arbitrary bytes as the length-prefixed point of an INIT, so points of the wrong size, or
// none at all, can be sent.
Bytes initWith(const Bytes& q) {
    common::util::ByteArrayWriter w;
    w.write(SshKeyExchangeServer::SSH_MSG_KEX_ECDH_INIT);
    w.writeBinaryString(q);
    return w.toByteArray();
}

// What one curve is expected to yield. An uncompressed point is a 0x04 byte and two coordinates,
// each rounded up to whole bytes, so pointSize is 1 + 2 * 32 = 65 for P-256 and 1 + 2 * 48 = 97
// for P-384. hashSize is the digest length in bytes.
struct CurveCase {
    const char* name;
    std::shared_ptr<SshKeyExchangeServerFactory> factory;
    std::string curve;
    std::string hash;
    std::int32_t priority;
    std::size_t pointSize;
    std::size_t hashSize;
};

const CurveCase P256{"nistp256",  std::make_shared<DiffieHellmanEcdhNistp256::DiffieHellmanEcdhNistp256Factory>(),
                     "secp256r1", "SHA-256",
                     2256,        65,
                     32};
const CurveCase P384{"nistp384",  std::make_shared<DiffieHellmanEcdhNistp384::DiffieHellmanEcdhNistp384Factory>(),
                     "secp384r1", "SHA-384",
                     2384,        97,
                     48};
// 521 bits need 66 bytes for each coordinate, so the point takes 1 + 2 * 66 = 133 bytes; the hash
// is SHA-512 with 64 bytes.
const CurveCase P521{"nistp521",  std::make_shared<DiffieHellmanEcdhNistp521::DiffieHellmanEcdhNistp521Factory>(),
                     "secp521r1", "SHA-512",
                     2521,        133,
                     64};

// Drives a server exchange with the client of the same curve.
template <typename Client>
void agree(const CurveCase& c) {
    // The Client type and the case must name the same curve; nothing in the types ties them
    // together.
    Exchange<Client> x(*c.factory, rsaHostKey());
    const auto& server = dynamic_cast<const DiffieHellmanEcdh&>(*x.server);
    EXPECT_EQ(x.server->getAlgorithm(), c.factory->getKeys().front());
    EXPECT_EQ(x.server->getHashAlgorithm(), c.hash);
    EXPECT_EQ(x.server->getPriority(), c.priority);
    EXPECT_EQ(x.server->getSecurityLevel(), SecurityLevel::STRONG);
    EXPECT_EQ(server.getCurveName(), c.curve);
    EXPECT_TRUE(x.serverTransport.posted.empty());

    // The server answers the INIT with a single reply, and its own point is read only after this
    // call.
    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    ASSERT_EQ(x.serverTransport.posted.size(), 1u);
    EXPECT_TRUE(x.serverTransport.flags.at(0));
    EXPECT_EQ(x.serverTransport.newKeys, 1);
    // An assertion and not an expectation, because calling front() on an empty vector in the next
    // line would be undefined.
    ASSERT_EQ(server.getServerPublicValue().size(), c.pointSize);
    EXPECT_EQ(server.getServerPublicValue().front(), 0x04);
    // Both public points go into the exchange hash, so each side must hold the other's point byte
    // for byte. The opposite direction is checked once the client has read the reply.
    EXPECT_EQ(server.getClientPublicValue(), x.client.getClientPublicValue());

    ASSERT_TRUE(x.client.processMessage(x.serverTransport.posted.at(0)));
    EXPECT_EQ(x.client.getExchangeHash(), x.server->getExchangeHash());
    EXPECT_EQ(x.server->getExchangeHash().size(), c.hashSize);
    EXPECT_EQ(secretOf(x.client), secretOf(*x.server));
    EXPECT_EQ(x.client.getServerPublicValue(), server.getServerPublicValue());
    EXPECT_NO_THROW(x.client.verifyHostKeySignature());
    // The signature blob starts with the name of its algorithm. For an RSA key that name can
    // differ from the key type, as rsa-sha2-256 does from ssh-rsa, so it is compared with the
    // signing algorithm.
    common::util::ByteArrayReader blob(x.client.getSignature());
    EXPECT_EQ(blob.readString(), rsaHostKey().getPublicKey()->getSigningAlgorithm());
}

// The client is a template argument and so must be fixed at compile time, which rules out a loop
// over the cases. The braces end each trace before the next curve starts.
TEST(EcdhServerTest, EachCurveAgreesWithOurClient) {
    {
        SCOPED_TRACE("nistp256");
        agree<client::components::DiffieHellmanEcdhNistp256>(P256);
    }
    {
        SCOPED_TRACE("nistp384");
        agree<client::components::DiffieHellmanEcdhNistp384>(P384);
    }
    {
        SCOPED_TRACE("nistp521");
        agree<client::components::DiffieHellmanEcdhNistp521>(P521);
    }
}

// Both exchanges run to the reply before their points are compared. A key pair reused between
// exchanges would give equal points here.
TEST(EcdhServerTest, EachExchangeMakesAFreshServerPoint) {
    Exchange<client::components::DiffieHellmanEcdhNistp256> first(*P256.factory);
    Exchange<client::components::DiffieHellmanEcdhNistp256> second(*P256.factory);
    ASSERT_TRUE(first.server->processMessage(first.clientInit()));
    ASSERT_TRUE(second.server->processMessage(second.clientInit()));
    EXPECT_NE(dynamic_cast<const DiffieHellmanEcdh&>(*first.server).getServerPublicValue(),
              dynamic_cast<const DiffieHellmanEcdh&>(*second.server).getServerPublicValue());
}

// A valid P-256 point from our client, to be bent into invalid ones.
Bytes aP256Point() {
    client::components::DiffieHellmanEcdhNistp256 client;
    // The self-test is used here to give the client a key pair, so there is something to encode
    // without any transport or init.
    client.test();
    return client.encodeQC();
}

struct PointCase {
    const char* name;
    Bytes point;
    std::string message;
};

// Builds the table of bad points from fresh valid ones. The points differ from run to run, but the
// defect in each case stays the same.
std::vector<PointCase> pointCases() {
    Bytes offCurve = aP256Point();
    // Size and leading 0x04 stay intact, so this point gets past the format check and must be
    // caught by the curve equation, which has its own message.
    offCurve.back() ^= 0x01;  // y no longer solves the curve equation
    Bytes compressed = aP256Point();
    // 33 bytes are the prefix and the 32-byte x. Since x comes from a real point, 0x02 with it is
    // a proper compressed encoding, and what is refused is the form.
    compressed.resize(33);
    compressed[0] = 0x02;
    // A P-384 point also starts with 0x04, so only its size, 97 bytes instead of 65, gives it
    // away.
    client::components::DiffieHellmanEcdhNistp384 other;
    other.test();
    const std::string notUncompressed = "The client's point is not an uncompressed point of secp256r1";
    // Infinity is encoded as a single zero byte. The empty point has no prefix byte to look at, so
    // its length has to be checked before its first byte is read.
    return {
        {"offCurve", offCurve, "The client's point is not a valid point of secp256r1"},
        {"otherCurvesSize", other.encodeQC(), notUncompressed},
        {"compressed", compressed, notUncompressed},
        {"infinity", Bytes{0x00}, notUncompressed},
        {"empty", Bytes{}, notUncompressed},
    };
}

class EcdhPointRefusalTest : public ::testing::TestWithParam<PointCase> {};

// A refused point throws once with reason 9 and sends nothing: the transport's disconnect is the
// only report.
TEST_P(EcdhPointRefusalTest, RefusesThePointAndSendsNothing) {
    Exchange<client::components::DiffieHellmanEcdhNistp256> x(*P256.factory);
    expectRefused([&] { x.server->processMessage(initWith(GetParam().point)); }, GetParam().message,
                  SshException::KEY_EXCHANGE_FAILED);
    EXPECT_TRUE(x.serverTransport.posted.empty());
    EXPECT_EQ(x.serverTransport.newKeys, 0);
    EXPECT_TRUE(x.serverTransport.disconnectCalls().empty());
    // No H may remain after a refusal.
    EXPECT_TRUE(x.server->getExchangeHash().empty());
}

INSTANTIATE_TEST_SUITE_P(ClientPoints, EcdhPointRefusalTest, ::testing::ValuesIn(pointCases()),
                         [](const ::testing::TestParamInfo<PointCase>& info) { return std::string(info.param.name); });

TEST(EcdhServerTest, ATruncatedInitFailsWithReasonNine) {
    Exchange<client::components::DiffieHellmanEcdhNistp256> x(*P256.factory);
    expectRefused(
        [&] {
            // The length field announces 65 bytes and only one follows. Unlike in the fixed-group
            // exchange, the read failure surfaces here as an SshException with reason 9.
            x.server->processMessage(Bytes{30, 0, 0, 0, 65, 4});
        },
        "IOException", SshException::KEY_EXCHANGE_FAILED);
}

TEST(EcdhServerTest, PhaseOrderAndAWrongGuess) {
    // The Ed25519 host key pairs this curve with another signature type than the RSA key used in
    // the agreement test.
    Exchange<client::components::DiffieHellmanEcdhNistp384> x(*P384.factory, ed25519HostKey(),
                                                              /*firstPacketFollows=*/true, /*guessRight=*/false);
    EXPECT_FALSE(x.server->processMessage(Bytes{31}));
    // The wrongly guessed INIT is dropped without a reply and the phase stays.
    EXPECT_TRUE(x.server->processMessage(initWith(Bytes(97, 4))));
    EXPECT_EQ(x.base().getPhase(), 0);
    EXPECT_TRUE(x.serverTransport.posted.empty());
    // The skip applies to one message only, so the client's real INIT is processed and moves the
    // phase to 1.
    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    ASSERT_TRUE(x.client.processMessage(x.serverTransport.posted.at(0)));
    EXPECT_EQ(x.client.getExchangeHash(), x.server->getExchangeHash());
    expectRefused([&] { x.server->processMessage(x.clientInit()); },
                  "Unexpected key exchange message 30 at server phase 1", SshException::PROTOCOL_VIOLATION);
    // The count is still the one reply from before; the repeated INIT added nothing.
    EXPECT_EQ(x.serverTransport.posted.size(), 1u);
}

}  // namespace
}  // namespace server::components
