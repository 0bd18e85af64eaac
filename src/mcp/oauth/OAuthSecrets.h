#pragma once
// The random identifiers, digests and comparisons of the authorisation server.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mcp::oauth {

// `byteCount` bytes of the system's secure random generator in unpadded base64url (RFC 4648
// section 5): 24 bytes give 32 characters, 32 bytes give 43. Throws IllegalStateException when
// the generator fails.
std::string randomToken(std::size_t byteCount);
std::string base64Url(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view text);
// Same length and bytes, in time that depends only on the length.
bool constantTimeEquals(std::string_view a, std::string_view b) noexcept;

}  // namespace mcp::oauth
