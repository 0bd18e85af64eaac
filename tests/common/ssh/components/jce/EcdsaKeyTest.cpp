#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/ssh/components/ComponentsTestSupport.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/JCEKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist256PublicKey.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist256PublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist384PublicKey.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist384PublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist521PublicKey.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2Nist521PublicKeyFactory.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPrivateKey.h"
#include "common/ssh/components/jce/Ssh2EcdsaSha2NistPublicKey.h"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.h"
#include "common/ssh/components/jce/SshSigSupport.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {
namespace {

using common::logger::Level;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using common::util::EvpPkeyPtr;
using components::test::expectSshException;
using components::test::LogRecorder;
using Bytes = std::vector<std::uint8_t>;

struct CurveCase {
    const char* opensslName;  // what OpenSSL generates keys for
    const char* providerCurve;
    const char* sshName;
    const char* identifier;
    int bits;
    std::size_t pointLength;
    std::function<std::unique_ptr<SshPublicKeyFactory>()> factory;
};

const CurveCase CURVES[] = {
    {"P-256", "secp256r1", "ecdsa-sha2-nistp256", "nistp256", 256, 65,
     [] { return std::make_unique<Ssh2EcdsaSha2Nist256PublicKeyFactory>(); }},
    {"P-384", "secp384r1", "ecdsa-sha2-nistp384", "nistp384", 384, 97,
     [] { return std::make_unique<Ssh2EcdsaSha2Nist384PublicKeyFactory>(); }},
    {"P-521", "secp521r1", "ecdsa-sha2-nistp521", "nistp521", 521, 133,
     [] { return std::make_unique<Ssh2EcdsaSha2Nist521PublicKeyFactory>(); }},
};

EvpPkeyPtr generate(const char* curve) {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

Bytes opensslPoint(EVP_PKEY* key) {
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes out(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length);
    return out;
}

Bytes blobOf(std::string_view name, std::string_view curve, const Bytes& point) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeString(curve);
    writer.writeBinaryString(point);
    return writer.toByteArray();
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The ECDSA signature blob's two mpints, as the wire carries them.
struct RS {
    Bytes r;
    Bytes s;
};

RS splitSignature(const Bytes& blob) {
    ByteArrayReader reader(blob);
    RS rs{reader.readBinaryString(), reader.readBinaryString()};
    EXPECT_EQ(reader.available(), 0u);
    return rs;
}

Bytes joinSignature(const Bytes& r, const Bytes& s) {
    ByteArrayWriter writer;
    writer.writeBinaryString(r);
    writer.writeBinaryString(s);
    return writer.toByteArray();
}

Bytes fullSignature(std::string_view name, const Bytes& blob) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBinaryString(blob);
    return writer.toByteArray();
}

class EcdsaKeyTest : public ::testing::TestWithParam<CurveCase> {
protected:
    void SetUp() override { test::FingerprintManager::ensureInstalled(); }
};

TEST_P(EcdsaKeyTest, NamesAndFactory) {
    const CurveCase& c = GetParam();
    auto factory = c.factory();
    EXPECT_EQ(factory->getKeys(), std::vector<std::string>{c.sshName});
    EXPECT_TRUE(factory->isEnabledByDefault());
    auto key = factory->create();
    EXPECT_EQ(key->getAlgorithm(), c.sshName);
    EXPECT_EQ(key->getEncodingAlgorithm(), c.sshName);
    EXPECT_EQ(key->getSigningAlgorithm(), c.sshName);
    EXPECT_EQ(key->getPriority(), 2500);
    EXPECT_EQ(key->getSecurityLevel(), SecurityLevel::STRONG);
    EXPECT_EQ(key->getBitLength(), c.bits);
    EXPECT_EQ(key->test(), "default");
    EXPECT_EQ(dynamic_cast<Ssh2EcdsaSha2NistPublicKey&>(*key).getCurve(), c.identifier);
    EXPECT_EQ(key->getJCEPublicKey(), nullptr);
    expectSshException([&] { key->getEncoded(); }, "Failed to encode public key", SshException::INTERNAL_ERROR);
    expectSshException([&] { key->getFingerprint(); }, "Failed to encode public key", SshException::INTERNAL_ERROR);
}

TEST_P(EcdsaKeyTest, BlobRoundTripsAndKeysCompareByProviderKey) {
    const CurveCase& c = GetParam();
    EvpPkeyPtr pair = generate(c.opensslName);
    const Bytes point = opensslPoint(pair.get());
    ASSERT_EQ(point.size(), c.pointLength);
    const Bytes blob = blobOf(c.sshName, c.identifier, point);

    const Ssh2EcdsaSha2NistPublicKey built(pair.get(), c.providerCurve);
    EXPECT_EQ(built.getEncoded(), blob);
    EXPECT_EQ(built.getPublicOctet(), point);
    // The public key holds the public half only, though it was made from a pair.
    EXPECT_FALSE(JCEKeyFactory::getNumber(built.getJCEPublicKey(), OSSL_PKEY_PARAM_PRIV_KEY).has_value());

    auto decoded = c.factory()->create();
    decoded->init(blob);
    EXPECT_EQ(decoded->getEncoded(), blob);
    EXPECT_TRUE(decoded->equals(built));
    EXPECT_TRUE(built.equals(*decoded));
    EXPECT_EQ(decoded->hashCode(), built.hashCode());
    EXPECT_EQ(decoded->getFingerprint(), built.getFingerprint());

    // Trailing bytes are accepted and dropped; the two names are not compared.
    auto extended = c.factory()->create();
    Bytes withTrailer = blob;
    withTrailer.insert(withTrailer.end(), {1, 2, 3});
    extended->init(withTrailer);
    EXPECT_EQ(extended->getEncoded(), blob);
    auto renamed = c.factory()->create();
    renamed->init(blobOf("ssh-rsa", "somecurve", point));
    EXPECT_EQ(renamed->getEncoded(), blob);

    auto other = c.factory()->create();
    other->init(blobOf(c.sshName, c.identifier, opensslPoint(generate(c.opensslName).get())));
    EXPECT_FALSE(other->equals(built));
    EXPECT_FALSE(c.factory()->create()->equals(built));
    EXPECT_TRUE(c.factory()->create()->equals(*c.factory()->create()));  // neither has a key
    EXPECT_EQ(c.factory()->create()->hashCode(), 31u);
}

TEST_P(EcdsaKeyTest, SignaturesVerifyInBareAndFullForm) {
    const CurveCase& c = GetParam();
    EvpPkeyPtr pair = generate(c.opensslName);
    auto priv = std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(pair.get(), c.providerCurve);
    auto pub = std::make_shared<Ssh2EcdsaSha2NistPublicKey>(pair.get(), c.providerCurve);
    EXPECT_EQ(priv->getAlgorithm(), c.sshName);
    const Bytes data = text("exchange hash");
    const std::size_t coordinate = (c.pointLength - 1) / 2;

    // Enough signatures that r and s with their top bit set (a 00 sign byte) come up.
    for (int i = 0; i < 12; ++i) {
        const Bytes signature = priv->sign(data);
        const RS rs = splitSignature(signature);
        for (const Bytes* v : {&rs.r, &rs.s}) {
            ASSERT_FALSE(v->empty());
            EXPECT_LE(v->size(), coordinate + 1);
            EXPECT_FALSE(v->size() > 1 && (*v)[0] == 0x00 && ((*v)[1] & 0x80) == 0) << "not a minimal mpint";
            EXPECT_EQ((*v)[0] & 0x80, 0) << "negative mpint";
        }
        EXPECT_TRUE(pub->verifySignature(signature, data));
        EXPECT_TRUE(pub->verifySignature(fullSignature(c.sshName, signature), data));
        EXPECT_FALSE(pub->verifySignature(signature, text("another hash")));
    }
    // The name argument is not consulted: the key's own digest is used.
    EXPECT_TRUE(pub->verifySignature(priv->sign(data, "ssh-rsa"), data));

    SshKeyPair keyPair(priv, pub);
    const Bytes full = keyPair.sign(*pub, c.sshName, data);
    ByteArrayReader reader(full);
    EXPECT_EQ(reader.readString(), c.sshName);
    EXPECT_TRUE(pub->verifySignature(full, data));
}

TEST_P(EcdsaKeyTest, InitFailuresAreReportedOnceAndKeepTheKey) {
    const CurveCase& c = GetParam();
    const Bytes point = opensslPoint(generate(c.opensslName).get());
    const Bytes good = blobOf(c.sshName, c.identifier, point);
    Bytes offCurve = point;
    offCurve.back() ^= 0x01;
    Bytes compressed = point;
    compressed[0] = 0x02;
    const char* otherCurve = c.bits == 256 ? "P-384" : "P-256";
    const struct {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"point of another curve", blobOf(c.sshName, c.identifier, opensslPoint(generate(otherCurve).get()))},
        {"point off the curve", blobOf(c.sshName, c.identifier, offCurve)},
        {"compressed point", blobOf(c.sshName, c.identifier, compressed)},
        {"point cut short", Bytes(good.begin(), good.end() - 1)},
        {"names only", Bytes(good.begin(), good.begin() + 4 + 19 + 4 + 8)},
        {"empty blob", {}},
    };
    auto key = c.factory()->create();
    key->init(good);
    for (const auto& bad : cases) {
        LogRecorder log;
        SshException e = expectSshException([&] { key->init(bad.blob); }, "Failed to decode public key blob",
                                            SshException::INTERNAL_ERROR);
        EXPECT_FALSE(e.getCause()) << bad.name;
        EXPECT_EQ(log.texts(Level::ERROR), std::vector<std::string>{"Failed to decode public key blob"}) << bad.name;
        EXPECT_EQ(key->getEncoded(), good) << bad.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, EcdsaKeyTest, ::testing::ValuesIn(CURVES),
                         [](const auto& info) { return std::string(info.param.identifier); });

class EcdsaP256Test : public ::testing::Test {
protected:
    void SetUp() override {
        test::FingerprintManager::ensureInstalled();
        pair_ = generate("P-256");
        priv_ = std::make_unique<Ssh2EcdsaSha2NistPrivateKey>(pair_.get(), "secp256r1");
        pub_ = std::make_unique<Ssh2EcdsaSha2NistPublicKey>(pair_.get(), "secp256r1");
    }

    EvpPkeyPtr pair_;
    std::unique_ptr<Ssh2EcdsaSha2NistPrivateKey> priv_;
    std::unique_ptr<Ssh2EcdsaSha2NistPublicKey> pub_;
    const Bytes data_ = text("data");
};

TEST_F(EcdsaP256Test, SignatureFormsAndTheirFailures) {
    const Bytes blob = priv_->sign(data_);
    const RS rs = splitSignature(blob);
    Bytes paddedR(3, 0x00);
    // Room made first: growing a small vector by an insert trips g++ 12's -Warray-bounds false
    // positive at -O2.
    paddedR.reserve(paddedR.size() + rs.r.size());
    paddedR.insert(paddedR.end(), rs.r.begin(), rs.r.end());
    Bytes badS = rs.s;
    badS.back() ^= 0x01;
    Bytes nineteen(19, 0x01);  // an r of exactly 19 bytes reads as the length of a name
    Bytes trailer = blob;
    trailer.insert(trailer.end(), {0xAA, 0xBB});

    struct Case {
        const char* name;
        Bytes signature;
        bool valid;
    };
    const Case verdicts[] = {
        {"bare", blob, true},
        {"full", fullSignature("ecdsa-sha2-nistp256", blob), true},
        {"r with redundant leading zeros", joinSignature(paddedR, rs.s), true},
        {"bytes after s", trailer, true},
        {"wrong s", joinSignature(rs.r, badS), false},
        {"full form named ssh-rsa is read as a bare blob", fullSignature("ssh-rsa", blob), false},
    };
    for (const Case& c : verdicts)
        EXPECT_EQ(pub_->verifySignature(c.signature, data_), c.valid) << c.name;

    struct Failure {
        const char* name;
        Bytes signature;
        const char* causeMessage;  // the SshException cause's message, when it is one
    };
    const Failure failures[] = {
        {"full form naming another curve", fullSignature("ecdsa-sha2-nistp384", blob),
         "The encoded signature is not ECDSA"},
        {"bare blob whose r is 19 bytes", joinSignature(nineteen, rs.s), "The encoded signature is not ECDSA"},
        {"fewer than four bytes", {0x00, 0x00, 0x13}, nullptr},
        {"s cut short", Bytes(blob.begin(), blob.end() - 1), nullptr},
        {"empty r", joinSignature({}, rs.s), nullptr},
        {"no s",
         [&] {
             ByteArrayWriter onlyR;
             onlyR.writeBinaryString(rs.r);
             return onlyR.toByteArray();
         }(),
         nullptr},
    };
    for (const Failure& f : failures) {
        try {
            pub_->verifySignature(f.signature, data_);
            ADD_FAILURE() << f.name;
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::CRYPTO_PROVIDER_FAILURE) << f.name;
            ASSERT_TRUE(e.getCause()) << f.name;
            if (f.causeMessage != nullptr) {
                try {
                    std::rethrow_exception(e.getCause());
                } catch (const SshException& cause) {
                    EXPECT_STREQ(cause.what(), f.causeMessage) << f.name;
                    EXPECT_EQ(cause.getReason(), SshException::INTERNAL_ERROR) << f.name;
                } catch (...) {
                    ADD_FAILURE() << f.name << ": cause is not an SshException";
                }
            }
        }
    }
    // A key without its provider key cannot verify.
    EXPECT_THROW(Ssh2EcdsaSha2Nist256PublicKey().verifySignature(blob, data_), SshException);
}

TEST_F(EcdsaP256Test, ConstructorsMapCurveNames) {
    for (const char* name : {"prime256v1", "secp256r1", "nistp256"}) {
        EXPECT_EQ(Ssh2EcdsaSha2NistPublicKey(pair_.get(), name).getAlgorithm(), "ecdsa-sha2-nistp256") << name;
        EXPECT_EQ(Ssh2EcdsaSha2NistPrivateKey(pair_.get(), name).getAlgorithm(), "ecdsa-sha2-nistp256") << name;
    }
    for (const char* name : {"P-256", "prime384v1", "NISTP256", ""}) {
        try {
            Ssh2EcdsaSha2NistPublicKey(pair_.get(), name);
            ADD_FAILURE() << name;
        } catch (const platform::IOException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported curve name ") + name);
        }
        try {
            Ssh2EcdsaSha2NistPrivateKey(pair_.get(), name);
            ADD_FAILURE() << name;
        } catch (const platform::IOException& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported curve name ") + name);
        }
    }
    EvpPkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    EXPECT_THROW(Ssh2EcdsaSha2NistPublicKey(ed.get(), "nistp256"), InvalidKeyException);
    EXPECT_THROW(Ssh2EcdsaSha2NistPrivateKey(ed.get(), "nistp256"), InvalidKeyException);
}

TEST_F(EcdsaP256Test, EqualityAcrossClassesAndHashes) {
    auto decoded = Ssh2EcdsaSha2Nist256PublicKeyFactory().create();
    decoded->init(pub_->getEncoded());
    EXPECT_TRUE(decoded->equals(*pub_));
    EXPECT_EQ(decoded->hashCode(), pub_->hashCode());
    // A provider key that keeps its point compressed is the same key.
    EvpPkeyPtr compressedForm(EVP_PKEY_dup(pair_.get()));
    ASSERT_EQ(
        EVP_PKEY_set_utf8_string_param(compressedForm.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed"),
        1);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(compressedForm.get(), &der);
    const Bytes spki(der, der + length);
    OPENSSL_free(der);
    ASSERT_EQ(spki.size(), 59u);  // carries the 33-byte compressed point
    EvpPkeyPtr compressed = ECUtils::convertKey(spki);
    const Ssh2EcdsaSha2NistPublicKey fromCompressed(compressed.get(), "nistp256");
    EXPECT_TRUE(fromCompressed.equals(*pub_));
    EXPECT_EQ(fromCompressed.hashCode(), pub_->hashCode());
    EXPECT_EQ(fromCompressed.getEncoded(), pub_->getEncoded());

    const SshEd25519PublicKeyJCE ed(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")).get());
    EXPECT_FALSE(pub_->equals(ed));

    // Private keys: equal over equal provider keys, whichever object holds them.
    EvpPkeyPtr copy = ECUtils::decodePrivateKey(
        [&] {
            BIGNUM* d = nullptr;
            EVP_PKEY_get_bn_param(pair_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d);
            Bytes bytes(32);
            BN_bn2binpad(d, bytes.data(), 32);
            BN_clear_free(d);
            return bytes;
        }(),
        *pub_->getJCEPublicKey());
    const Ssh2EcdsaSha2NistPrivateKey same(copy.get(), "nistp256");
    const Ssh2EcdsaSha2NistPrivateKey other(generate("P-256").get(), "nistp256");
    EXPECT_TRUE(priv_->equals(*priv_));
    EXPECT_TRUE(priv_->equals(same));
    EXPECT_EQ(priv_->hashCode(), same.hashCode());
    EXPECT_FALSE(priv_->equals(other));
}

TEST_F(EcdsaP256Test, SigningFailureNamesTheAlgorithm) {
    // A public-only key cannot sign.
    EvpPkeyPtr publicOnly = ECUtils::decodeKey(pub_->getPublicOctet(), "nistp256");
    const Ssh2EcdsaSha2NistPrivateKey broken(publicOnly.get(), "nistp256");
    try {
        broken.sign(data_);
        FAIL() << "expected IOException";
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error in ecdsa-sha2-nistp256 sign: ", 0), 0u) << e.what();
        EXPECT_FALSE(e.getCause());
    }
}

// ssh-keygen is the independent peer: its ECDSA keys, fingerprints and SSHSIG signatures must
// agree with ours in both directions.
TEST_P(EcdsaKeyTest, InteroperatesWithSshKeygen) {
    const CurveCase& c = GetParam();
    test::SshKeygen keygen;
    const auto keyFile = keygen.generate("id", "ecdsa", c.bits);
    const Bytes blob = keygen.publicKeyBlob(keyFile);

    std::shared_ptr<SshPublicKey> pub = c.factory()->create();
    pub->init(blob);
    EXPECT_EQ(pub->getEncoded(), blob);
    std::string listing;
    ASSERT_EQ(keygen.run("ssh-keygen -l -E sha256 -f id.pub", &listing), 0) << listing;
    std::istringstream fields(listing);
    std::string bits, fingerprint;
    fields >> bits >> fingerprint;
    EXPECT_EQ(pub->getFingerprint(), fingerprint);

    EvpPkeyPtr pem = keygen.loadPrivateKeyAsPem(keyFile);
    auto priv = std::make_shared<Ssh2EcdsaSha2NistPrivateKey>(pem.get(), c.identifier);
    SshKeyPair pair(priv, pub);
    const Bytes message = text("a message signed for the interop test\n");

    for (const char* hash : {"sha256", "sha512"}) {
        const Bytes full = pair.sign(*pub, c.sshName, test::SshSig::signedData("file", hash, message));
        const std::string ours = test::SshSig::armour(blob, "file", hash, full);
        std::string output;
        EXPECT_TRUE(keygen.verify(keyFile, "file", message, ours, &output)) << hash << ": " << output;
        EXPECT_FALSE(keygen.verify(keyFile, "file", text("another message\n"), ours, &output)) << hash;

        const test::SshSig::Parsed theirs = test::SshSig::parse(keygen.sign(keyFile, "file", message, hash));
        EXPECT_EQ(theirs.publicKey, blob);
        EXPECT_EQ(theirs.signatureAlgorithm(), c.sshName);
        EXPECT_TRUE(pub->verifySignature(theirs.signature, test::SshSig::signedData(theirs.ns, hash, message)));
        EXPECT_FALSE(pub->verifySignature(theirs.signature, test::SshSig::signedData(theirs.ns, hash, text("x"))));
    }
}

}  // namespace
}  // namespace common::ssh::components::jce
