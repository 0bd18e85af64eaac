#pragma once
// The secrets of one authorisation-code request: the PKCE verifier (RFC 7636, 64 random bytes,
// 86 characters) and its S256 challenge, the OAuth state and the OpenID Connect nonce (32 random
// bytes each, 43 characters), all in the base64url alphabet without padding.
#include <string>
#include <string_view>

namespace mcpcov::nodeonboarding {

struct PkceMaterial {
    static constexpr std::size_t VERIFIER_BYTES = 64;
    static constexpr std::size_t STATE_BYTES = 32;
    static constexpr std::size_t NONCE_BYTES = 32;

    std::string verifier;
    std::string challenge;
    std::string state;
    std::string nonce;

    // Fresh values from the secure random source: the verifier, then the state, then the nonce.
    static PkceMaterial generate();
    // base64url(SHA-256(ASCII bytes of the verifier)), 43 characters.
    static std::string challengeOf(std::string_view verifier);
};

}  // namespace mcpcov::nodeonboarding
