// The server's RSA key exchanges (RFC 4432) against our client's: the transient key, the OAEP
// secret, H and the signature, and the refusal of secrets that do not decrypt or are out of range.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerKexHarness.h"
#include "client/components/Rsa1024Sha1.h"
#include "client/components/Rsa2048Sha256.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "server/components/Rsa1024SHA1KeyExchange.h"
#include "server/components/Rsa2048SHA2KeyExchange.h"

namespace server::components {
namespace {

using namespace server::components::test;
using common::ssh::SshException;
using common::ssh::components::SecurityLevel;
using common::ssh::components::jce::JCEProvider;
using common::util::BigInteger;

// The server speaks first: init posts PUBKEY, the client answers it with SECRET.
template <typename Client>
struct RsaExchange {
    brenlow::ssh::test::TestSshContext context;
    RecordingTransport clientTransport{context};
    RecordingTransport serverTransport{context};
    Client client;
    std::unique_ptr<brenlow::ssh::SshKeyExchange> server;

    explicit RsaExchange(const SshKeyExchangeServerFactory& factory) : server(factory.create()) {
        client.init(clientTransport, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
        server->init(serverTransport, V_C, V_S, I_C, I_S, ed25519HostKey().getPrivateKey(),
                     ed25519HostKey().getPublicKey(), true, false);
    }
    RsaKeyExchange& rsa() { return dynamic_cast<RsaKeyExchange&>(*server); }
    const Bytes& pubkey() const { return serverTransport.posted.at(0); }
    // The client's SECRET for the PUBKEY.
    const Bytes& clientSecret() {
        if (clientTransport.posted.empty()) {
            EXPECT_TRUE(client.processMessage(pubkey()));
        }
        return clientTransport.posted.at(0);
    }
};

// A SECRET carrying `plaintext` encrypted to the server's K_T with OAEP over `oaepDigest`.
Bytes secretMessage(const Bytes& transientKey, const Bytes& plaintext, const char* transformation,
                    const char* oaepDigest) {
    auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(transientKey);
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->getJCEPublicKey(), nullptr));
    JCEProvider::initRSAOAEP(ctx.get(), transformation, JCEProvider::RsaMode::ENCRYPT, oaepDigest, oaepDigest);
    std::size_t length = 0;
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.data(), plaintext.size()), 1);
    Bytes ciphertext(length);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), ciphertext.data(), &length, plaintext.data(), plaintext.size()), 1);
    ciphertext.resize(length);
    common::util::ByteArrayWriter w;
    w.write(SshKeyExchangeServer::SSH_MSG_KEXRSA_SECRET);
    w.writeBinaryString(ciphertext);
    return w.toByteArray();
}

// The plaintext of a SECRET: the mpint `body` as a string.
Bytes mpint(const Bytes& body) {
    common::util::ByteArrayWriter w;
    w.writeBinaryString(body);
    return w.toByteArray();
}

const char* const OAEP_SHA256 = "RSA/None/OAEPWithSHA256AndMGF1Padding";
const char* const OAEP_SHA1 = "RSA/None/OAEPWithSHA1AndMGF1Padding";

template <typename Client>
void agree(const SshKeyExchangeServerFactory& factory, const std::string& name, const std::string& hash,
           SecurityLevel level, std::int32_t priority, int modulusBits) {
    SCOPED_TRACE(name);
    RsaExchange<Client> x(factory);
    EXPECT_EQ(x.server->getAlgorithm(), name);
    EXPECT_EQ(x.server->getHashAlgorithm(), hash);
    EXPECT_EQ(x.server->getSecurityLevel(), level);
    EXPECT_EQ(x.server->getPriority(), priority);
    // The PUBKEY carries K_S and an RSA K_T of the table's size.
    ASSERT_EQ(x.serverTransport.posted.size(), 1u);
    EXPECT_TRUE(x.serverTransport.flags.at(0));
    common::util::ByteArrayReader pubkey(x.pubkey());
    EXPECT_EQ(pubkey.read(), SshKeyExchangeServer::SSH_MSG_KEXRSA_PUBKEY);
    EXPECT_EQ(pubkey.readBinaryString(), ed25519HostKey().getPublicKey()->getEncoded());
    const Bytes transientKey = pubkey.readBinaryString();
    EXPECT_EQ(transientKey, x.rsa().getTransientKey());
    EXPECT_EQ(common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(transientKey)->getBitLength(),
              modulusBits);

    ASSERT_TRUE(x.server->processMessage(x.clientSecret()));
    ASSERT_EQ(x.serverTransport.posted.size(), 2u);
    EXPECT_TRUE(x.serverTransport.flags.at(1));
    EXPECT_EQ(x.serverTransport.newKeys, 1);
    ASSERT_TRUE(x.client.processMessage(x.serverTransport.posted.at(1)));
    EXPECT_EQ(x.client.getExchangeHash(), x.server->getExchangeHash());
    EXPECT_EQ(secretOf(x.client), secretOf(*x.server));
    EXPECT_EQ(x.client.getEncryptedSecret(), x.rsa().getEncryptedSecret());
    EXPECT_NO_THROW(x.client.verifyHostKeySignature());
}

TEST(RsaKeyExchangeServerTest, BothNamesAgreeWithOurClient) {
    agree<client::components::Rsa1024Sha1>(Rsa1024SHA1KeyExchange::Rsa1024SHA1KeyExchangeFactory(), "rsa1024-sha1",
                                           "SHA-1", SecurityLevel::WEAK, 1000, 1024);
    agree<client::components::Rsa2048Sha256>(Rsa2048SHA2KeyExchange::Rsa2048SHA2KeyExchangeFactory(), "rsa2048-sha256",
                                             "SHA-256", SecurityLevel::STRONG, 2000, 2048);
}

using Rsa2048 = RsaExchange<client::components::Rsa2048Sha256>;
const Rsa2048SHA2KeyExchange::Rsa2048SHA2KeyExchangeFactory rsa2048Factory;

TEST(RsaKeyExchangeServerTest, EachExchangeHasItsOwnTransientKey) {
    Rsa2048 first(rsa2048Factory);
    Rsa2048 second(rsa2048Factory);
    EXPECT_NE(first.rsa().getTransientKey(), second.rsa().getTransientKey());
}

// The largest K that RFC 4432 allows for rsa2048-sha256: 2^(2048 - 2*256 - 49) - 1, 1487 bits.
// It is also the largest non-negative mpint that fits the OAEP plaintext, so of the values out of
// range only the negative ones can arrive.
Bytes largestK() {
    Bytes magnitude((1487 + 7) / 8, 0xff);
    magnitude[0] = 0x7f;  // 1487 = 185 * 8 + 7
    return BigInteger::fromMagnitude(magnitude).toTwosComplement();
}

TEST(RsaKeyExchangeServerTest, TheRangeOfKIsInclusiveOfItsEnds) {
    struct Case {
        const char* name;
        Bytes body;     // as sent in the plaintext
        Bytes minimal;  // what the server keeps as K
    };
    const std::vector<Case> cases = {
        {"zero", {}, {}},
        {"largest", largestK(), largestK()},
        {"extraLeadingZeros", {0, 0, 0, 0x12, 0x34}, {0x12, 0x34}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rsa2048 x(rsa2048Factory);
        ASSERT_TRUE(
            x.server->processMessage(secretMessage(x.rsa().getTransientKey(), mpint(c.body), OAEP_SHA256, "SHA-256")));
        EXPECT_EQ(secretOf(*x.server), c.minimal);
        EXPECT_EQ(x.serverTransport.posted.size(), 2u);
    }
}

struct RefusalCase {
    const char* name;
    // The SECRET for a server whose K_T is given.
    Bytes (*message)(const Bytes& transientKey);
    std::string text;
};

class RsaSecretRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// A refused secret throws once with reason 9 and sends nothing after the PUBKEY: the transport's
// disconnect is the only report.
TEST_P(RsaSecretRefusalTest, RefusesTheSecretAndSendsNothing) {
    Rsa2048 x(rsa2048Factory);
    expectRefused([&] { x.server->processMessage(GetParam().message(x.rsa().getTransientKey())); }, GetParam().text,
                  SshException::KEY_EXCHANGE_FAILED);
    EXPECT_EQ(x.serverTransport.posted.size(), 1u);
    EXPECT_EQ(x.serverTransport.newKeys, 0);
    EXPECT_TRUE(x.serverTransport.disconnectCalls().empty());
    EXPECT_TRUE(x.server->getExchangeHash().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, RsaSecretRefusalTest,
    ::testing::Values(RefusalCase{"oaepOverTheWrongHash",
                                  [](const Bytes& kt) {
                                      return secretMessage(kt, mpint({0x12, 0x34}), OAEP_SHA1, "SHA-1");
                                  },
                                  "Could not decrypt secret"},
                      RefusalCase{"garbageCiphertext",
                                  [](const Bytes&) {
                                      common::util::ByteArrayWriter w;
                                      w.write(SshKeyExchangeServer::SSH_MSG_KEXRSA_SECRET);
                                      w.writeBinaryString(Bytes(256, 0x5a));
                                      return w.toByteArray();
                                  },
                                  "Could not decrypt secret"},
                      RefusalCase{"plaintextWithoutAString",
                                  [](const Bytes& kt) {
                                      return secretMessage(kt, Bytes{0, 0, 0, 9, 1}, OAEP_SHA256, "SHA-256");
                                  },
                                  "Could not decrypt secret"},
                      RefusalCase{"negative",
                                  [](const Bytes& kt) {
                                      return secretMessage(kt, mpint({0x80, 1}), OAEP_SHA256, "SHA-256");
                                  },
                                  "The RSA key exchange secret is out of range"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(RsaKeyExchangeServerTest, PhaseOrder) {
    Rsa2048 x(rsa2048Factory);
    // Only the SECRET belongs to this side; the others are declined without a phase check.
    EXPECT_FALSE(x.server->processMessage(Bytes{30}));
    EXPECT_FALSE(x.server->processMessage(Bytes{32}));
    EXPECT_EQ(x.rsa().getPhase(), 0);
    // The guess flags mean nothing here: the first SECRET is served.
    ASSERT_TRUE(x.server->processMessage(x.clientSecret()));
    expectRefused([&] { x.server->processMessage(x.clientSecret()); },
                  "Unexpected key exchange message 31 at server phase 1", SshException::PROTOCOL_VIOLATION);
    EXPECT_EQ(x.serverTransport.posted.size(), 2u);
}

TEST(RsaKeyExchangeServerTest, ATruncatedSecretFailsInTheReader) {
    Rsa2048 x(rsa2048Factory);
    EXPECT_THROW(x.server->processMessage(Bytes{31, 0, 0, 1, 0, 7}), platform::IOException);
    EXPECT_EQ(x.serverTransport.posted.size(), 1u);
}

}  // namespace
}  // namespace server::components
