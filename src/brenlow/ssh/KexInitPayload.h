#pragma once
// The fields of an SSH_MSG_KEXINIT payload (RFC 4253 section 7.1), read strictly: the transport
// parses the peer's KEXINIT and its own sent one with it, so both sides of the negotiation come
// from the two messages as they went over the wire.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brenlow::ssh {

class KexInitPayload {
public:
    static constexpr std::uint8_t SSH_MSG_KEXINIT = 20;
    static constexpr std::size_t COOKIE_LENGTH = 16;

    std::array<std::uint8_t, COOKIE_LENGTH> cookie{};
    // The ten name-lists as received: comma-separated, untrimmed, unchecked.
    std::string keyExchanges;
    std::string hostKeys;
    std::string ciphersCS;
    std::string ciphersSC;
    std::string macsCS;
    std::string macsSC;
    std::string compressionsCS;
    std::string compressionsSC;
    std::string languagesCS;
    std::string languagesSC;
    bool firstKexPacketFollows = false;
    std::uint32_t reserved = 0;

    // `payload` starts with the message number. Throws platform::IOException for another
    // message number, and for a payload that ends inside the cookie, inside one of the strings,
    // or before first_kex_packet_follows or the reserved word. Bytes after the reserved word are
    // ignored.
    static KexInitPayload parse(std::span<const std::uint8_t> payload);

    // The key-exchange list without the entries that only signal extensions ("ext-info-c",
    // "ext-info-s" and the two strict key exchange markers), which are never negotiated.
    static std::string stripMarkers(std::string_view kexList);
};

}  // namespace brenlow::ssh
