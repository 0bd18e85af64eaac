/*
 * Tests two composite SSH signature schemes, ML-DSA-44 with Ed25519 and ML-DSA-87 with ECDSA
 * P-384, from the inside out: the message M' and the signature wrapper, public key blobs, private
 * keys, then signing and verifying. Signing turns the data into M' (prefix, label, context,
 * SHA-512 prehash), both halves sign M', and verification needs both to hold. Small byte helpers
 * assemble the expected encodings, so tests can compare exact layouts or damage a chosen offset.
 * Later tests check the halves separately with OpenSSL and ML-DSA, and finish with stored vectors.
 * Classical keys are mostly random per test, while ML-DSA keys mostly come from fixed seeds or
 * byte patterns.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mldsa/MlDsa.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentsTestSupport.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/jce/CompositeSignatureUtils.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/SshEd25519PublicKeyJCE.h"
#include "common/ssh/components/jce/SshMldsa44Ed25519PrivateKey.h"
#include "common/ssh/components/jce/SshMldsa44Ed25519PublicKey.h"
#include "common/ssh/components/jce/SshMldsa87P384PrivateKey.h"
#include "common/ssh/components/jce/SshMldsa87P384PublicKey.h"
#include "common/ssh/components/jce/SshSigSupport.h"
#include "common/ssh/components/jce/VectorFile.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {
namespace {

using common::logger::Level;
using common::mldsa::MlDsaPrivateKey;
using common::mldsa::MlDsaPublicKey;
using common::mldsa::ParameterSet;
using common::util::ByteArrayWriter;
using common::util::EvpPkeyPtr;
using components::test::expectSshException;
using components::test::LogRecorder;
using Bytes = std::vector<std::uint8_t>;

using Key44 = SshMldsa44Ed25519PublicKey;
using Key87 = SshMldsa87P384PublicKey;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Reads two hex digits per byte, so "ddaf" gives {0xdd, 0xaf}. The input should have an even
// length: a lone last digit would become a byte of its own, and std::stoul throws when a pair does
// not start with a number.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// The first argument is taken by value, so the caller's vector stays as it was and calls can be
// nested to build longer layouts.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Half-open range [from, to) without a bounds check. Callers must make sure that from <= to <=
// b.size(), which is why several tests assert a size before they slice.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// SSH string framing: a four-byte big-endian length, then the bytes. For example {1} becomes 00 00
// 00 01 01.
Bytes sshString(const Bytes& value) {
    ByteArrayWriter writer;
    writer.writeBinaryString(value);
    return writer.toByteArray();
}

// Two SSH strings in a row, the name and then the payload. Public key blobs and wrapped signatures
// share this frame, so the tests use it for both; the total is 4 + name + 4 + payload bytes.
Bytes blobOf(std::string_view name, const Bytes& composite) {
    ByteArrayWriter writer;
    writer.writeString(name);
    writer.writeBinaryString(composite);
    return writer.toByteArray();
}

// Any bytes of the right length are an ML-DSA public key (pkDecode accepts every bit pattern).
Bytes pattern(std::size_t n, std::uint8_t salt) {
    // Byte i is i * 7 + salt modulo 256, so pattern(40, 1) starts 1, 8, 15 and wraps at i = 37,
    // where 260 becomes 4. The result is repeatable, and two different salts differ at each
    // position.
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return out;
}

// 32 consecutive values, so seed(1) is 1 to 32 and seed(100) is 100 to 131. Seeds with different
// first bytes differ in all positions, which gives distinct but repeatable keys.
Bytes seed(std::uint8_t first) {
    Bytes out(32);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

Bytes rawEd25519Public(EVP_PKEY* key) {
    // The length is both input and output for OpenSSL: it passes in the buffer capacity, and a raw
    // Ed25519 public key fills exactly these 32 bytes.
    std::size_t length = 32;
    Bytes out(length);
    EVP_PKEY_get_raw_public_key(key, out.data(), &length);
    return out;
}

// The uncompressed point as OpenSSL itself writes it.
Bytes ecPoint(EVP_PKEY* key) {
    std::size_t length = 0;
    // The first call has no buffer and only reports the size, 97 bytes for an uncompressed P-384
    // point. The second call fills a buffer of that size.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &length);
    Bytes out(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &length);
    return out;
}

// The published SHA-512 digests of "abc" and, below, of the empty message. They let the tests
// check the last 64 bytes of M' without hashing anything themselves.
const Bytes SHA512_ABC = fromHex(
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
    "9ac94fa54ca49f");
const Bytes SHA512_EMPTY = fromHex(
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
    "38327af927da3e");

// Base for the fixtures that take no parameter. Derived fixtures inherit the suite setup, so the
// fingerprint support is in place before their first test runs, and a derived class that defines
// its own SetUpTestSuite would hide it.
class CompositeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::FingerprintManager::ensureInstalled(); }
};

// ---------------------------------------------------------------------------------------------
// M' and the signature wrapper

TEST_F(CompositeTest, MPrimeIsPrefixLabelContextAndPrehash) {
    // The expected size is prefix + label + one context length byte + digest. With a 30-character
    // label that is 32 + 30 + 1 + 64 = 127, and with the 33-character label 130.
    const struct {
        std::span<const std::uint8_t> label;
        std::string_view labelText;
        std::size_t size;
    } cases[] = {
        {CompositeSignatureUtils::mldsa44Ed25519Label(), "COMPSIG-MLDSA44-Ed25519-SHA512", 127},
        {CompositeSignatureUtils::mldsa87P384Label(), "COMPSIG-MLDSA87-ECDSA-P384-SHA512", 130},
    };
    const Bytes prefix = text("CompositeAlgorithmSignatures2025");
    for (const auto& c : cases) {
        const Bytes m =
            CompositeSignatureUtils::constructMPrime(CompositeSignatureUtils::prefixBytes(), c.label, {}, text("abc"));
        // A fatal check, because the slices below index by these sizes and would run past the end
        // of a shorter result.
        ASSERT_EQ(m.size(), c.size) << c.labelText;
        EXPECT_EQ(slice(m, 0, 32), prefix);
        EXPECT_EQ(slice(m, 32, 32 + c.labelText.size()), text(c.labelText));
        // The byte right after the label holds the context length. It is present even when the
        // context is empty, and is then zero.
        EXPECT_EQ(m[32 + c.labelText.size()], 0);
        EXPECT_EQ(slice(m, m.size() - 64, m.size()), SHA512_ABC);

        // An empty message still adds a full 64-byte digest, so the length of M' does not depend
        // on the message.
        const Bytes empty =
            CompositeSignatureUtils::constructMPrime(CompositeSignatureUtils::prefixBytes(), c.label, {}, {});
        EXPECT_EQ(slice(empty, empty.size() - 64, empty.size()), SHA512_EMPTY);
    }
}

TEST_F(CompositeTest, MPrimeContextUpTo255Bytes) {
    // 255 is the largest length the single length byte can express. That byte sits at 32 + 30 =
    // 62, the context fills 63 to 317, and the digest follows from 318.
    const Bytes context(255, 0xC3);
    const Bytes m = CompositeSignatureUtils::constructMPrime(
        CompositeSignatureUtils::prefixBytes(), CompositeSignatureUtils::mldsa44Ed25519Label(), context, text("abc"));
    ASSERT_EQ(m.size(), 127u + 255u);
    EXPECT_EQ(m[62], 0xFF);
    EXPECT_EQ(slice(m, 63, 63 + 255), context);
    EXPECT_EQ(slice(m, 63 + 255, m.size()), SHA512_ABC);

    // At 256 the length no longer fits in one byte, so the call has to fail rather than write a
    // wrapped length of 0. It is reported as a usage error, unlike the malformed encodings
    // elsewhere, which are internal errors.
    const SshException e = expectSshException(
        [&] {
            CompositeSignatureUtils::constructMPrime(CompositeSignatureUtils::prefixBytes(),
                                                     CompositeSignatureUtils::mldsa44Ed25519Label(), Bytes(256, 0),
                                                     text("abc"));
        },
        "Context length exceeds 255 bytes: 256", SshException::ILLEGAL_USAGE);
    // No cause, since the length check itself raises the error and wraps no lower-level failure.
    EXPECT_FALSE(e.getCause());
}

TEST_F(CompositeTest, UnwrapSignatureTellsWrappedFromBare) {
    const std::string name = "ssh-mldsa44-ed25519";  // 19 characters
    // The first four bytes are 1, 8, 15, 22, which read as a length far from 19. This is what lets
    // the bare case pass through unchanged.
    const Bytes inner = pattern(40, 1);
    const Bytes wrapped = blobOf(name, inner);
    // Inputs that do not look like a complete wrapper for this name come back byte for byte,
    // without an error. The decision needs a leading length of 19, enough bytes for the name, and
    // an inner length that fits: cutting the 67-byte wrapper by one leaves 39 bytes for a declared
    // 40, so it counts as bare.
    const struct {
        const char* what;
        Bytes signature;
        Bytes expected;
    } unchanged[] = {
        {"empty", {}, {}},
        {"three bytes", {0, 0, 0}, {0, 0, 0}},
        {"length zero", cat({0, 0, 0, 0}, inner), cat({0, 0, 0, 0}, inner)},
        {"negative length", cat({0x80, 0, 0, 19}, inner), cat({0x80, 0, 0, 19}, inner)},
        {"length of another name", blobOf("ssh-ed25519", inner), blobOf("ssh-ed25519", inner)},
        {"fewer bytes than the length", cat({0, 0, 0, 19}, text("ssh-mldsa44")),
         cat({0, 0, 0, 19}, text("ssh-mldsa44"))},
        {"inner length beyond the data", slice(wrapped, 0, wrapped.size() - 1), slice(wrapped, 0, wrapped.size() - 1)},
        {"bare", inner, inner},
    };
    for (const auto& c : unchanged)
        EXPECT_EQ(CompositeSignatureUtils::unwrapSignature(c.signature, name), c.expected) << c.what;

    EXPECT_EQ(CompositeSignatureUtils::unwrapSignature(wrapped, name), inner);
    // Once both strings parse, the input is treated as a wrapper and problems become errors
    // instead of a fallback to bare: a surplus byte after the inner signature, or a name of the
    // right length with different characters.
    expectSshException([&] { CompositeSignatureUtils::unwrapSignature(cat(wrapped, {0}), name); },
                       "Unexpected trailing data in SSH signature wrapper", SshException::INTERNAL_ERROR);
    // Same length, another name: also what a bare signature looks like whose first four bytes
    // happen to read as 19.
    expectSshException([&] { CompositeSignatureUtils::unwrapSignature(blobOf("ssh-mldsa44-ed44819", inner), name); },
                       "Signature algorithm mismatch: expected ssh-mldsa44-ed25519 but was ssh-mldsa44-ed44819",
                       SshException::INTERNAL_ERROR);
}

// ---------------------------------------------------------------------------------------------
// Public key blobs

TEST_F(CompositeTest, FactoriesAndFixedAnswers) {
    // The sample signatures have a valid frame but meaningless content. For ML-DSA-44 that is 2420
    // + 64 = 2484 bytes; for ML-DSA-87 it is 4627 bytes followed by r and s as one-byte SSH
    // strings. A wrong length could be refused earlier and would not reach the expected warning.
    const struct {
        std::unique_ptr<SshPublicKeyFactory> factory;
        std::string name;
        const char* encodeFailure;
        Bytes wellFormedSignature;  // gets as far as the ML-DSA check
        const char* warning;
    } cases[] = {
        {std::make_unique<Key44::SshMldsa44Ed25519PublicKeyFactory>(), "ssh-mldsa44-ed25519",
         "Failed to encode ssh-mldsa44-ed25519 public key", Bytes(2484, 1),
         "ML-DSA-44 verification failed with exception: The ssh-mldsa44-ed25519 key is not set"},
        {std::make_unique<Key87::SshMldsa87P384PublicKeyFactory>(), "ssh-mldsa87-p384",
         "Failed to encode ssh-mldsa87-p384 public key", cat(cat(Bytes(4627, 1), sshString({1})), sshString({1})),
         "ML-DSA-87 verification failed with exception: The ssh-mldsa87-p384 key is not set"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.factory->getKeys(), std::vector<std::string>{c.name});
        EXPECT_FALSE(c.factory->isEnabledByDefault());
        // A key fresh from the factory knows its names and priority but holds no components until
        // init() loads a blob. Its hash code is 0 in that state.
        auto key = c.factory->create();
        EXPECT_EQ(key->getAlgorithm(), c.name);
        EXPECT_EQ(key->getEncodingAlgorithm(), c.name);
        EXPECT_EQ(key->getSigningAlgorithm(), c.name);
        EXPECT_EQ(key->getPriority(), 10000);
        EXPECT_EQ(key->getSecurityLevel(), SecurityLevel::PARANOID);
        EXPECT_EQ(key->hashCode(), 0u);
        // An empty key has no blob, and it verifies nothing without crashing.
        expectSshException([&] { key->getEncoded(); }, c.encodeFailure, SshException::INTERNAL_ERROR);
        // Recording starts just before the verification, so the single expected warning comes from
        // that call. The missing key is logged and turned into false; no exception reaches the
        // caller.
        LogRecorder log;
        EXPECT_FALSE(key->verifySignature(c.wellFormedSignature, text("data")));
        EXPECT_EQ(log.texts(Level::WARN), std::vector<std::string>{c.warning});
    }
}

// Supplies one valid ML-DSA-44/Ed25519 blob, new for each test. The ML-DSA half is a byte pattern
// and the Ed25519 half a real generated key.
class Mldsa44BlobTest : public CompositeTest {
protected:
    void SetUp() override {
        ed_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        ASSERT_TRUE(ed_);
        // The two raw keys are joined without any length between them: 1312 + 32 = 1344 bytes,
        // with the ML-DSA key first.
        composite_ = cat(pattern(1312, 5), rawEd25519Public(ed_.get()));
        blob_ = blobOf("ssh-mldsa44-ed25519", composite_);
    }
    // Takes a complete blob including the name. Failures of init() pass through to the calling
    // test.
    std::unique_ptr<SshPublicKey> decoded(const Bytes& blob) const {
        auto key = Key44::SshMldsa44Ed25519PublicKeyFactory().create();
        key->init(blob);
        return key;
    }

    EvpPkeyPtr ed_;
    Bytes composite_;
    Bytes blob_;
};

TEST_F(Mldsa44BlobTest, RoundTripsAndCompares) {
    auto key = decoded(blob_);
    EXPECT_EQ(key->getEncoded(), blob_);
    EXPECT_EQ(blob_.size(), 4u + 19u + 4u + 1344u);
    EXPECT_EQ(key->getFingerprint().rfind("SHA256:", 0), 0u);

    // The same components through the constructor give an equal key.
    const Key44 built(MlDsaPublicKey::decode(ParameterSet::ML_DSA_44, pattern(1312, 5)), ed_.get());
    // Equality is checked in both directions because each call runs on a different object, one
    // built from components and one decoded from a blob.
    EXPECT_TRUE(built.equals(*key));
    EXPECT_TRUE(key->equals(built));
    EXPECT_EQ(built.hashCode(), key->hashCode());
    EXPECT_EQ(built.getEncoded(), blob_);
    EXPECT_NE(key->hashCode(), 0u);

    Bytes otherMldsa = blob_;
    // The composite starts at offset 4 + 19 + 4 = 27, so index 40 is byte 13 of the ML-DSA key.
    // The frame stays intact and the blob still decodes, but to a different key.
    otherMldsa[40] ^= 1;
    EvpPkeyPtr ed2(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const Bytes otherEd = blobOf("ssh-mldsa44-ed25519", cat(pattern(1312, 5), rawEd25519Public(ed2.get())));
    EXPECT_FALSE(decoded(otherMldsa)->equals(*key));
    EXPECT_FALSE(decoded(otherEd)->equals(*key));
    // A plain Ed25519 key is not equal to the composite, even though it is the same Ed25519 key
    // the composite contains.
    EXPECT_FALSE(key->equals(SshEd25519PublicKeyJCE(ed_.get())));
}

TEST_F(Mldsa44BlobTest, InitFailures) {
    // Two layers can refuse a blob. If the frame cannot be read, the reader's failure is logged
    // and kept as the cause: cutting one byte leaves 1343 for a declared 1344, and 23 bytes hold
    // just the name string. If the frame is sound but the name, the end or the composite size is
    // wrong, the exception has no cause and nothing is logged at ERROR.
    const struct {
        const char* what;
        Bytes blob;
        std::string message;
        bool logged;  // at ERROR, with the reader's failure as cause
    } cases[] = {
        {"another key type", blobOf("ssh-ed25519", composite_),
         "The encoded key is not ssh-mldsa44-ed25519 (found ssh-ed25519)", false},
        {"a byte after the composite", cat(blob_, {0}), "Unexpected trailing data in public key encoding", false},
        {"composite cut off", slice(blob_, 0, blob_.size() - 1),
         "Failed to decode public key: Unexpected length of 1344 bytes exceeds available data of 1343 bytes", true},
        {"name only", slice(blob_, 0, 23), "Failed to decode public key: null", true},
        {"1343-byte composite", blobOf("ssh-mldsa44-ed25519", slice(composite_, 0, 1343)),
         "Truncated composite public key: expected 1344 bytes, got 1343", false},
        {"1345-byte composite", blobOf("ssh-mldsa44-ed25519", cat(composite_, {0})),
         "Oversized composite public key: expected 1344 bytes, got 1345", false},
    };
    for (const auto& c : cases) {
        // A new recorder and a new key per case keep log entries and key state from one failure
        // out of the next.
        LogRecorder log;
        auto key = Key44::SshMldsa44Ed25519PublicKeyFactory().create();
        const SshException e = expectSshException([&] { key->init(c.blob); }, c.message, SshException::INTERNAL_ERROR);
        EXPECT_EQ(static_cast<bool>(e.getCause()), c.logged) << c.what;
        EXPECT_EQ(log.texts(Level::ERROR), c.logged ? std::vector<std::string>{"Failed to decode ssh-mldsa44-ed25519 "
                                                                               "public key"}
                                                    : std::vector<std::string>{})
            << c.what;
    }
}

// Prepares the same ML-DSA-87 and P-384 components in both composite layouts: the point appended
// directly (2592 + 97 = 2689 bytes) and the point as an SSH string (2693 bytes).
class Mldsa87BlobTest : public CompositeTest {
protected:
    void SetUp() override {
        ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
        ASSERT_TRUE(ec_);
        point_ = ecPoint(ec_.get());
        // An uncompressed P-384 point is one format byte plus two 48-byte coordinates. The offsets
        // in the failure test depend on this size.
        ASSERT_EQ(point_.size(), 97u);
        mldsa_ = pattern(2592, 9);
        raw_ = cat(mldsa_, point_);
        stringForm_ = cat(mldsa_, sshString(point_));
    }
    // Takes the composite alone and adds the name and framing itself, unlike the helper of the
    // same name in the ML-DSA-44 fixture, which expects a finished blob.
    static std::unique_ptr<SshPublicKey> decoded(const Bytes& composite) {
        auto key = Key87::SshMldsa87P384PublicKeyFactory().create();
        key->init(blobOf("ssh-mldsa87-p384", composite));
        return key;
    }

    EvpPkeyPtr ec_;
    Bytes point_;
    Bytes mldsa_;
    Bytes raw_;
    Bytes stringForm_;
};

TEST_F(Mldsa87BlobTest, WritesTheStringFormAndReadsBoth) {
    const Key87 built(MlDsaPublicKey::decode(ParameterSet::ML_DSA_87, mldsa_), ec_.get());
    const Bytes blob = built.getEncoded();
    EXPECT_EQ(blob, blobOf("ssh-mldsa87-p384", stringForm_));
    EXPECT_EQ(stringForm_.size(), 2693u);
    // The point's length field follows the ML-DSA key at 2592 to 2595. These four bytes are the
    // whole difference between the two layouts.
    EXPECT_EQ(slice(stringForm_, 2592, 2596), (Bytes{0, 0, 0, 97}));

    auto fromString = decoded(stringForm_);
    auto fromRaw = decoded(raw_);
    EXPECT_EQ(raw_.size(), 2689u);
    EXPECT_TRUE(fromString->equals(built));
    // Both layouts load to the same key, and re-encoding one read from the raw layout produces the
    // string layout. A decoded blob therefore need not be returned byte for byte.
    EXPECT_TRUE(fromRaw->equals(*fromString));
    EXPECT_EQ(fromRaw->hashCode(), fromString->hashCode());
    EXPECT_EQ(fromRaw->getEncoded(), blob);

    EvpPkeyPtr other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    EXPECT_FALSE(decoded(cat(mldsa_, ecPoint(other.get())))->equals(built));
}

TEST_F(Mldsa87BlobTest, LoadFailures) {
    Bytes shortPoint = stringForm_;
    // Offset 2595 is the low byte of the point length. With 96 the string can be read but has the
    // wrong size; with 98 it claims more than the 97 bytes left, so the reading itself fails and
    // the message differs.
    shortPoint[2595] = 96;
    Bytes longPoint = stringForm_;
    longPoint[2595] = 98;
    Bytes compressed2 = raw_;
    // In the raw layout the point's format byte is at 2592. The values 02 and 03 mark compressed
    // points, which are refused here although the total length is right.
    compressed2[2592] = 0x02;
    Bytes compressed3 = raw_;
    compressed3[2592] = 0x03;
    Bytes offCurve = raw_;
    // Flips the lowest bit of the y coordinate. The format and length remain valid, so this input
    // gets as far as the curve equation.
    offCurve.back() ^= 0x01;
    // Since both layouts are accepted, the composite length selects the layout. Anything below
    // 2689 is reported as truncated; other lengths besides 2689 and 2693 are invalid, for example
    // 2692, one byte short of the string layout.
    const struct {
        const char* what;
        Bytes composite;
        std::string message;
    } cases[] = {
        {"2688 bytes", slice(raw_, 0, 2688), "Truncated composite public key: expected at least 2689 bytes, got 2688"},
        {"2690 bytes", cat(raw_, {0}), "Invalid composite public key length: 2690"},
        {"2692 bytes", cat(raw_, {0, 0, 0}), "Invalid composite public key length: 2692"},
        {"2694 bytes", cat(stringForm_, {0}), "Invalid composite public key length: 2694"},
        {"point string of 96", shortPoint, "Invalid ECDSA P-384 point length: expected 97, got 96"},
        {"point string beyond the data", longPoint,
         "Failed to decode string Q: Unexpected length of 98 bytes exceeds available data of 97 bytes"},
        {"compressed point 02", compressed2, "Invalid uncompressed ECDSA P-384 point"},
        {"compressed point 03", compressed3, "Invalid uncompressed ECDSA P-384 point"},
        {"point off the curve", offCurve, "ECDSA P-384 point is not on curve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectSshException([&] { decoded(c.composite); }, c.message, SshException::INTERNAL_ERROR);
    }

    // These failures lie in the outer frame, before the composite is examined. One key object is
    // used for the three attempts, so a refused blob must not change how the next one is reported.
    auto key = Key87::SshMldsa87P384PublicKeyFactory().create();
    expectSshException([&] { key->init(blobOf("ecdsa-sha2-nistp384", raw_)); },
                       "The encoded key is not ssh-mldsa87-p384 (found ecdsa-sha2-nistp384)",
                       SshException::INTERNAL_ERROR);
    expectSshException([&] { key->init(cat(blobOf("ssh-mldsa87-p384", raw_), {0})); },
                       "Unexpected trailing data in public key encoding", SshException::INTERNAL_ERROR);
    LogRecorder log;
    // The name and the composite's length field take 4 + 16 + 4 = 24 bytes, so cutting at 30
    // leaves 6 of the declared 2689 bytes.
    const SshException e = expectSshException([&] { key->init(slice(blobOf("ssh-mldsa87-p384", raw_), 0, 30)); },
                                              "Failed to decode public key: Unexpected length of 2689 bytes "
                                              "exceeds available data of 6 bytes",
                                              SshException::INTERNAL_ERROR);
    EXPECT_TRUE(e.getCause());
    EXPECT_EQ(log.texts(Level::ERROR), std::vector<std::string>{"Failed to decode ssh-mldsa87-p384 public key"});
}

TEST_F(Mldsa87BlobTest, ConstructorRefusesMissingOrForeignEcKeys) {
    const MlDsaPublicKey mldsa = MlDsaPublicKey::decode(ParameterSet::ML_DSA_87, mldsa_);
    // A null key raises the platform's argument exception, not an SshException, so the SSH helper
    // cannot be used here. A key on another curve, tested below, does give an SshException.
    try {
        Key87 key(mldsa, nullptr);
        FAIL() << "built a key without an EC key";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "ecPub cannot be null");
    }
    EvpPkeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    expectSshException([&] { Key87 key(mldsa, p256.get()); }, "Invalid ECDSA P-384 public key point encoding",
                       SshException::INTERNAL_ERROR);
}

// ---------------------------------------------------------------------------------------------
// Private keys

TEST_F(CompositeTest, Mldsa44SeedsAreCheckedAndDecideTheKey) {
    // The ML-DSA seed is checked before the Ed25519 seed: when both are empty, the message names
    // ML-DSA-44.
    const struct {
        Bytes mldsa;
        Bytes ed25519;
        const char* message;
    } bad[] = {
        {Bytes(31, 1), seed(1), "Invalid ML-DSA-44 seed size: 31, expected 32"},
        {Bytes(33, 1), seed(1), "Invalid ML-DSA-44 seed size: 33, expected 32"},
        {seed(1), Bytes(31, 1), "Invalid Ed25519 seed size: 31, expected 32"},
        {Bytes(0), Bytes(0), "Invalid ML-DSA-44 seed size: 0, expected 32"},
    };
    for (const auto& c : bad)
        expectSshException([&] { SshMldsa44Ed25519PrivateKey key(c.mldsa, c.ed25519); }, c.message,
                           SshException::INTERNAL_ERROR);

    // Changing either seed by itself must change both the private and the public key, so the
    // variants below alter one half at a time.
    const SshMldsa44Ed25519PrivateKey a(seed(1), seed(100));
    const SshMldsa44Ed25519PrivateKey same(seed(1), seed(100));
    const SshMldsa44Ed25519PrivateKey otherMldsa(seed(2), seed(100));
    const SshMldsa44Ed25519PrivateKey otherEd(seed(1), seed(101));
    EXPECT_EQ(a.getAlgorithm(), "ssh-mldsa44-ed25519");
    // No single OpenSSL key stands for this pair, so the accessor returns null. The P-384 variant
    // does return its EC key there.
    EXPECT_EQ(a.getJCEPrivateKey(), nullptr);
    EXPECT_TRUE(a.equals(same));
    EXPECT_EQ(a.hashCode(), same.hashCode());
    EXPECT_FALSE(a.equals(otherMldsa));
    EXPECT_FALSE(a.equals(otherEd));
    const auto composite = a.getCompositePrivateKey();
    // The composite private key is the two seeds back to back, ML-DSA first, 64 bytes in all.
    EXPECT_EQ(Bytes(composite.span().begin(), composite.span().end()), cat(seed(1), seed(100)));

    EXPECT_TRUE(a.getPublicKey()->equals(*same.getPublicKey()));
    EXPECT_FALSE(a.getPublicKey()->equals(*otherMldsa.getPublicKey()));
    EXPECT_FALSE(a.getPublicKey()->equals(*otherEd.getPublicKey()));
}

TEST_F(CompositeTest, Mldsa87PrivateKeyPairsAnMlDsaKeyWithAP384Key) {
    const MlDsaPrivateKey mldsa = MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_87, seed(7));
    EvpPkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    EvpPkeyPtr otherEc(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    try {
        SshMldsa87P384PrivateKey key(mldsa, nullptr);
        FAIL() << "built a key without an EC key";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "ecPriv cannot be null");
    }
    EvpPkeyPtr p521(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
    // Private keys reject a foreign curve with an argument exception, whereas the public key
    // constructor reports one as an SshException.
    EXPECT_THROW(SshMldsa87P384PrivateKey(mldsa, p521.get()), platform::IllegalArgumentException);

    const SshMldsa87P384PrivateKey a(mldsa, ec.get());
    EXPECT_EQ(a.getAlgorithm(), "ssh-mldsa87-p384");
    // Compares pointers: the accessor hands back the same EVP_PKEY object that was passed in, not
    // a duplicate.
    EXPECT_EQ(a.getJCEPrivateKey(), ec.get());
    // The ML-DSA half is derived again from the same seed, so equality has to rest on the key's
    // content and not on a shared object.
    const SshMldsa87P384PrivateKey same(MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_87, seed(7)), ec.get());
    EXPECT_TRUE(a.equals(same));
    EXPECT_EQ(a.hashCode(), same.hashCode());
    EXPECT_FALSE(a.equals(SshMldsa87P384PrivateKey(mldsa, otherEc.get())));
    EXPECT_FALSE(
        a.equals(SshMldsa87P384PrivateKey(MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_87, seed(8)), ec.get())));
}

// ---------------------------------------------------------------------------------------------
// Signatures through the key contract

struct Family {
    // A plain C string, so the tests wrap it in std::string_view before comparing; == on two char
    // pointers would compare addresses.
    const char* name;
    std::function<SshKeyPair()> generate;
    std::function<std::unique_ptr<SshPublicKey>()> empty;
};

// The order matters: the cross-family check picks entry 1 for ML-DSA-44 and entry 0 otherwise, so
// moving or adding rows requires changing that choice.
const Family FAMILIES[] = {
    {"ssh-mldsa44-ed25519", [] { return SshMldsa44Ed25519PrivateKey::generateKeyPair(); },
     [] { return Key44::SshMldsa44Ed25519PublicKeyFactory().create(); }},
    {"ssh-mldsa87-p384", [] { return SshMldsa87P384PrivateKey::generateKeyPair(); },
     [] { return Key87::SshMldsa87P384PublicKeyFactory().create(); }},
};

// Runs each test below once per family with a fresh key pair. It derives from the parameterized
// gtest base and not from CompositeTest, hence its own copy of the suite setup.
class CompositeSignatureTest : public ::testing::TestWithParam<Family> {
protected:
    static void SetUpTestSuite() { test::FingerprintManager::ensureInstalled(); }
    void SetUp() override {
        pair_ = GetParam().generate();
        ASSERT_TRUE(pair_.getPrivateKey());
        ASSERT_TRUE(pair_.getPublicKey());
        // What a peer sees: the key read back from its blob.
        decoded_ = GetParam().empty();
        decoded_->init(pair_.getPublicKey()->getEncoded());
    }

    SshKeyPair pair_;
    std::unique_ptr<SshPublicKey> decoded_;
    const Bytes data_ = text("exchange hash or authentication request");
};

TEST_P(CompositeSignatureTest, SignedDataVerifiesBareAndWrapped) {
    const SshPrivateKey& priv = *pair_.getPrivateKey();
    EXPECT_EQ(priv.getAlgorithm(), GetParam().name);
    EXPECT_TRUE(decoded_->equals(*pair_.getPublicKey()));
    EXPECT_EQ(GetParam().empty()->test(), "BC");

    const Bytes bare = priv.sign(data_);
    const Bytes wrapped = pair_.sign(*pair_.getPublicKey(), GetParam().name, data_);
    // string(name), string(signature): the ECDSA half varies in length, so only the frame is fixed.
    EXPECT_EQ(slice(wrapped, 0, 4 + std::string_view(GetParam().name).size()), sshString(text(GetParam().name)));
    // The 8 is the two four-byte length fields. Signature size + 8 + name length must equal the
    // wrapper's size, so nothing else is in it.
    EXPECT_EQ(CompositeSignatureUtils::unwrapSignature(wrapped, GetParam().name).size() + 8 +
                  std::string_view(GetParam().name).size(),
              wrapped.size());
    EXPECT_TRUE(decoded_->verifySignature(bare, data_));
    EXPECT_TRUE(decoded_->verifySignature(wrapped, data_));
    // Differs from the signed text in the last letter alone, t against T.
    EXPECT_FALSE(decoded_->verifySignature(bare, text("exchange hash or authentication requesT")));
    EXPECT_FALSE(decoded_->verifySignature({}, data_));

    // The name is not consulted; signatures are hedged, so no two are alike.
    const Bytes again = priv.sign(data_, "ssh-rsa");
    EXPECT_NE(again, bare);
    EXPECT_TRUE(decoded_->verifySignature(again, data_));

    // The empty message is a message like any other.
    EXPECT_TRUE(decoded_->verifySignature(priv.sign({}), {}));
    EXPECT_FALSE(decoded_->verifySignature(priv.sign({}), text("x")));

    // A key of the other family does not verify it.
    const Family& other = GetParam().name == std::string_view("ssh-mldsa44-ed25519") ? FAMILIES[1] : FAMILIES[0];
    // The other family's signature has a different size and layout, and here verification has to
    // answer false instead of throwing.
    EXPECT_FALSE(other.generate().getPublicKey()->verifySignature(bare, data_));
}

TEST_P(CompositeSignatureTest, BadWrappersAreRefused) {
    const Bytes bare = pair_.getPrivateKey()->sign(data_);
    const std::string name = GetParam().name;
    std::string sameLength = name;
    // Changes the last character while keeping the length: ssh-mldsa44-ed25519 becomes
    // ssh-mldsa44-ed2551x. A different length would take the bare path instead of the name
    // mismatch.
    sameLength.back() = sameLength.back() == 'x' ? 'y' : 'x';
    // Unwrapping throws for the first two cases, and verification must turn that into false. A
    // doubly wrapped signature loses one layer only, and what remains is too long or wrongly laid
    // out for a bare signature.
    const struct {
        const char* what;
        Bytes signature;
    } cases[] = {
        {"trailing byte after the wrapper", cat(blobOf(name, bare), {0})},
        {"another name of the same length", blobOf(sameLength, bare)},
        {"wrapped twice", blobOf(name, blobOf(name, bare))},
        {"one byte short", slice(bare, 0, bare.size() - 1)},
        {"one byte more", cat(bare, {0})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decoded_->verifySignature(c.signature, data_)) << c.what;
}

TEST_P(CompositeSignatureTest, EitherBrokenComponentFailsTheWhole) {
    const Bytes bare = pair_.getPrivateKey()->sign(data_);
    // Size of the ML-DSA part, which comes first and has a fixed length. The classical part is
    // whatever follows, so its variable size for P-384 does not matter here.
    const std::size_t mldsaBytes = GetParam().name == std::string_view("ssh-mldsa44-ed25519") ? 2420 : 4627;
    Bytes brokenMldsa = bare;
    brokenMldsa[100] ^= 0x10;
    Bytes brokenClassical = bare;
    // Five bytes from the end lies inside the classical half in both families: in the last 32
    // bytes of the Ed25519 signature, or in the value bytes of s for P-384.
    brokenClassical[bare.size() - 5] ^= 0x10;
    EXPECT_FALSE(decoded_->verifySignature(brokenMldsa, data_));
    EXPECT_FALSE(decoded_->verifySignature(brokenClassical, data_));
    // Each half alone, paired with the other half of a second signature of the same data,
    // still verifies: the halves are independent signatures of the same M'.
    const Bytes second = pair_.getPrivateKey()->sign(data_);
    // Takes the ML-DSA part from the second signature and the classical part from the first. It
    // can verify because the same data gives the same M' each time.
    EXPECT_TRUE(
        decoded_->verifySignature(cat(slice(second, 0, mldsaBytes), slice(bare, mldsaBytes, bare.size())), data_));
}

// gtest accepts only letters, digits and underscores in these names, so ssh-mldsa44-ed25519 is
// listed as ssh_mldsa44_ed25519.
INSTANTIATE_TEST_SUITE_P(Families, CompositeSignatureTest, ::testing::ValuesIn(FAMILIES), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

// The components are the standard signatures over M' with the label as ML-DSA context, so any
// other implementation of the same M' can check them one by one.
TEST_F(CompositeTest, Mldsa44ComponentsAreStandardSignaturesOfMPrime) {
    const SshMldsa44Ed25519PrivateKey priv(seed(3), seed(50));
    const auto pub = priv.getPublicKey();
    const Bytes data = text("abc");
    const Bytes sig = priv.sign(data);
    // 2420 bytes of ML-DSA-44 followed by 64 bytes of Ed25519, with no lengths in between. The
    // slices below rely on this split.
    ASSERT_EQ(sig.size(), 2484u);
    const Bytes mPrime = CompositeSignatureUtils::constructMPrime(
        CompositeSignatureUtils::prefixBytes(), CompositeSignatureUtils::mldsa44Ed25519Label(), {}, data);

    const MlDsaPrivateKey mldsa = MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_44, seed(3));
    EXPECT_EQ(pub->getMldsaPublicKey(), mldsa.publicKey().encoded());
    EXPECT_TRUE(mldsa.publicKey().verify(mPrime, CompositeSignatureUtils::mldsa44Ed25519Label(), slice(sig, 0, 2420)));
    // The label counts twice, inside M' and as the ML-DSA context. With an empty context the same
    // signature must fail.
    EXPECT_FALSE(mldsa.publicKey().verify(mPrime, {}, slice(sig, 0, 2420)));

    const Bytes edSeed = seed(50);
    EvpPkeyPtr ed(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, edSeed.data(), edSeed.size()));
    EXPECT_EQ(pub->getEd25519PublicKey(), rawEd25519Public(ed.get()));
    common::util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so OpenSSL requires a null digest here, and the message must
    // be passed in a single EVP_DigestVerify call.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, ed.get()), 1);
    const Bytes edSig = slice(sig, 2420, 2484);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), edSig.data(), edSig.size(), mPrime.data(), mPrime.size()), 1);
}

// Signs once per test with a fixed ML-DSA key and a random P-384 key, then splits the signature
// into the ML-DSA part, r and s so that tests can rebuild it with altered values.
class Mldsa87SignatureTest : public CompositeTest {
protected:
    void SetUp() override {
        ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
        ASSERT_TRUE(ec_);
        priv_ = std::make_unique<SshMldsa87P384PrivateKey>(mldsa_, ec_.get());
        pub_ = std::make_unique<Key87>(mldsa_.publicKey(), ec_.get());
        sig_ = priv_->sign(data_);
        // The smallest possible layout is the ML-DSA part plus two empty strings, 4627 + 4 + 4.
        // Being at least that long guarantees the first length field can be read.
        ASSERT_GE(sig_.size(), 4635u);
        mldsaPart_ = slice(sig_, 0, 4627);
        // r and s exactly as the signer wrote them.
        std::size_t at = 4627;
        const auto rLength = common::util::ByteArrayReader::readInt(sig_, at);
        r_ = slice(sig_, at + 4, at + 4 + rLength);
        at += 4 + rLength;
        const auto sLength = common::util::ByteArrayReader::readInt(sig_, at);
        s_ = slice(sig_, at + 4, at + 4 + sLength);
        // After r and s the position must be exactly at the end, so the signer's layout has no
        // padding or surplus bytes.
        ASSERT_EQ(at + 4 + sLength, sig_.size());
    }
    // Frames r and s exactly as given, without normalizing them, so tests can also insert values
    // the verifier must refuse.
    Bytes withValues(const Bytes& r, const Bytes& s) const { return cat(cat(mldsaPart_, sshString(r)), sshString(s)); }

    const MlDsaPrivateKey mldsa_ = MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_87, seed(11));
    EvpPkeyPtr ec_;
    std::unique_ptr<SshMldsa87P384PrivateKey> priv_;
    std::unique_ptr<Key87> pub_;
    const Bytes data_ = text("abc");
    Bytes sig_;
    Bytes mldsaPart_;
    Bytes r_;
    Bytes s_;
};

TEST_F(Mldsa87SignatureTest, ComponentsAreStandardSignaturesOfMPrime) {
    const Bytes mPrime = CompositeSignatureUtils::constructMPrime(
        CompositeSignatureUtils::prefixBytes(), CompositeSignatureUtils::mldsa87P384Label(), {}, data_);
    EXPECT_TRUE(mldsa_.publicKey().verify(mPrime, CompositeSignatureUtils::mldsa87P384Label(), mldsaPart_));
    EXPECT_EQ(withValues(r_, s_), sig_);
    // A P-384 value needs up to 48 bytes, plus a leading zero byte when its top bit is set, which
    // would otherwise make the SSH integer negative.
    EXPECT_LE(r_.size(), 49u);
    EXPECT_LE(s_.size(), 49u);

    // (r, s) back into DER for OpenSSL's own ECDSA check with SHA-384.
    common::util::BnPtr r(BN_bin2bn(r_.data(), static_cast<int>(r_.size()), nullptr));
    common::util::BnPtr s(BN_bin2bn(s_.data(), static_cast<int>(s_.size()), nullptr));
    ECDSA_SIG* values = ECDSA_SIG_new();
    // On success the ECDSA_SIG takes ownership of both numbers, hence release(); freeing the
    // structure later frees them too.
    ASSERT_EQ(ECDSA_SIG_set0(values, r.release(), s.release()), 1);
    // The pointer must start as null so that i2d_ECDSA_SIG allocates the buffer itself. That
    // buffer is then released with OPENSSL_free once the check is done.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(values, &der);
    ECDSA_SIG_free(values);
    common::util::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // ECDSA hashes M' with SHA-384, although M' already ends in a SHA-512 digest of the message.
    // The two hashes belong to different steps.
    ASSERT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha384(), nullptr, ec_.get()), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength), mPrime.data(), mPrime.size()), 1);
    OPENSSL_free(der);
}

TEST_F(Mldsa87SignatureTest, EveryByteOfTheSignatureCounts) {
    ASSERT_TRUE(pub_->verifySignature(sig_, data_));
    // The padded layout verifies only while its gap is all zeros.
    Bytes padded = cat(mldsaPart_, Bytes(269, 0));
    padded = cat(cat(padded, sshString(r_)), sshString(s_));
    EXPECT_TRUE(pub_->verifySignature(padded, data_));
    Bytes dirtyGap = padded;
    dirtyGap[4627 + 100] = 0x01;
    // A DER sequence of two integers, with four bytes for their tags and lengths. The body is at
    // most 4 + 49 + 49 = 102 bytes, below 128, so one length byte is enough and the encoding is
    // valid DER; it is refused because this layout expects SSH strings.
    Bytes der{0x30, static_cast<std::uint8_t>(4 + r_.size() + s_.size()), 0x02, static_cast<std::uint8_t>(r_.size())};
    der = cat(cat(cat(der, r_), {0x02, static_cast<std::uint8_t>(s_.size())}), s_);
    const Bytes paddedR = cat({0}, r_);  // the same value, not in its minimal form
    // Most cases keep the ML-DSA part intact, so the refusal has to come from the layout or from r
    // and s. The 4634-byte case is one below the smallest layout, and the swapped values are well
    // framed, leaving it to the ECDSA check to refuse them.
    const struct {
        const char* what;
        Bytes signature;
    } cases[] = {
        {"r zero", withValues({0}, s_)},
        {"s zero", withValues(r_, {0})},
        {"r empty", withValues({}, s_)},
        {"r negative", withValues(cat({0xFF}, r_), s_)},
        {"r with needless leading zeros", withValues(paddedR, s_)},
        {"r above 49 bytes", withValues(Bytes(50, 0x11), s_)},
        {"4634 bytes", slice(cat(mldsaPart_, Bytes(8, 0)), 0, 4634)},
        {"DER after the ML-DSA part", cat(mldsaPart_, der)},
        {"a non-zero byte in the gap", dirtyGap},
        {"a byte after s", cat(sig_, {0})},
        {"r and s swapped", withValues(s_, r_)},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(pub_->verifySignature(c.signature, data_)) << c.what;
}

// Keys and signatures made by another implementation (tests/data/jce/make_composite_mldsa.py):
// the same secrets give the same public blob here, and its signatures verify here.
TEST_F(CompositeTest, AgreesWithAnIndependentImplementation) {
    const auto cases = test::loadVectors("composite-mldsa.txt");
    // Requires one vector per scheme, so an empty or shortened vector set cannot let the loop pass
    // without checking anything.
    ASSERT_EQ(cases.size(), 2u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where());
        const std::string name = c.text("algorithm");
        const Bytes message = c.bytes("message");
        const Bytes blob = blobOf(name, c.bytes("composite"));
        std::unique_ptr<SshPublicKey> ours;
        std::unique_ptr<SshPublicKey> decoded;
        if (name == "ssh-mldsa44-ed25519") {
            ours = SshMldsa44Ed25519PrivateKey(c.bytes("mldsa_seed"), c.bytes("ed25519_seed")).getPublicKey();
            decoded = Key44::SshMldsa44Ed25519PublicKeyFactory().create();
        } else {
            const Bytes composite = c.bytes("composite");
            // The vector's composite uses the string layout, so the point begins at 2592 + 4 =
            // 2596. The public key is decoded first because decoding the private scalar takes it
            // as an argument.
            EvpPkeyPtr ecPublic = ECUtils::decodeKey(slice(composite, 2596, composite.size()), "secp384r1");
            EvpPkeyPtr ecPrivate = ECUtils::decodePrivateKey(c.bytes("ec_scalar"), *ecPublic);
            ours = std::make_unique<Key87>(
                MlDsaPrivateKey::fromSeed(ParameterSet::ML_DSA_87, c.bytes("mldsa_seed")).publicKey(), ecPrivate.get());
            decoded = Key87::SshMldsa87P384PublicKeyFactory().create();
        }
        // The expected blob comes straight from the vector, while ours is derived from the
        // secrets, so this compares key derivation and encoding together.
        EXPECT_EQ(ours->getEncoded(), blob);
        decoded->init(blob);
        EXPECT_TRUE(decoded->verifySignature(c.bytes("signature"), message));
        EXPECT_TRUE(decoded->verifySignature(blobOf(name, c.bytes("signature")), message));
        // A single zero byte added to the message must break the signature, which shows that the
        // two acceptances above depend on the message.
        EXPECT_FALSE(decoded->verifySignature(c.bytes("signature"), cat(message, {0})));
    }
}

}  // namespace
}  // namespace common::ssh::components::jce
