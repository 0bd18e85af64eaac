/*
 * Builds AES-GCM from single AES block encryptions and a GHASH, for an IV of one byte or more.
 * setup derives the hash key and the first counter block, applyCounter turns plaintext into
 * ciphertext or back, and tagOf authenticates the ciphertext. seal encrypts and then computes the
 * tag, whereas open verifies the tag and only then decrypts. Each call makes its own cipher
 * context and Setup, so calls share no state.
 */
#include "hsm/GcmAnyIv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <string>

#include "common/util/OpenSslPtr.h"
#include "hsm/CryptoException.h"

namespace hsm {
namespace {

using Block = std::array<std::uint8_t, 16>;

// One keyed AES context that encrypts single blocks. GCM needs only this forward direction, even
// to decrypt.
class AesBlock {
public:
    explicit AesBlock(std::span<const std::uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
        const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                                   : key.size() == 24 ? EVP_aes_192_ecb()
                                   : key.size() == 32 ? EVP_aes_256_ecb()
                                                      : nullptr;
        if (cipher == nullptr)
            throw CryptoException("Invalid AES key length: " + std::to_string(key.size()) + " bytes");
        if (!ctx_) throwOpenSslFailure("EVP_CIPHER_CTX_new");
        if (EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, key.data(), nullptr) != 1)
            throwOpenSslFailure("EVP_EncryptInit_ex AES-ECB");
        // Every call passes exactly one whole block and no final call is made, so padding has no
        // place here.
        EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    }

    Block encrypt(const Block& in) {
        Block out{};
        int n = 0;
        if (EVP_EncryptUpdate(ctx_.get(), out.data(), &n, in.data(), 16) != 1 || n != 16)
            throwOpenSslFailure("EVP_EncryptUpdate AES-ECB");
        return out;
    }

private:
    common::util::EvpCipherCtxPtr ctx_;
};

// Multiplication in GF(2^128) with GCM's bit order (SP 800-38D section 6.3).
Block multiply(const Block& x, const Block& y) {
    // Shift and add: `v` holds y times the i-th power of x, and is added into `z` wherever bit i
    // of `x` is set. Bits count from the top of byte 0, so i = 10 reads byte 1 shifted right by 5.
    Block z{};
    Block v = y;
    for (int i = 0; i < 128; ++i) {
        if ((x[i / 8] >> (7 - i % 8)) & 1)
            for (int j = 0; j < 16; ++j)
                z[j] ^= v[j];
        // Read before the shift drops it. The shift itself runs from the last byte down, so that
        // each byte still sees its neighbour's old value.
        const bool lsb = v[15] & 1;
        for (int j = 15; j > 0; --j)
            v[j] = static_cast<std::uint8_t>((v[j] >> 1) | (v[j - 1] << 7));
        v[0] >>= 1;
        // A bit shifted out stands for x^128, which reduces to x^7 + x^2 + x + 1; in this bit
        // order that is 1110 0001 in the first byte.
        if (lsb) v[0] ^= 0xE1;
    }
    return z;
}

// Running hash: each block is XORed into `y_`, which is then multiplied by the hash key. Every
// update starts on a new block, so one input must be passed in a single call.
class Ghash {
public:
    explicit Ghash(const Block& h) : h_(h) {}
    // Absorbs the bytes, zero-padded to whole blocks.
    void update(std::span<const std::uint8_t> bytes) {
        // For 20 bytes the second round XORs only 4, which equals padding with 12 zeros.
        for (std::size_t i = 0; i < bytes.size(); i += 16) {
            for (std::size_t j = 0; j < 16 && i + j < bytes.size(); ++j)
                y_[j] ^= bytes[i + j];
            y_ = multiply(y_, h_);
        }
    }
    // Closes the hash with both bit lengths as big-endian 64-bit numbers; a 200-byte IV gives
    // 1600, ending in 06 40.
    void lengths(std::uint64_t firstBits, std::uint64_t secondBits) {
        Block block{};
        for (int j = 0; j < 8; ++j) {
            block[j] = static_cast<std::uint8_t>(firstBits >> (56 - 8 * j));
            block[8 + j] = static_cast<std::uint8_t>(secondBits >> (56 - 8 * j));
        }
        update(block);
    }
    const Block& value() const { return y_; }

private:
    Block h_;
    Block y_{};
};

// Counts in the last four bytes only, wrapping without a carry into byte 11. 00 00 00 FF becomes
// 00 00 01 00.
void increment32(Block& counter) {
    for (int j = 15; j >= 12; --j)
        if (++counter[j] != 0) break;
}

// The hash key and the first counter block; both derive from the data key, so they are wiped.
struct Setup {
    Block h;
    Block j0;
    ~Setup() {
        OPENSSL_cleanse(h.data(), h.size());
        OPENSSL_cleanse(j0.data(), j0.size());
    }
};

Setup setup(AesBlock& aes, std::span<const std::uint8_t> iv) {
    if (iv.empty()) throw CryptoException("AES-GCM: empty IV");
    Setup s{aes.encrypt(Block{}), {}};
    if (iv.size() == 12) {
        std::copy(iv.begin(), iv.end(), s.j0.begin());
        // A 12-byte IV is used as it is, followed by the counter 00 00 00 01; any other length is
        // hashed into a full block.
        s.j0[15] = 1;
    } else {
        Ghash g(s.h);
        g.update(iv);
        g.lengths(0, std::uint64_t{iv.size()} * 8);
        s.j0 = g.value();
    }
    return s;
}

// Takes the counter by value, leaving the caller's j0 intact for the tag. It is incremented before
// its first use, because j0 itself is reserved for masking the tag.
void applyCounter(AesBlock& aes, Block counter, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < in.size(); i += 16) {
        increment32(counter);
        Block stream = aes.encrypt(counter);
        for (std::size_t j = 0; j < 16 && i + j < in.size(); ++j)
            out[i + j] = in[i + j] ^ stream[j];
        OPENSSL_cleanse(stream.data(), stream.size());
    }
}

Block tagOf(AesBlock& aes, const Setup& s, std::span<const std::uint8_t> ciphertext) {
    Ghash g(s.h);
    g.update(ciphertext);
    g.lengths(0, std::uint64_t{ciphertext.size()} * 8);
    Block tag = aes.encrypt(s.j0);
    for (int j = 0; j < 16; ++j)
        tag[j] ^= g.value()[j];
    return tag;
}

}  // namespace

std::vector<std::uint8_t> GcmAnyIv::seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                         std::span<const std::uint8_t> plaintext) {
    AesBlock aes(key);
    const Setup s = setup(aes, iv);
    std::vector<std::uint8_t> out(plaintext.size() + TAG_LENGTH);
    applyCounter(aes, s.j0, plaintext, std::span(out).first(plaintext.size()));
    const Block tag = tagOf(aes, s, std::span(out).first(plaintext.size()));
    std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
    return out;
}

common::util::SecretBytes GcmAnyIv::open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                         std::span<const std::uint8_t> sealed) {
    if (sealed.size() < TAG_LENGTH) throw CryptoException("AES-GCM: ciphertext shorter than its tag");
    const auto ciphertext = sealed.first(sealed.size() - TAG_LENGTH);
    AesBlock aes(key);
    const Setup s = setup(aes, iv);
    const Block tag = tagOf(aes, s, ciphertext);
    // Compares in a time that does not depend on where the bytes differ.
    if (CRYPTO_memcmp(tag.data(), sealed.last(TAG_LENGTH).data(), TAG_LENGTH) != 0)
        throw CryptoException("AES-GCM: tag mismatch (wrong key or altered envelope)");
    common::util::SecretBytes plaintext(ciphertext.size());
    applyCounter(aes, s.j0, ciphertext, plaintext.span());
    return plaintext;
}

}  // namespace hsm
