#pragma once
// Builds this side's SSH_MSG_KEXINIT payload from a context.
#include <cstdint>
#include <string_view>
#include <vector>

namespace brenlow::ssh {

class SshContext;

class TransportProtocolHelper {
public:
    TransportProtocolHelper() = delete;

    // The KEXINIT payload, message number first: a fresh 16-byte cookie from the context's
    // component manager, the context's key-exchange list followed by the extension-negotiation
    // name (when supported) and the strict key exchange marker, the host-key list
    // (getSupportedPublicKeys), the cipher, MAC and compression lists of both directions with
    // each preferred name first, two empty language lists, first_kex_packet_follows 0 and a zero
    // reserved word. Each registry locks itself while its list is written. Throws SshException
    // for a failing registry and platform::IOException for a failing writer.
    static std::vector<std::uint8_t> generateKexInit(SshContext& context, bool extensionNegotiationSupported,
                                                     std::string_view extensionNegotiationString,
                                                     std::string_view strictKexMarker);
};

}  // namespace brenlow::ssh
