// The RSA client key exchange against a server played by the test: the test decrypts the
// client's SSH_MSG_KEXRSA_SECRET with the transient private key, reads K from it as a peer
// would, and computes H with OpenSSL's digest.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/SshMessage.h"
#include "client/components/Rsa1024Sha1.h"
#include "client/components/Rsa2048Sha256.h"
#include "client/components/RsaKeyExchanges.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace client::components {
namespace {

// The secret's bytes, for comparing with an expected value.
std::vector<std::uint8_t> secretBytes(const common::util::SecretBytes& secret) {
    return {secret.span().begin(), secret.span().end()};
}

using Bytes = std::vector<std::uint8_t>;
using brenlow::ssh::SshKeyExchange;
using common::ssh::SshException;
using common::util::BigInteger;

// Keeps the serialized messages under a mutex and sends nothing. posted() returns a copy, so a
// test can go on indexing its snapshot whatever is posted later. The key exchange flag is dropped,
// as no test here looks at it.
class RsaRecordingTransport : public brenlow::ssh::test::FakeSshTransport {
public:
    using FakeSshTransport::FakeSshTransport;
    void postMessage(std::shared_ptr<brenlow::ssh::SshMessage> message, bool) override {
        common::util::ByteArrayWriter writer;
        message->writeMessageIntoBuffer(writer);
        // Taken after the message has been serialized, so the lock covers just the append.
        std::scoped_lock lock(mutex_);
        posted_.push_back(writer.toByteArray());
    }
    void sendNewKeys() override { ++newKeys_; }
    std::vector<Bytes> posted() const {
        std::scoped_lock lock(mutex_);
        return posted_;
    }
    int newKeys() const { return newKeys_; }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> posted_;
    int newKeys_ = 0;
};

// Generating RSA keys is slow, so both pairs are made once, on the first call, and shared by all
// tests. Returning the same pair each time also matters for correctness: the test sends the public
// half and later decrypts with the private half. Any size other than 1024 gives the 2048-bit pair.
const common::ssh::components::SshKeyPair& rsaKey(int bits) {
    static const auto k1024 = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 1024);
    static const auto k2048 = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-rsa", 2048);
    return bits == 1024 ? k1024 : k2048;
}

// Builds message 30, the server's opening message in the RSA exchange: the host key and then the
// transient key, each with a four-byte length. Neither blob is checked, which lets the failure
// test pass in something that is no key.
Bytes pubkeyMessage(const Bytes& hostKey, const Bytes& transientKey) {
    common::util::ByteArrayWriter w;
    w.write(static_cast<std::uint8_t>(30));
    w.writeBinaryString(hostKey);
    w.writeBinaryString(transientKey);
    return w.toByteArray();
}

// Decrypts the way a server would. The digest is set for OAEP and for its mask function alike, and
// both must match what the client used or decryption fails. A failure comes back as an empty
// vector, which the caller asserts against.
Bytes oaepDecrypt(const common::ssh::components::SshPrivateKey& key, const char* md, const Bytes& ciphertext) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.getJCEPrivateKey(), nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, md, nullptr);
    EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, md, nullptr);
    std::size_t n = 0;
    Bytes out;
    // The first call, with no output buffer, gives an upper bound for the size. The second call
    // writes the plaintext and sets n to its true length, so the buffer is cut again afterwards.
    if (EVP_PKEY_decrypt(ctx, nullptr, &n, ciphertext.data(), ciphertext.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_decrypt(ctx, out.data(), &n, ciphertext.data(), ciphertext.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Each input goes in behind its four-byte big-endian length, as SSH strings and mpints are framed.
// Numbers must be passed as two's complement bodies, so that a set top bit has its zero byte.
Bytes digestOf(const char* md, const std::vector<Bytes>& strings) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex2(ctx, EVP_get_digestbyname(md), nullptr);
    for (const auto& s : strings) {
        const auto n = static_cast<std::uint32_t>(s.size());
        const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        EVP_DigestUpdate(ctx, len, 4);
        EVP_DigestUpdate(ctx, s.data(), s.size());
    }
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    out.resize(n);
    EVP_MD_CTX_free(ctx);
    return out;
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// md is OpenSSL's digest name and is used for the decryption as well as for H. An RSA ciphertext
// is as long as the modulus, so ciphertextLength is transientBits / 8: 128 for 1024 bits and 256
// for 2048.
struct RsaCase {
    std::function<std::unique_ptr<SshKeyExchange>()> create;
    const char* name;
    int transientBits;
    const char* md;
    std::size_t ciphertextLength;
};

class RsaKeyExchangeTest : public ::testing::TestWithParam<RsaCase> {
protected:
    brenlow::ssh::test::TestSshContext context;
    // Needs context to be built already, so the two members must keep this order.
    RsaRecordingTransport transport{context};
};

TEST_P(RsaKeyExchangeTest, SendsAnEncryptedSecretTheServerReadsAsK) {
    const RsaCase& c = GetParam();
    auto kex = c.create();
    EXPECT_EQ(kex->getAlgorithm(), c.name);
    kex->init(transport, "SSH-2.0-C", "SSH-2.0-S", Bytes{20, 1}, Bytes{20, 2}, nullptr, nullptr, false, false);
    EXPECT_TRUE(transport.posted().empty());  // the server speaks first

    const Bytes hostKey = rsaKey(2048).getPublicKey()->getEncoded();
    // Both key blobs go into H. In the 1024-bit case they come from different pairs, so exchanging
    // them would show up there.
    const Bytes transientKey = rsaKey(c.transientBits).getPublicKey()->getEncoded();
    ASSERT_TRUE(kex->processMessage(pubkeyMessage(hostKey, transientKey)));
    auto posted = transport.posted();
    ASSERT_EQ(posted.size(), 1u);
    ASSERT_EQ(posted[0][0], 31);
    // Skips the id byte; the rest of message 31 is the ciphertext as one length-prefixed string.
    common::util::ByteArrayReader secretReader{std::span<const std::uint8_t>(posted[0]).subspan(1)};
    const Bytes ciphertext = secretReader.readBinaryString();
    EXPECT_EQ(ciphertext.size(), c.ciphertextLength);

    const Bytes plaintext = oaepDecrypt(*rsaKey(c.transientBits).getPrivateKey(), c.md, ciphertext);
    ASSERT_FALSE(plaintext.empty());
    // The decrypted bytes are not bare K but K encoded as an mpint with its own length. K must not
    // read as negative, which it would if its top bit were set without a leading zero byte, and
    // nothing may follow it.
    common::util::ByteArrayReader plain(plaintext);
    const BigInteger k = plain.readBigInteger();
    EXPECT_FALSE(k.isNegative());
    EXPECT_EQ(plain.available(), 0u);

    // Message 32 with a zero-length signature. It completes the exchange all the same, because the
    // signature is not verified at this step.
    ASSERT_TRUE(kex->processMessage(Bytes{32, 0, 0, 0, 0}));
    EXPECT_EQ(secretBytes(kex->getSecret()), k.toTwosComplement());
    // The ciphertext is hashed as the inner string, without the message id. K comes last, taken
    // from the server's decryption and not from the client, so a match shows that both sides
    // agree.
    const Bytes h = digestOf(c.md, {bytesOf("SSH-2.0-C"), bytesOf("SSH-2.0-S"), Bytes{20, 1}, Bytes{20, 2}, hostKey,
                                    transientKey, ciphertext, k.toTwosComplement()});
    EXPECT_EQ(kex->getExchangeHash(), h);
    EXPECT_EQ(transport.newKeys(), 1);
}

// The cases are named by index, 0 and 1, because the hyphen in "rsa1024-sha1" is not allowed in a
// gtest name.
INSTANTIATE_TEST_SUITE_P(
    Methods, RsaKeyExchangeTest,
    ::testing::Values(RsaCase{[] { return std::make_unique<Rsa1024Sha1>(); }, "rsa1024-sha1", 1024, "SHA1", 128},
                      RsaCase{[] { return std::make_unique<Rsa2048Sha256>(); }, "rsa2048-sha256", 2048, "SHA256", 256}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(RsaKeyExchangeFailureTest, RefusesTooSmallOrNonRsaTransientKeysAndStrayMessages) {
    brenlow::ssh::test::TestSshContext context;
    const Bytes hostKey = rsaKey(2048).getPublicKey()->getEncoded();
    const Bytes edKey =
        common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519").getPublicKey()->getEncoded();
    // Three ways to be unusable for the 2048-bit method: an RSA key that is too short, a
    // well-formed key of another type, and three bytes that cannot even hold a length field.
    for (const Bytes& transientKey : {rsaKey(1024).getPublicKey()->getEncoded(), edKey, Bytes{1, 2, 3}}) {
        RsaRecordingTransport transport(context);
        Rsa2048Sha256 kex;
        kex.init(transport, "a", "b", Bytes{20}, Bytes{20}, nullptr, nullptr, false, false);
        try {
            kex.processMessage(pubkeyMessage(hostKey, transientKey));
            FAIL() << "accepted";
        } catch (const SshException& e) {
            // All three end in the same text and reason, so a caller cannot tell them apart by
            // these two.
            EXPECT_STREQ(e.what(), "Failed to write SSH_MSG_KEXRSA_SECRET to message buffer");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        }
        // The key must be refused before anything is posted, so no secret leaves under an
        // unsuitable key.
        EXPECT_TRUE(transport.posted().empty());
    }

    // A fresh transport, so the disconnect count at the end covers just the two stray messages
    // below.
    RsaRecordingTransport transport(context);
    Rsa1024Sha1 kex;
    kex.init(transport, "a", "b", Bytes{20}, Bytes{20}, nullptr, nullptr, false, false);
    try {
        // 32 is a valid id for this method but needs the 30 before it, so the phase check refuses
        // it at phase 0.
        kex.processMessage(Bytes{32, 0, 0, 0, 0});
        FAIL() << "DONE before PUBKEY accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Unexpected key exchange message 32 at client phase 0");
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
    }
    try {
        // 31 is the message the client sends, so it has no place in the incoming direction. It
        // fails as an unknown id, with a different text and reason from the out-of-order 32.
        kex.processMessage(Bytes{31});
        FAIL() << "id 31 accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Key exchange failed [id=31]");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
    }
    // The two refusals lead to one disconnect between them, and its reason is PROTOCOL_VIOLATION
    // although the exception for id 31 carries INTERNAL_ERROR.
    auto calls = transport.disconnectCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].reason, SshException::PROTOCOL_VIOLATION);
}

TEST(RsaKeyExchangeFailureTest, RegistersBothNamesWithAWorkingSelfTest) {
    brenlow::ssh::test::TestSshContext context;
    common::ssh::components::ComponentFactory<SshKeyExchange> registry(&context.getComponentManager());
    addRsaKeyExchanges(registry);
    // Looks both methods up by the names a negotiation would use. The assertion stops the test on
    // a missing name before the null result is dereferenced.
    for (const char* name : {"rsa1024-sha1", "rsa2048-sha256"}) {
        auto kex = registry.getInstance(name);
        ASSERT_TRUE(kex) << name;
        EXPECT_NO_THROW(kex->test()) << name;
    }
}

}  // namespace
}  // namespace client::components
