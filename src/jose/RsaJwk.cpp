/*
 * Turns a provider's JWK into an OpenSSL public key, writes such a key back as JSON and checks
 * signatures with it. Reading goes from JSON text through base64url bytes to BIGNUMs, which are
 * range-checked and handed to OpenSSL as a parameter list; writing starts from the key itself and
 * takes those steps backwards. Bad input ends as IllegalArgumentException, a failing OpenSSL call
 * mostly as IllegalStateException with OpenSSL's reason. Paths that drop an OpenSSL error clear
 * the thread's queue, since openSslFailure would otherwise report it for a later call.
 */
#include "jose/RsaJwk.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <vector>

#include "common/util/OpenSslPtr.h"
#include "jose/Base64Url.h"
#include "jose/OpenSslError.h"
#include "platform/Errors.h"

namespace jose {
namespace {

using common::util::BnPtr;
using common::util::EvpMdCtxPtr;
using common::util::EvpPkeyCtxPtr;
using common::util::EvpPkeyPtr;
using common::util::OsslParamBldPtr;
using common::util::OsslParamPtr;

// RFC 7518 section 3.3: keys of 2048 bits or more. A provider's smaller key would make its tokens
// forgeable, so it is refused rather than trusted.
constexpr int MINIMUM_MODULUS_BITS = 2048;

// The result refers to the string inside jwk, so it is valid only while jwk lives unchanged.
const std::string& requireString(const Json& jwk, const char* name) {
    auto it = jwk.find(name);
    if (it == jwk.end())
        throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" is missing");
    if (!it->is_string())
        throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" must be a string");
    return it->get_ref<const std::string&>();
}

// Reads the bytes as an unsigned big-endian number, so the result is never negative: "AQAB"
// decodes to 01 00 01, which is 65537.
BnPtr decodeInteger(const std::string& text, const char* name) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = Base64Url::decode(text);
    } catch (const platform::IllegalArgumentException&) {
        throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" is not valid base64url",
                                                 std::current_exception());
    }
    if (bytes.empty()) throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" is empty");
    BnPtr value(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!value) throw platform::IllegalStateException(openSslFailure("BN_bin2bn"));
    return value;
}

// Writes the number in its fewest bytes, without leading zeros: 65537 takes three bytes and
// becomes "AQAB".
std::string integerText(const EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_PKEY_get_bn_param"));
    // OpenSSL allocated this BIGNUM because raw was null, and the caller has to free it.
    BnPtr value(raw);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(value.get())));
    if (BN_bn2bin(value.get(), bytes.data()) != static_cast<int>(bytes.size()))
        throw platform::IllegalStateException(openSslFailure("BN_bn2bin"));
    return Base64Url::encode(bytes);
}

}  // namespace

RsaJwk RsaJwk::fromJson(const Json& jwk) {
    if (!jwk.is_object()) throw platform::IllegalArgumentException("JWK must be a JSON object");
    const std::string& kty = requireString(jwk, "kty");
    if (kty != "RSA") throw platform::IllegalArgumentException("JWK key type must be \"RSA\", not \"" + kty + "\"");
    std::string kid;
    // A missing kid stays empty, and toJson leaves an empty one out.
    if (jwk.contains("kid")) kid = requireString(jwk, "kid");
    BnPtr n = decodeInteger(requireString(jwk, "n"), "n");
    BnPtr e = decodeInteger(requireString(jwk, "e"), "e");
    // Bits are counted from the highest one set, so zero padding does not help: 256 bytes that
    // start with a zero byte have at most 2040 bits and are refused.
    if (BN_num_bits(n.get()) < MINIMUM_MODULUS_BITS)
        throw platform::IllegalArgumentException("JWK modulus has " + std::to_string(BN_num_bits(n.get())) +
                                                 " bits, fewer than 2048");
    // Zero is refused as even; 3 is the smallest exponent that passes.
    if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_cmp(e.get(), n.get()) >= 0)
        throw platform::IllegalArgumentException("JWK public exponent is not valid");

    OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder) throw platform::IllegalStateException(openSslFailure("OSSL_PARAM_BLD_new"));
    if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        throw platform::IllegalStateException(openSslFailure("OSSL_PARAM_BLD_push_BN"));
    // The builder only refers to n and e until this call copies them, so both must stay alive up
    // to here.
    OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) throw platform::IllegalStateException(openSslFailure("OSSL_PARAM_BLD_to_param"));

    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_PKEY_fromdata_init"));
    EVP_PKEY* raw = nullptr;
    // A failure here is blamed on the JWK's numbers, not on OpenSSL, hence the other exception
    // type and the cleared queue.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        ERR_clear_error();
        throw platform::IllegalArgumentException("JWK \"n\" and \"e\" are not an RSA public key");
    }
    // The shared pointer takes over the only reference and frees the key with its last copy.
    return RsaJwk(std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), std::move(kid));
}

Json RsaJwk::toJson() const {
    Json jwk = Json::object();
    jwk["kty"] = "RSA";
    if (!kid_.empty()) jwk["kid"] = kid_;
    jwk["n"] = integerText(key_.get(), OSSL_PKEY_PARAM_RSA_N);
    jwk["e"] = integerText(key_.get(), OSSL_PKEY_PARAM_RSA_E);
    return jwk;
}

bool Rs256::verify(std::string_view signingInput, std::span<const std::uint8_t> signature, const RsaJwk& key) {
    // PKCS #1 v1.5 signatures are exactly as long as the modulus; anything else cannot verify.
    if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.key()))) return false;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx) throw platform::IllegalStateException(openSslFailure("EVP_MD_CTX_new"));
    // The digest context owns pctx, so it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key.key(), nullptr) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_DigestVerifyInit_ex"));
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_PKEY_CTX_set_rsa_padding"));
    const int verified =
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
    // OpenSSL answers 0 for a mismatch and may answer a negative number for other failures; both
    // are false here.
    if (verified == 1) return true;
    ERR_clear_error();
    return false;
}

}  // namespace jose
