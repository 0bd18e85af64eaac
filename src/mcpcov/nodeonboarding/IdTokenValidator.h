#pragma once
// Checks an OpenID Connect ID token the Pellix issuer sent at the code exchange: RS256 only,
// signed by the key of the issuer's key set that the token's header names, and the claims that
// bind it to this sign-in (issuer, audience, authorised party, subject, nonce, expiry).
//
// Stateless; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace mcpcov::nodeonboarding {

class IdTokenValidator {
public:
    IdTokenValidator() = delete;

    // Returns when the token is valid at `nowMillis` (epoch milliseconds, no allowance for clock
    // skew). Throws IllegalArgumentException when the token is no compact JWS (the JOSE layer's
    // text) and IllegalStateException otherwise: "OIDC key set is not a JSON Web Key set",
    // "OIDC ID token algorithm is not RS256", "OIDC ID token signature is invalid" (no key with
    // the header's key id, a key that is not a usable RSA key, or a signature it does not verify)
    // and "OIDC ID token claims are invalid". The issuer is compared in canonical form (see
    // IssuerOrigin); the nonce exactly.
    static void validate(std::string_view idToken, const nlohmann::ordered_json& keySet, std::string_view clientId,
                         std::string_view nonce, std::string_view issuer, std::int64_t nowMillis);
};

}  // namespace mcpcov::nodeonboarding
