/*
 * Decides whether an ID token proves this sign-in, and reports a refusal as an exception. The
 * checks go from the key set's shape through the token's form, algorithm, key and signature to the
 * claims, so no claim is judged before the signature over it has been verified. The helpers turn a
 * member of the wrong type into an absent one, which leaves validate a single test for both cases.
 */
#include "mcpcov/nodeonboarding/IdTokenValidator.h"

#include <optional>
#include <string>
#include <vector>

#include "common/util/Arrays.h"
#include "jose/Jws.h"
#include "jose/RsaJwk.h"
#include "mcpcov/nodeonboarding/IssuerOrigin.h"
#include "platform/Errors.h"

namespace mcpcov::nodeonboarding {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void signatureInvalid() {
    throw platform::IllegalStateException("OIDC ID token signature is invalid");
}
[[noreturn]] void claimsInvalid() {
    throw platform::IllegalStateException("OIDC ID token claims are invalid");
}

// A member that is a JSON text; one of another type counts as absent.
std::optional<std::string> textClaim(const Json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// True for empty text as well: nothing is found, so npos comes back.
bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// "aud" as a single text or an array of texts; anything else counts as absent.
std::optional<std::vector<std::string>> audiences(const Json& claims) {
    auto it = claims.find("aud");
    if (it == claims.end()) return std::nullopt;
    if (it->is_string()) return std::vector<std::string>{it->get<std::string>()};
    if (!it->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& element : *it) {
        // One element of another type voids the whole list: ["a", 7] counts as absent, not as
        // ["a"]. An empty array does come back as an empty list, which validate refuses itself.
        if (!element.is_string()) return std::nullopt;
        result.push_back(element.get<std::string>());
    }
    return result;
}

bool equalBytes(std::string_view a, std::string_view b) {
    return common::util::Arrays::constantTimeEquals({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                                                    {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

const Json& keysOf(const Json& keySet) {
    if (!keySet.is_object()) throw platform::IllegalStateException("OIDC key set is not a JSON Web Key set");
    auto keys = keySet.find("keys");
    if (keys == keySet.end() || !keys->is_array())
        throw platform::IllegalStateException("OIDC key set is not a JSON Web Key set");
    // A reference into the caller's key set, so that must outlive the use of the result.
    return *keys;
}

}  // namespace

void IdTokenValidator::validate(std::string_view idToken, const Json& keySet, std::string_view clientId,
                                std::string_view nonce, std::string_view issuer, std::int64_t nowMillis) {
    const Json& keys = keysOf(keySet);
    const jose::JwsParts parts = jose::Jws::decode(idToken);

    auto alg = parts.header.find("alg");
    // Compared with case, and before a key is looked up: "rs256", "HS256" and "none" all end here.
    if (alg == parts.header.end() || !alg->is_string() || alg->get_ref<const std::string&>() != "RS256")
        throw platform::IllegalStateException("OIDC ID token algorithm is not RS256");

    const std::optional<std::string> kid = textClaim(parts.header, "kid");
    if (!kid) signatureInvalid();
    const Json* selected = nullptr;
    for (const auto& key : keys) {
        // kid is known to be present, so a key without a textual "kid" cannot match. The first
        // match wins; a later key with the same id is not tried.
        if (key.is_object() && textClaim(key, "kid") == kid) {
            selected = &key;
            break;
        }
    }
    if (selected == nullptr) signatureInvalid();
    std::optional<jose::RsaJwk> key;
    try {
        key = jose::RsaJwk::fromJson(*selected);
    } catch (const platform::IllegalArgumentException&) {
        signatureInvalid();
    }
    if (!jose::Rs256::verify(parts.signingInput, parts.signature, *key)) signatureInvalid();

    const Json& claims = parts.payload;
    const auto iss = textClaim(claims, "iss");
    if (!iss || !IssuerOrigin::sameIssuer(*iss, issuer)) claimsInvalid();
    const auto aud = audiences(claims);
    if (!aud || aud->empty()) claimsInvalid();
    bool audienceHolds = false;
    for (const auto& audience : *aud)
        audienceHolds = audienceHolds || audience == clientId;
    if (!audienceHolds) claimsInvalid();
    const auto sub = textClaim(claims, "sub");
    if (!sub || isBlank(*sub)) claimsInvalid();
    const auto azp = textClaim(claims, "azp");
    // With several audiences "azp" must be there and name this client; with one it may be missing,
    // but must not name another client. Repeated entries count, so ["a", "a"] needs "azp" too.
    if (aud->size() >= 2 && (!azp || *azp != clientId)) claimsInvalid();
    if (aud->size() == 1 && azp && *azp != clientId) claimsInvalid();
    const auto tokenNonce = textClaim(claims, "nonce");
    if (!tokenNonce || !equalBytes(*tokenNonce, nonce)) claimsInvalid();
    auto exp = claims.find("exp");
    if (exp == claims.end() || !exp->is_number()) claimsInvalid();
    // Seconds, possibly with a fraction (RFC 7519 NumericDate); strictly after now.
    const double expMillis = exp->get<double>() * 1000.0;
    // An "exp" of 1000.5 becomes 1000500 ms: it passes at 1000499 and fails at 1000500.
    if (!(expMillis > static_cast<double>(nowMillis))) claimsInvalid();
}

}  // namespace mcpcov::nodeonboarding
