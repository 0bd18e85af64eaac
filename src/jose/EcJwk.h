#pragma once
// An EC JSON Web Key (RFC 7517, RFC 7518) on P-256, with or without its private part.
// Immutable after construction; copies share the one OpenSSL key.
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace jose {

using Json = nlohmann::ordered_json;

class EcJwk {
public:
    // A new P-256 key pair from the system's secure random source.
    static EcJwk generate(std::string kid);
    // Reads "kty" "EC", "crv" "P-256", "x", "y", optional "d" and "kid". Throws
    // IllegalArgumentException naming what is wrong (never quoting "d").
    static EcJwk fromJson(const Json& jwk);
    static EcJwk parse(std::string_view jwkJson);

    const std::string& kid() const noexcept { return kid_; }
    bool hasPrivateKey() const noexcept { return hasPrivate_; }
    // The members "kty", "crv", "kid" (when present), "x", "y" and, with includePrivate, "d".
    Json toJson(bool includePrivate) const;
    EVP_PKEY* key() const noexcept { return key_.get(); }

private:
    EcJwk(std::shared_ptr<EVP_PKEY> key, std::string kid, bool hasPrivate)
        : key_(std::move(key)), kid_(std::move(kid)), hasPrivate_(hasPrivate) {}
    std::shared_ptr<EVP_PKEY> key_;
    std::string kid_;
    bool hasPrivate_ = false;
};

}  // namespace jose
