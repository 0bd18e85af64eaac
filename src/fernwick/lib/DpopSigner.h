#pragma once
// DPoP proofs (RFC 9449) signed with the device's own EC P-256 key: compact JWS, ES256, with the
// public JWK in the header and the claims jti, htm, htu, iat and, with an access token, ath.
// Immutable: createProof may run on several threads at once.
#include <optional>
#include <string>
#include <string_view>

#include "jose/EcJwk.h"

namespace fernwick::lib {

class DpopSigner {
public:
    // A new P-256 key whose kid is a random UUID. Throws IllegalStateException "Failed to
    // generate DPoP key pair" (with the cause).
    static DpopSigner generate();
    // The signer of a stored private JWK. Throws IllegalArgumentException "JWK does not contain a
    // private key", else IllegalStateException "Failed to parse DPoP key JWK" (with the cause).
    static DpopSigner fromPrivateKeyJwk(std::string_view jwkJson);

    const std::string& getKeyId() const;
    // The private JWK as JSON text ("kty", "crv", "kid", "x", "y", "d"). A secret: never log it.
    std::string toPrivateKeyJwkJson() const;
    // A new proof. Throws IllegalStateException "Failed to create DPoP proof" (with the cause).
    std::string createProof(std::string_view method, std::string_view url,
                            const std::optional<std::string>& accessToken) const;

    // The URL cut before its first "?" or "#".
    static std::string normalizeHtu(std::string_view url);
    // base64url (no padding) of SHA-256 over the token's US-ASCII bytes ("?" for any other character).
    static std::string computeAth(std::string_view accessToken);

private:
    explicit DpopSigner(jose::EcJwk key) : key_(std::move(key)) {}
    jose::EcJwk key_;
};

}  // namespace fernwick::lib
