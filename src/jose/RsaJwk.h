#pragma once
// An RSA public JSON Web Key (RFC 7517, RFC 7518 section 6.3.1) and RS256 signatures
// (RSASSA-PKCS1-v1_5 with SHA-256, RFC 7518 section 3.3), for checking tokens an identity
// provider signed. Immutable after construction; copies share the one OpenSSL key.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace jose {

using Json = nlohmann::ordered_json;

class RsaJwk {
public:
    // Reads "kty" "RSA", "n", "e" and the optional "kid"; private members are ignored. Throws
    // IllegalArgumentException naming what is wrong: a missing or non-text member, text that is
    // not strict base64url, a modulus below 2048 bits or an even or too small public exponent.
    static RsaJwk fromJson(const Json& jwk);

    const std::string& kid() const noexcept { return kid_; }
    EVP_PKEY* key() const noexcept { return key_.get(); }

    // The public members "kty", "kid" (when present), "n" and "e".
    Json toJson() const;

private:
    RsaJwk(std::shared_ptr<EVP_PKEY> key, std::string kid) : key_(std::move(key)), kid_(std::move(kid)) {}
    std::shared_ptr<EVP_PKEY> key_;
    std::string kid_;
};

class Rs256 {
public:
    Rs256() = delete;

    // True when `signature` is a valid RS256 signature of `signingInput` under the key; a wrong or
    // malformed signature is false. Throws IllegalStateException when OpenSSL itself fails.
    static bool verify(std::string_view signingInput, std::span<const std::uint8_t> signature, const RsaJwk& key);
};

}  // namespace jose
