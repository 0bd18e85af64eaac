#pragma once
// The mpint encoding of RFC 4251 section 5 for values the exchanges hold as raw magnitudes (an
// X25519 or ECDH shared secret, a random RSA secret). Stateless; any thread may call it.
#include <cstdint>
#include <span>
#include <vector>

namespace common::ssh::kex {

class Mpint {
public:
    Mpint() = delete;

    // The mpint body of a non-negative big-endian magnitude: leading zero bytes dropped, one zero
    // byte put back when the top bit is set, empty for zero.
    static std::vector<std::uint8_t> toMpintBody(std::span<const std::uint8_t> magnitude);
};

}  // namespace common::ssh::kex
