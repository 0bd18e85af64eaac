/*
 * Each text is sealed under a data key drawn for that one call, and the wrapped key, the IV and
 * the sealed bytes are packed into a single Base64 string; opening walks the same layout in the
 * same order. The subclass supplies only the wrapping through encryptKey and decryptKey, and
 * nothing is kept in the object between calls. gcmContext prepares OpenSSL for both directions,
 * while GcmAnyIv takes over for IVs above 128 bytes, which encrypt itself does not produce.
 * Decrypting checks every length before it asks the subclass to unwrap the key.
 */
#include "hsm/BaseEnvelopeEncryptionProvider.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

#include "common/util/Base64.h"
#include "common/util/OpenSslPtr.h"
#include "hsm/CryptoException.h"
#include "hsm/GcmAnyIv.h"
#include "platform/Charset.h"
#include "platform/Errors.h"

namespace hsm {
namespace {

constexpr std::size_t DATA_KEY_LENGTH = 32;
constexpr std::size_t IV_LENGTH = 12;
constexpr std::size_t TAG_LENGTH = 16;
// Two bytes for the wrapped key's length and one for the IV's.
constexpr std::size_t HEADER_LENGTH = 3;
// The longest IV OpenSSL's GCM takes; longer ones go through our own GCM.
constexpr std::size_t OPENSSL_GCM_MAX_IV = 128;

// The GCM cipher for a data key's length. New keys are always AES-256; shorter AES keys still
// open, so an envelope wrapped around one elsewhere stays readable.
const EVP_CIPHER* gcmFor(std::size_t keyLength) {
    // All three are fetched on the first call and kept for the life of the process, so later calls
    // only choose between pointers. A failed fetch leaves null, which is reported only when that
    // key length is asked for.
    static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
    static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    // Must come before the choice below, whose last branch would take any other length for
    // AES-128.
    if (keyLength != 16 && keyLength != 24 && keyLength != 32)
        throw CryptoException("Invalid AES key length: " + std::to_string(keyLength) + " bytes");
    const EVP_CIPHER* cipher = keyLength == 32 ? aes256 : keyLength == 24 ? aes192 : aes128;
    if (cipher == nullptr) throwOpenSslFailure("EVP_CIPHER_fetch AES-GCM");
    return cipher;
}

// Sets the IV length before key and IV: OpenSSL's GCM takes IVs of 1 to 128 bytes, but only when
// told the length first.
common::util::EvpCipherCtxPtr gcmContext(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                         bool encrypting) {
    const EVP_CIPHER* cipher = gcmFor(key.size());
    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throwOpenSslFailure("EVP_CIPHER_CTX_new");
    const int enc = encrypting ? 1 : 0;
    // The first call fixes only cipher and direction. The later one passes a null cipher to keep
    // that choice while adding key and IV.
    if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc, nullptr) != 1)
        throwOpenSslFailure("EVP_CipherInit_ex2");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
        throwOpenSslFailure("EVP_CTRL_GCM_SET_IVLEN");
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), enc, nullptr) != 1)
        throwOpenSslFailure("EVP_CipherInit_ex2");
    return ctx;
}

void randomBytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throwOpenSslFailure("RAND_bytes");
}

// The plaintext as text: malformed UTF-8 becomes U+FFFD, as a decoder of the bytes would show it.
std::string textOf(std::span<const std::uint8_t> bytes) {
    return platform::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::string BaseEnvelopeEncryptionProvider::encrypt(std::string_view plaintext) {
    // OpenSSL counts in int. Room for the tag is held back too, because decrypt refuses sealed
    // bytes above INT_MAX.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - TAG_LENGTH)
        throw platform::IllegalArgumentException("Text too long to encrypt");
    // A new key for each text also means that a random IV cannot meet an earlier one under the
    // same key.
    common::util::SecretBytes dataKey(DATA_KEY_LENGTH);
    randomBytes(dataKey.span());
    std::uint8_t iv[IV_LENGTH];
    randomBytes(iv);

    // GCM ciphertext is as long as its plaintext, so a 5-byte text gives 21 sealed bytes: 5 of
    // ciphertext, then the tag.
    std::vector<std::uint8_t> sealed(plaintext.size() + TAG_LENGTH);
    {
        auto ctx = gcmContext(dataKey.span(), iv, true);
        int written = 0;
        // An empty text skips this call and leaves `written` at 0; its envelope then carries the
        // tag alone.
        if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), sealed.data(), &written,
                                                    reinterpret_cast<const unsigned char*>(plaintext.data()),
                                                    static_cast<int>(plaintext.size())) != 1)
            throwOpenSslFailure("EVP_EncryptUpdate");
        int last = 0;
        // Adds no bytes in GCM, but completes the tag, which can be read only afterwards.
        if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &last) != 1)
            throwOpenSslFailure("EVP_EncryptFinal_ex");
        if (static_cast<std::size_t>(written + last) != plaintext.size())
            throw CryptoException("AES-GCM produced an unexpected ciphertext length");
        if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LENGTH, sealed.data() + plaintext.size()) != 1)
            throwOpenSslFailure("EVP_CTRL_GCM_GET_TAG");
    }

    const std::vector<std::uint8_t> wrapped = encryptKey(dataKey.span());
    // The header has two bytes for this length, so 65535 is the largest it can state.
    if (wrapped.size() >= 65536) throw platform::IllegalArgumentException("Wrapped key too large.");

    std::vector<std::uint8_t> envelope;
    envelope.reserve(HEADER_LENGTH + wrapped.size() + IV_LENGTH + sealed.size());
    // High byte first. A 256-byte wrapped key gives the header 01 00 0C, and with a 5-byte text
    // the envelope is 3 + 256 + 12 + 21 = 292 bytes.
    envelope.push_back(static_cast<std::uint8_t>(wrapped.size() >> 8));
    envelope.push_back(static_cast<std::uint8_t>(wrapped.size()));
    envelope.push_back(static_cast<std::uint8_t>(IV_LENGTH));
    envelope.insert(envelope.end(), wrapped.begin(), wrapped.end());
    envelope.insert(envelope.end(), iv, iv + IV_LENGTH);
    envelope.insert(envelope.end(), sealed.begin(), sealed.end());
    return common::util::Base64::encodeBytes(envelope, true);
}

std::string BaseEnvelopeEncryptionProvider::decrypt(std::string_view envelopeText) {
    const std::vector<std::uint8_t> envelope = common::util::Base64::decodeStrict(envelopeText);
    if (envelope.size() < HEADER_LENGTH) throw platform::IllegalArgumentException("Invalid envelope payload.");
    const std::size_t wrappedLength = (std::size_t{envelope[0]} << 8) | envelope[1];
    const std::size_t ivLength = envelope[2];
    if (wrappedLength == 0 || ivLength == 0) throw platform::IllegalArgumentException("Invalid envelope lengths.");
    // The size check above keeps the subtraction from wrapping. One sealed byte is enough to pass
    // here; 1 to 15 bytes are refused below as a CryptoException instead.
    if (envelope.size() - HEADER_LENGTH < wrappedLength + ivLength + 1)
        throw platform::IllegalArgumentException("Incomplete envelope payload.");

    const std::span<const std::uint8_t> all(envelope);
    const auto wrapped = all.subspan(HEADER_LENGTH, wrappedLength);
    const auto iv = all.subspan(HEADER_LENGTH + wrappedLength, ivLength);
    const auto sealed = all.subspan(HEADER_LENGTH + wrappedLength + ivLength);
    if (sealed.size() < TAG_LENGTH) throw CryptoException("AES-GCM: ciphertext shorter than its tag");
    if (sealed.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoException("AES-GCM: ciphertext too long");
    const auto ciphertext = sealed.first(sealed.size() - TAG_LENGTH);
    const auto tag = sealed.last(TAG_LENGTH);

    // Unwrapped only once the layout has proved consistent, so a malformed envelope never reaches
    // the subclass.
    const common::util::SecretBytes dataKey = decryptKey(wrapped);
    // The IV length is a single byte, so this branch serves 129 to 255. GcmAnyIv splits off the
    // tag itself and therefore gets all of `sealed`.
    if (iv.size() > OPENSSL_GCM_MAX_IV) {
        const common::util::SecretBytes opened = GcmAnyIv::open(dataKey.span(), iv, sealed);
        return textOf(opened.span());
    }
    auto ctx = gcmContext(dataKey.span(), iv, false);
    // Filled before the tag has been checked; nothing from it may leave this method until
    // EVP_DecryptFinal_ex succeeds.
    common::util::SecretBytes opened(ciphertext.size());
    int written = 0;
    if (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), opened.data(), &written, ciphertext.data(),
                                                 static_cast<int>(ciphertext.size())) != 1)
        throwOpenSslFailure("EVP_DecryptUpdate");
    // OpenSSL only reads the expected tag, but its interface takes a writable pointer.
    std::uint8_t expected[TAG_LENGTH];
    std::copy(tag.begin(), tag.end(), expected);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LENGTH, expected) != 1)
        throwOpenSslFailure("EVP_CTRL_GCM_SET_TAG");
    int last = 0;
    // The tag is compared here. The error queue is emptied so that a later, unrelated failure does
    // not report this one's reason.
    if (EVP_DecryptFinal_ex(ctx.get(), opened.data() + written, &last) != 1) {
        ERR_clear_error();
        throw CryptoException("AES-GCM: tag mismatch (wrong key or altered envelope)");
    }
    return textOf(opened.span().first(static_cast<std::size_t>(written + last)));
}

}  // namespace hsm
