#include "pellix/registration/crypto/AesGcmSecretCipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "common/util/Base64.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"

namespace pellix::registration::crypto {
namespace {

// The smallest stored secret: IV, one byte of ciphertext (a plaintext is never empty) and tag.
constexpr std::size_t MINIMUM_LENGTH = AesGcmSecretCipher::IV_LENGTH + 1 + AesGcmSecretCipher::TAG_LENGTH;

class ProviderFailure : public platform::Exception {
public:
    using platform::Exception::Exception;
};

void check(int ok, const char* call) {
    if (ok != 1) throw ProviderFailure(std::string(call) + " failed");
}

// Wipes a byte vector when it goes out of scope, also on a throw.
struct Wiped {
    std::vector<std::uint8_t>& bytes;
    ~Wiped() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

}  // namespace

AesGcmSecretCipher::AesGcmSecretCipher(std::span<const std::uint8_t> key) {
    if (key.size() != KEY_LENGTH)
        throw platform::IllegalArgumentException("The encryption key must contain exactly 32 bytes");
    key_ = common::util::SecretBytes::copyOf(key);
}

std::string AesGcmSecretCipher::encrypt(std::string_view plaintext) const {
    if (plaintext.empty()) throw platform::IllegalArgumentException("A secret must not be empty");
    std::vector<std::uint8_t> joined(IV_LENGTH + plaintext.size() + TAG_LENGTH);
    Wiped wipeJoined{joined};
    try {
        check(RAND_bytes(joined.data(), static_cast<int>(IV_LENGTH)), "RAND_bytes");
        common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx) throw ProviderFailure("EVP_CIPHER_CTX_new failed");
        check(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "EVP_EncryptInit_ex");
        check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(IV_LENGTH), nullptr),
              "EVP_CTRL_GCM_SET_IVLEN");
        check(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), joined.data()), "EVP_EncryptInit_ex");
        int produced = 0;
        check(EVP_EncryptUpdate(ctx.get(), joined.data() + IV_LENGTH, &produced,
                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())),
              "EVP_EncryptUpdate");
        int tail = 0;
        check(EVP_EncryptFinal_ex(ctx.get(), joined.data() + IV_LENGTH + produced, &tail), "EVP_EncryptFinal_ex");
        if (static_cast<std::size_t>(produced + tail) != plaintext.size())
            throw ProviderFailure("AES-GCM produced an unexpected length");
        check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_LENGTH),
                                  joined.data() + IV_LENGTH + plaintext.size()),
              "EVP_CTRL_GCM_GET_TAG");
        return common::util::Base64::encodeBytes(joined, true);
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Unable to encrypt registration secret", std::current_exception());
    }
}

std::string AesGcmSecretCipher::decrypt(std::string_view text) const {
    if (text.empty()) throw platform::IllegalArgumentException("An encrypted secret must not be empty");
    std::vector<std::uint8_t> decoded;
    try {
        decoded = common::util::Base64::decodeStrict(text);
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Stored registration secret is not valid base64",
                                              std::current_exception());
    }
    Wiped wipeDecoded{decoded};
    if (decoded.size() < MINIMUM_LENGTH) throw platform::IllegalStateException("Stored registration secret is invalid");
    const std::size_t cipherLength = decoded.size() - IV_LENGTH - TAG_LENGTH;
    std::vector<std::uint8_t> plain(cipherLength);
    Wiped wipePlain{plain};
    try {
        common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        if (!ctx) throw ProviderFailure("EVP_CIPHER_CTX_new failed");
        check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr), "EVP_DecryptInit_ex");
        check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(IV_LENGTH), nullptr),
              "EVP_CTRL_GCM_SET_IVLEN");
        check(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), decoded.data()), "EVP_DecryptInit_ex");
        int produced = 0;
        check(EVP_DecryptUpdate(ctx.get(), plain.data(), &produced, decoded.data() + IV_LENGTH,
                                static_cast<int>(cipherLength)),
              "EVP_DecryptUpdate");
        check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_LENGTH),
                                  decoded.data() + IV_LENGTH + cipherLength),
              "EVP_CTRL_GCM_SET_TAG");
        int tail = 0;
        // The tag is checked here: a wrong key or any changed byte fails.
        check(EVP_DecryptFinal_ex(ctx.get(), plain.data() + produced, &tail), "EVP_DecryptFinal_ex");
        return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(produced + tail));
    } catch (const std::exception&) {
        throw platform::IllegalStateException("Unable to decrypt registration secret", std::current_exception());
    }
}

}  // namespace pellix::registration::crypto
