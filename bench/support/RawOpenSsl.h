#pragma once
// The raw OpenSSL baselines the benchmarks compare against: each algorithm fetched once, one
// context per direction keyed once, only update and final per packet.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/util/OpenSslPtr.h"

namespace bench_support {

using Bytes = std::vector<std::uint8_t>;

inline const EVP_CIPHER* evpCipher(const char* name) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) throw std::runtime_error(std::string("EVP_CIPHER_fetch ") + name);
    return cipher;  // kept for the process
}

inline common::util::EvpCipherCtxPtr keyedContext(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key,
                                                  const Bytes& iv) {
    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        throw std::runtime_error("EVP_CipherInit_ex2");
    return ctx;
}

// HMAC-SHA256 keyed once; each packet re-initialises the context from the kept key state.
class EvpHmacSha256 {
public:
    explicit EvpHmacSha256(const Bytes& key) {
        static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_.reset(EVP_MAC_CTX_new(hmac));
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (!ctx_ || EVP_MAC_init(ctx_.get(), key.data(), 32, params) != 1) throw std::runtime_error("EVP_MAC_init");
    }

    void mac(std::uint32_t seq, const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
        const std::uint8_t seqBytes[4] = {static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                                          static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
        std::size_t outLength = 0;
        if (EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx_.get(), seqBytes, 4) != 1 ||
            EVP_MAC_update(ctx_.get(), data, length) != 1 || EVP_MAC_final(ctx_.get(), out, &outLength, 32) != 1)
            throw std::runtime_error("EVP_MAC");
    }

private:
    common::util::EvpMacCtxPtr ctx_;
};

// In place, `length` bytes.
inline void cipherUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t length) {
    int written = 0;
    if (EVP_CipherUpdate(ctx, data, &written, data, static_cast<int>(length)) != 1)
        throw std::runtime_error("EVP_CipherUpdate");
}

// One packet through an AEAD each way: the 4-byte length field as additional data, `body` bytes
// encrypted in place, the 16-byte tag after them; then the nonce's invocation counter moves on.
// False when OpenSSL refuses a step.
inline bool aeadRoundTrip(EVP_CIPHER_CTX* enc, EVP_CIPHER_CTX* dec, Bytes& iv, std::uint8_t* packet, std::size_t body) {
    std::uint8_t* const tag = packet + 4 + body;
    int n = 0;
    bool ok = EVP_CipherInit_ex2(enc, nullptr, nullptr, iv.data(), 1, nullptr) == 1 &&
              EVP_CipherUpdate(enc, nullptr, &n, packet, 4) == 1 &&
              EVP_CipherUpdate(enc, packet + 4, &n, packet + 4, static_cast<int>(body)) == 1 &&
              EVP_CipherFinal_ex(enc, tag, &n) == 1 && EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    ok = ok && EVP_CipherInit_ex2(dec, nullptr, nullptr, iv.data(), 0, nullptr) == 1 &&
         EVP_CipherUpdate(dec, nullptr, &n, packet, 4) == 1 &&
         EVP_CipherUpdate(dec, packet + 4, &n, packet + 4, static_cast<int>(body)) == 1 &&
         EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 && EVP_CipherFinal_ex(dec, tag, &n) == 1;
    for (int i = 11; i >= 4 && ++iv[i] == 0; --i) {
    }
    return ok;
}

}  // namespace bench_support
