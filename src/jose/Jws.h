#pragma once
// ES256 JSON Web Signatures (RFC 7515, RFC 7518 section 3.4) in compact serialization: the
// signature is the 64-byte r || s, each left-padded to 32 bytes, not OpenSSL's DER.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jose/EcJwk.h"

namespace jose {

// The three parts of a compact JWS, decoded. `signingInput` is the received text of the first two
// parts, which is what the signature covers (a re-serialised header might differ from it).
struct JwsParts {
    Json header;
    Json payload;
    std::vector<std::uint8_t> signature;
    std::string signingInput;
};

class Jws {
public:
    Jws() = delete;

    // Signs the compact serialization of header and payload (both JSON objects, written compactly
    // in their member order). The header's "alg" must be "ES256". Throws IllegalArgumentException
    // for a wrong header or a key without its private part, IllegalStateException when OpenSSL fails.
    static std::string signEs256(const Json& header, const Json& payload, const EcJwk& key);
    // True only for a well-formed compact JWS whose header says "alg" "ES256" and whose signature
    // the key verifies; any malformed input is false. Throws IllegalStateException when OpenSSL fails.
    static bool verifyEs256(std::string_view compact, const EcJwk& publicKey);
    // Splits and decodes without checking the signature. Throws IllegalArgumentException unless
    // there are exactly three strict base64url parts whose first two are JSON objects.
    static JwsParts decode(std::string_view compact);
};

}  // namespace jose
