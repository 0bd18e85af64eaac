/*
 * Tests the envelope format by replacing RSA key wrapping with a plain copy, so that a test can
 * assemble an envelope from a known key, IV and sealed text and hand it to decrypt. The layout is
 * a two-byte wrapped-key length, a one-byte IV length, the wrapped key, the IV, then ciphertext
 * with a 16-byte tag. OpenSSL called directly serves as the reference for the project's own GCM
 * code. Broken layouts are expected to raise IllegalArgumentException, and failed authentication
 * CryptoException.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "common/util/OpenSslPtr.h"
#include "hsm/BaseEnvelopeEncryptionProvider.h"
#include "hsm/CryptoException.h"
#include "hsm/GcmAnyIv.h"
#include "hsm/HsmTestSupport.h"
#include "platform/Errors.h"

namespace hsm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Leaves the data key unwrapped (optionally padded to a chosen length), so the envelope format
// can be checked apart from RSA.
class PlainWrapProvider : public BaseEnvelopeEncryptionProvider {
public:
    // The default equals the data key's length, so nothing is padded; the sixteen-bit limit test
    // raises it to 65535 and 65536.
    std::size_t wrappedLength = 32;

protected:
    Bytes encryptKey(std::span<const std::uint8_t> dataKey) override {
        Bytes wrapped(dataKey.begin(), dataKey.end());
        // Zeros are added after the key, which lets decryptKey recover it by taking the front.
        wrapped.resize(wrappedLength, 0);
        return wrapped;
    }
    common::util::SecretBytes decryptKey(std::span<const std::uint8_t> wrappedKey) override {
        // Drops padding beyond 32 bytes, yet passes a shorter key through whole, which the AES-128
        // case relies on. The min is required because first() must not be asked for more bytes
        // than the span has.
        return common::util::SecretBytes::copyOf(wrappedKey.first(std::min<std::size_t>(wrappedKey.size(), 32)));
    }
};

// AES-256-GCM sealing with OpenSSL directly, for IV lengths that our encrypt never writes.
Bytes seal(const Bytes& key, const Bytes& iv, const std::string& text) {
    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Only the cipher is chosen in this call. The IV length has to be set before the IV is
    // supplied, so key and IV follow in a second init.
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, nullptr,
                                 nullptr),
              1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr), 1);
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()), 1);
    // GCM ciphertext is as long as its text, so the extra 16 bytes are room for the tag.
    Bytes out(text.size() + 16);
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    int last = 0;
    // Final adds no ciphertext in GCM but completes the tag, so the tag can be fetched only after
    // it.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size()), 1);
    return out;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes envelopeOf(const Bytes& wrapped, const Bytes& iv, const Bytes& sealed) {
    // The wrapped length is written high byte first: 32 gives 00 20, and 256 gives 01 00. The
    // casts keep only the low bits, so callers must stay within 65535 bytes of wrapped key and 255
    // of IV.
    Bytes out{static_cast<std::uint8_t>(wrapped.size() >> 8), static_cast<std::uint8_t>(wrapped.size()),
              static_cast<std::uint8_t>(iv.size())};
    // Room made first: growing a small vector by an insert trips g++ 12's -Warray-bounds false
    // positive at -O2.
    out.reserve(out.size() + wrapped.size() + iv.size() + sealed.size());
    out.insert(out.end(), wrapped.begin(), wrapped.end());
    out.insert(out.end(), iv.begin(), iv.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    return out;
}

TEST(BaseEnvelopeEncryptionProviderTest, WritesTheLayoutAndReadsItBack) {
    PlainWrapProvider provider;
    const std::string text = "tökén \xF0\x9F\x94\x91";
    const std::string envelope = provider.encrypt(text);
    EXPECT_EQ(envelope.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(envelope.size() % 4, 0u) << "padded Base64";
    const Bytes bytes = test::envelopeBytes(envelope);
    // The text is 12 bytes of UTF-8, so the envelope is 3 + 32 + 12 + 12 + 16 = 75 bytes, or 100
    // Base64 characters. That is longer than the usual 64 or 76 character line, so wrapped output
    // would show up in the line-break check above.
    ASSERT_EQ(bytes.size(), 3 + 32 + 12 + text.size() + 16);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 32);
    EXPECT_EQ(bytes[2], 12);
    EXPECT_EQ(provider.decrypt(envelope), text);
    EXPECT_EQ(provider.decrypt(provider.encrypt("")), "");
    // Bytes that are not UTF-8 come back as the replacement character.
    EXPECT_EQ(provider.decrypt(provider.encrypt("a\xFF")), "a\xEF\xBF\xBD");
}

TEST(BaseEnvelopeEncryptionProviderTest, AnyIvLengthFromOneTo255Decrypts) {
    PlainWrapProvider provider;
    // 12 is the length GCM uses directly, while others are hashed first. 128 and 129 lie on either
    // side of the switch between the two sealing routines, and 255 is the most the one-byte length
    // field can state.
    for (std::size_t ivLength : {1u, 12u, 16u, 128u, 129u, 255u}) {
        SCOPED_TRACE(ivLength);
        const Bytes key = randomBytes(32);
        const Bytes iv = randomBytes(ivLength);
        const std::string text = "secret with its own IV, longer than one block";
        // OpenSSL's GCM takes IVs up to 128 bytes; beyond that only our own GCM can make one.
        const Bytes sealed = ivLength <= 128 ? seal(key, iv, text) : GcmAnyIv::seal(key, iv, bytesOf(text));
        // The raw key stands in the wrapped-key field, since this provider's decryptKey simply
        // copies it out.
        EXPECT_EQ(provider.decrypt(test::envelopeText(envelopeOf(key, iv, sealed))), text);
    }
    // A data key of AES-128 (made elsewhere; ours are always 256 bits) opens as well.
    const Bytes key = randomBytes(16);
    const Bytes iv = randomBytes(12);
    EXPECT_EQ(provider.decrypt(test::envelopeText(envelopeOf(key, iv, seal(key, iv, "short key")))), "short key");
}

TEST(BaseEnvelopeEncryptionProviderTest, OwnGcmMatchesOpenSslAndChecksItsTag) {
    // The text lengths cover no data, a partial block, exactly one block, and two blocks plus one
    // byte.
    for (std::size_t keyLength : {16u, 32u})
        for (std::size_t ivLength : {1u, 12u, 13u, 64u, 128u})
            for (std::size_t textLength : {0u, 1u, 16u, 33u}) {
                SCOPED_TRACE(testing::Message() << keyLength << "/" << ivLength << "/" << textLength);
                const Bytes key = randomBytes(keyLength);
                const Bytes iv = randomBytes(ivLength);
                const std::string text(textLength, 'p');
                const Bytes ours = GcmAnyIv::seal(key, iv, bytesOf(text));
                // GCM is deterministic for a given key, IV and text, so the ciphertext and tag can
                // be compared byte for byte.
                EXPECT_EQ(ours, seal(key, iv, text));
                const auto opened = GcmAnyIv::open(key, iv, ours);
                EXPECT_EQ(std::string(opened.span().begin(), opened.span().end()), text);
                Bytes bad = ours;
                // The last byte belongs to the tag, which is present even when the text is empty,
                // so this flip always damages the tag alone.
                bad.back() ^= 0x80;
                EXPECT_THROW(GcmAnyIv::open(key, iv, bad), CryptoException);
            }
}

TEST(BaseEnvelopeEncryptionProviderTest, MalformedEnvelopesAreRefusedWithTheirMessages) {
    PlainWrapProvider provider;
    Bytes incomplete{0x01, 0x00, 0x0C};  // W = 256, N = 12 and then 268 bytes, one short
    // A 256-byte wrapped key and a 12-byte IV use up all 268 bytes, leaving none for the sealed
    // part.
    incomplete.resize(3 + 268, 0xAA);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"two bytes", {0x00, 0x01}, "Invalid envelope payload."},
        {"empty", {}, "Invalid envelope payload."},
        {"zero wrapped length",
         {0x00, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
         "Invalid envelope lengths."},
        {"zero IV length", {0x00, 0x01, 0x00, 1, 2, 3}, "Invalid envelope lengths."},
        {"incomplete", incomplete, "Incomplete envelope payload."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            provider.decrypt(test::envelopeText(c.bytes));
            ADD_FAILURE() << "accepted";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(BaseEnvelopeEncryptionProviderTest, Base64IsStrictButPaddingIsOptional) {
    PlainWrapProvider provider;
    std::string envelope = provider.encrypt("a");  // 3 + 32 + 12 + 1 + 16 = 64 bytes: two "=" at the end
    ASSERT_EQ(envelope.substr(envelope.size() - 2), "==");
    // 64 bytes encode to 88 characters including the two "=", so 86 remain here and must still
    // decode.
    EXPECT_EQ(provider.decrypt(envelope.substr(0, envelope.size() - 2)), "a");
    // Position 40 falls between two groups of four characters, so even a line break that splits no
    // group must be refused.
    EXPECT_THROW(provider.decrypt(envelope.substr(0, 40) + "\n" + envelope.substr(40)),
                 platform::IllegalArgumentException);
    EXPECT_THROW(provider.decrypt(" " + envelope), platform::IllegalArgumentException);
}

TEST(BaseEnvelopeEncryptionProviderTest, AlteredDataOrTagFailsWithoutPlaintext) {
    PlainWrapProvider provider;
    const Bytes good = test::envelopeBytes(provider.encrypt("do not return me"));
    // These are the first byte of the IV (35), the first byte of ciphertext (47) and the last byte
    // of the tag. The length fields stay intact, so the layout is accepted and the failure has to
    // come from authentication.
    for (std::size_t position : {std::size_t{3 + 32}, std::size_t{3 + 32 + 12}, good.size() - 1}) {
        SCOPED_TRACE(position);
        Bytes bad = good;
        bad[position] ^= 0x01;
        EXPECT_THROW(provider.decrypt(test::envelopeText(bad)), CryptoException);
    }
    // A body shorter than the tag cannot be authentic.
    Bytes shortBody(good.begin(), good.begin() + 3 + 32 + 12 + 5);
    // Five body bytes satisfy the layout check, which is why this expects CryptoException and not
    // the message for an incomplete envelope.
    EXPECT_THROW(provider.decrypt(test::envelopeText(shortBody)), CryptoException);
}

TEST(BaseEnvelopeEncryptionProviderTest, WrappedKeysMustFitSixteenBits) {
    PlainWrapProvider provider;
    // 65535 is the largest length two bytes can hold, written FF FF. One more would be stored as
    // 00 00, so encrypt has to refuse it instead of writing a wrong length.
    provider.wrappedLength = 65535;
    const Bytes bytes = test::envelopeBytes(provider.encrypt("x"));
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    provider.wrappedLength = 65536;
    try {
        provider.encrypt("x");
        FAIL() << "accepted";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Wrapped key too large.");
    }
}

}  // namespace
}  // namespace hsm
