/*
 * Signs and verifies compact JWS texts with ES256, that is ECDSA on P-256 with SHA-256. OpenSSL
 * works with DER signatures while a JWS carries r and s as 64 raw bytes, so signing converts from
 * DER and verifying converts back to it. Verification starts with decode, which splits and parses
 * the text and keeps the exact characters that were signed. Decoding alone proves nothing about
 * who wrote the content: that takes verifyEs256.
 */
#include "jose/Jws.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include <array>
#include <exception>

#include "common/util/OpenSslPtr.h"
#include "jose/Base64Url.h"
#include "jose/OpenSslError.h"
#include "platform/Errors.h"

namespace jose {
namespace {

using common::util::EvpMdCtxPtr;

constexpr std::size_t HALF = 32;  // r and s of P-256, each

struct EcdsaSigFree {
    void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

// The null test matters for an EcJwk that has been moved from: its key pointer is empty although
// hasPrivateKey() may still say true. Only the key type is tested here; the curve is fixed by
// EcJwk, whose factories produce P-256 keys only.
bool isEc(const EcJwk& key) {
    return key.key() != nullptr && EVP_PKEY_is_a(key.key(), "EC") == 1;
}

// Parses without exceptions, so bad JSON comes back as a discarded value and gets the same message
// as JSON that is not an object. Errors of the base64url decoder pass through unchanged, for
// decode to reword.
Json decodeObject(std::string_view part, const char* name) {
    const std::vector<std::uint8_t> bytes = Base64Url::decode(part);
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object())
        throw platform::IllegalArgumentException(std::string("Malformed JWS: the ") + name + " is not a JSON object");
    return value;
}

}  // namespace

std::string Jws::signEs256(const Json& header, const Json& payload, const EcJwk& key) {
    if (!header.is_object() || !payload.is_object())
        throw platform::IllegalArgumentException("JWS header and payload must be JSON objects");
    // The caller must supply "alg" itself; it is checked, not added, so the signed header is
    // exactly the one passed in.
    auto alg = header.find("alg");
    if (alg == header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "ES256")
        throw platform::IllegalArgumentException("JWS header \"alg\" must be \"ES256\"");
    if (!key.hasPrivateKey() || !isEc(key)) throw platform::IllegalArgumentException("ES256 needs an EC private key");

    std::string compact = Base64Url::encode(header.dump()) + "." + Base64Url::encode(payload.dump());

    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw platform::IllegalStateException(openSslFailure("EVP_MD_CTX_new"));
    if (EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key.key(), nullptr) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_DigestSignInit_ex"));
    // input points into compact, so the string must not change until signing is done. The dot and
    // the signature are appended only afterwards, since appending may move the buffer.
    const auto* input = reinterpret_cast<const unsigned char*>(compact.data());
    // The first call only reports an upper bound, and the second stores the real length. For P-256
    // the bound is 72 bytes, but a signature is often shorter because DER drops leading zeros. The
    // parser below must therefore use derLength, not der.size().
    std::size_t derLength = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &derLength, input, compact.size()) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_DigestSign"));
    std::vector<unsigned char> der(derLength);
    if (EVP_DigestSign(ctx.get(), der.data(), &derLength, input, compact.size()) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_DigestSign"));

    const unsigned char* p = der.data();
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
    if (!sig) throw platform::IllegalStateException(openSslFailure("d2i_ECDSA_SIG"));
    // r and s are borrowed from sig and must not be freed here.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // r and s are below the group order, so each fits 32 bytes; a shorter one is left-padded with zeros.
    std::array<std::uint8_t, 2 * HALF> raw{};
    if (BN_bn2binpad(r, raw.data(), HALF) != HALF || BN_bn2binpad(s, raw.data() + HALF, HALF) != HALF)
        throw platform::IllegalStateException(openSslFailure("BN_bn2binpad"));

    compact += ".";
    // The 64 raw bytes always become 86 characters.
    compact += Base64Url::encode(raw);
    return compact;
}

// Returns false for whatever is wrong with the text, its algorithm, its signature or the type of
// key, and throws only when OpenSSL fails at a step that does not depend on the signature being
// right. The payload's content, such as an expiry time, is not looked at.
bool Jws::verifyEs256(std::string_view compact, const EcJwk& publicKey) {
    JwsParts parts;
    try {
        parts = decode(compact);
    } catch (const platform::IllegalArgumentException&) {
        return false;  // not a JWS at all: no signature to accept
    }
    // The header names the algorithm, but the key decides it: anything but ES256 is refused (RFC 8725 section 3.1).
    auto alg = parts.header.find("alg");
    if (alg == parts.header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "ES256") return false;
    // The exact length must be established before r and s are read as two 32-byte halves below.
    if (parts.signature.size() != 2 * HALF || !isEc(publicKey)) return false;

    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!sig) throw platform::IllegalStateException(openSslFailure("ECDSA_SIG_new"));
    BIGNUM* r = BN_bin2bn(parts.signature.data(), HALF, nullptr);
    BIGNUM* s = BN_bin2bn(parts.signature.data() + HALF, HALF, nullptr);
    // On success ECDSA_SIG_set0 takes ownership of both numbers and sig frees them. On failure
    // they still belong to this function, and BN_free accepts null if only one was created.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw platform::IllegalStateException(openSslFailure("ECDSA_SIG_set0"));
    }
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0) throw platform::IllegalStateException(openSslFailure("i2d_ECDSA_SIG"));
    // i2d_ECDSA_SIG allocated the buffer because der was null, so it has to be released with
    // OPENSSL_free on every way out, including the throws below.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwner(der, [](unsigned char* b) { OPENSSL_free(b); });

    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw platform::IllegalStateException(openSslFailure("EVP_MD_CTX_new"));
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, publicKey.key(), nullptr) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_DigestVerifyInit_ex"));
    const int verified =
        EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derLength),
                         reinterpret_cast<const unsigned char*>(parts.signingInput.data()), parts.signingInput.size());
    if (verified == 1) return true;
    // 0 is a wrong signature; a negative value is a malformed one (r or s zero or too large): both reject.
    ERR_clear_error();
    return false;
}

JwsParts Jws::decode(std::string_view compact) {
    // For "aa.bb.cc" first is 2 and second is 5, giving "aa", "bb" and "cc", with "aa.bb" as the
    // signing input. Empty parts pass this test: an empty header or payload then fails as JSON,
    // while an empty signature is returned as no bytes.
    const auto first = compact.find('.');
    const auto second = first == std::string_view::npos ? first : compact.find('.', first + 1);
    if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
        throw platform::IllegalArgumentException("Malformed JWS: a compact JWS has exactly three parts");
    JwsParts parts;
    try {
        parts.header = decodeObject(compact.substr(0, first), "header");
        parts.payload = decodeObject(compact.substr(first + 1, second - first - 1), "payload");
        parts.signature = Base64Url::decode(compact.substr(second + 1));
    } catch (const platform::IllegalArgumentException& e) {
        // The message prefix tells decodeObject's errors, which are already worded for the caller,
        // from those of the base64url decoder, which are wrapped. Changing the prefix in
        // decodeObject would change which branch is taken.
        if (std::string_view(e.what()).starts_with("Malformed JWS")) throw;
        throw platform::IllegalArgumentException("Malformed JWS: a part is not base64url", std::current_exception());
    }
    // The received characters are kept because dumping the parsed JSON again could change spacing
    // or escapes, and the signature would no longer match.
    parts.signingInput = std::string(compact.substr(0, second));
    return parts;
}

}  // namespace jose
