/*
 * Converts P-256 keys between JSON Web Keys and OpenSSL key objects. Text goes through parse to
 * fromJson, which checks the members, decodes them to fixed-width numbers, builds the key and then
 * has OpenSSL check it before an EcJwk exists. generate skips these steps because the key comes
 * from OpenSSL itself. toJson goes the other way, reading the numbers back out of the OpenSSL key
 * instead of keeping the original text.
 */
#include "jose/EcJwk.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/util/OpenSslPtr.h"
#include "common/util/SecretBytes.h"
#include "jose/Base64Url.h"
#include "jose/OpenSslError.h"
#include "platform/Errors.h"

namespace jose {
namespace {

using common::util::BnPtr;
using common::util::EvpPkeyCtxPtr;
using common::util::EvpPkeyPtr;
using common::util::OsslParamBldPtr;
using common::util::OsslParamPtr;
using common::util::SecretBytes;

constexpr std::size_t COORDINATE_LENGTH = 32;  // P-256: every coordinate and the scalar are 32 bytes
// OpenSSL's name for the curve that a JWK calls "P-256".
constexpr const char* GROUP = "prime256v1";

// Moves sole ownership into a shared pointer, so that copies of an EcJwk can hold the same key.
// The deleter must be passed explicitly, because EVP_PKEY is an opaque type that only
// EVP_PKEY_free can release. If the shared_ptr cannot allocate its own bookkeeping, it calls that
// deleter before throwing.
std::shared_ptr<EVP_PKEY> share(EvpPkeyPtr key) {
    return std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
}

// Returns a reference into the JSON value without copying the text, so it is valid only while jwk
// lives and the member is unchanged. A member that is present but null is refused as not being a
// string.
const std::string& requireString(const Json& jwk, const char* name) {
    auto it = jwk.find(name);
    if (it == jwk.end())
        throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" is missing");
    if (!it->is_string())
        throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" must be a string");
    return it->get_ref<const std::string&>();
}

// One coordinate or the scalar: exactly 32 bytes of strict base64url (RFC 7518 section 6.2.1.2).
// The decoder's message names only a position, so nothing of "d" reaches an error.
std::vector<std::uint8_t> decodeCoordinate(const std::string& text, const char* name) {
    // 32 bytes are 43 characters of base64url. A number with leading zero bytes must keep them: 31
    // bytes are refused here, not padded.
    std::vector<std::uint8_t> bytes;
    try {
        bytes = Base64Url::decode(text);
    } catch (const platform::IllegalArgumentException&) {
        throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" is not valid base64url",
                                                 std::current_exception());
    }
    if (bytes.size() != COORDINATE_LENGTH) {
        // The bytes may be a private scalar of the wrong length. Wiping them leaves size() as it
        // was, so the message can still report it.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        throw platform::IllegalArgumentException(std::string("JWK member \"") + name + "\" must be 32 bytes, not " +
                                                 std::to_string(bytes.size()));
    }
    return bytes;
}

// Reads one number of the key as base64url. OpenSSL allocates the BIGNUM because raw starts as
// null, and value then owns it. Padding on the left to 32 bytes keeps the text at 43 characters
// even for a small number, which decodeCoordinate needs to read it back.
std::string coordinateText(const EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_PKEY_get_bn_param"));
    BnPtr value(raw);
    SecretBytes bytes(COORDINATE_LENGTH);
    if (BN_bn2binpad(value.get(), bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(COORDINATE_LENGTH))
        throw platform::IllegalStateException("BN_bn2binpad failed: the value is longer than 32 bytes");
    return Base64Url::encode(bytes.span());
}

}  // namespace

EcJwk EcJwk::generate(std::string kid) {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", GROUP));
    if (!key) throw platform::IllegalStateException(openSslFailure("EVP_PKEY_Q_keygen"));
    return EcJwk(share(std::move(key)), std::move(kid), true);
}

// Checks run from cheap to costly: JSON types, key type and curve, then lengths, then the curve
// arithmetic. Faults in the input throw IllegalArgumentException, while failures of OpenSSL's own
// set-up calls throw IllegalStateException.
EcJwk EcJwk::fromJson(const Json& jwk) {
    if (!jwk.is_object()) throw platform::IllegalArgumentException("JWK must be a JSON object");
    const std::string& kty = requireString(jwk, "kty");
    if (kty != "EC") throw platform::IllegalArgumentException("JWK key type must be \"EC\", not \"" + kty + "\"");
    const std::string& crv = requireString(jwk, "crv");
    if (crv != "P-256") throw platform::IllegalArgumentException("JWK curve must be \"P-256\", not \"" + crv + "\"");
    // An absent "kid" and an empty one both end as an empty string, and toJson then leaves the
    // member out. A "kid" that is not a string is refused.
    std::string kid;
    if (jwk.contains("kid")) kid = requireString(jwk, "kid");

    const std::vector<std::uint8_t> x = decodeCoordinate(requireString(jwk, "x"), "x");
    const std::vector<std::uint8_t> y = decodeCoordinate(requireString(jwk, "y"), "y");
    // The point is one marker byte followed by x and y, 1 + 32 + 32 = 65 bytes. The fixed
    // coordinate length is what lets the two halves be told apart.
    std::vector<std::uint8_t> point;
    point.reserve(1 + 2 * COORDINATE_LENGTH);
    point.push_back(0x04);  // uncompressed (SEC 1 section 2.3.3)
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());

    // The mere presence of "d" makes this a private key. A "d" that is null or malformed therefore
    // throws and does not fall back to a public key.
    const bool hasPrivate = jwk.contains("d");
    BnPtr d;
    if (hasPrivate) {
        SecretBytes scalar(decodeCoordinate(requireString(jwk, "d"), "d"));
        d.reset(BN_secure_new());
        if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr)
            throw platform::IllegalStateException(openSslFailure("BN_bin2bn"));
    }

    // The builder refers to the pushed values and copies them only in OSSL_PARAM_BLD_to_param, so
    // point and d must outlive that call. This is why d is declared outside the block that fills
    // it.
    OsslParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder) throw platform::IllegalStateException(openSslFailure("OSSL_PARAM_BLD_new"));
    if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, GROUP, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
        (hasPrivate && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1))
        throw platform::IllegalStateException(openSslFailure("OSSL_PARAM_BLD_push"));
    OsslParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) throw platform::IllegalStateException(openSslFailure("OSSL_PARAM_BLD_to_param"));

    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        throw platform::IllegalStateException(openSslFailure("EVP_PKEY_fromdata_init"));
    EVP_PKEY* raw = nullptr;
    // Decoding the point checks that it lies on the curve; a point that does not is the caller's fault.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, hasPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        // The failure is reported as bad input, so OpenSSL's error queue for this thread is
        // emptied and no stale entry is left for a later call.
        ERR_clear_error();
        throw platform::IllegalArgumentException("JWK \"x\" and \"y\" are not a point on P-256");
    }
    EvpPkeyPtr key(raw);

    // The checks need a context bound to the finished key; the one above was made from the
    // algorithm name, only to import the data.
    EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check) throw platform::IllegalStateException(openSslFailure("EVP_PKEY_CTX_new_from_pkey"));
    if (EVP_PKEY_public_check(check.get()) != 1) {
        ERR_clear_error();
        throw platform::IllegalArgumentException("JWK \"x\" and \"y\" are not a valid P-256 public key");
    }
    // A stored "d" that does not belong to "x" and "y" would sign proofs that no one can verify.
    if (hasPrivate && EVP_PKEY_pairwise_check(check.get()) != 1) {
        ERR_clear_error();
        throw platform::IllegalArgumentException("JWK private key does not match its public key");
    }
    return EcJwk(share(std::move(key)), std::move(kid), hasPrivate);
}

EcJwk EcJwk::parse(std::string_view jwkJson) {
    // Parsed without exceptions: the parser's message quotes the text around the fault, which may be "d".
    Json jwk = Json::parse(jwkJson, nullptr, false);
    if (jwk.is_discarded()) throw platform::IllegalArgumentException("JWK is not valid JSON");
    // Overwrites "d" in the parsed JSON, on success and on failure alike. It must run after
    // fromJson, which reads that text. The returned key does not refer to the JSON, so wiping
    // cannot harm it. The caller's own jwkJson is a read-only view and is left as it is.
    auto wipe = [&jwk] {
        if (!jwk.is_object()) return;
        auto it = jwk.find("d");
        if (it != jwk.end() && it->is_string()) {
            auto& text = it->get_ref<std::string&>();
            OPENSSL_cleanse(text.data(), text.size());
        }
    };
    try {
        EcJwk key = fromJson(jwk);
        wipe();
        return key;
    } catch (...) {
        wipe();
        throw;
    }
}

// Json is an ordered type, so members appear in the order they are assigned here. With
// includePrivate the result holds the private scalar as plain text, and the caller must treat it
// as a secret. Asking for it on a public key throws instead of leaving "d" out.
Json EcJwk::toJson(bool includePrivate) const {
    if (includePrivate && !hasPrivate_) throw platform::IllegalStateException("The JWK has no private key");
    Json jwk = Json::object();
    jwk["kty"] = "EC";
    jwk["crv"] = "P-256";
    if (!kid_.empty()) jwk["kid"] = kid_;
    jwk["x"] = coordinateText(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X);
    jwk["y"] = coordinateText(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y);
    if (includePrivate) jwk["d"] = coordinateText(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    return jwk;
}

}  // namespace jose
