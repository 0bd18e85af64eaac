/*
 * Flattens the context's current algorithm registries and preferences into one byte message.
 * Fields are only appended, so the order of the writes is the wire format and none may be moved.
 * The context is read at call time; a later change in it does not reach a payload already
 * returned.
 */
#include "brenlow/ssh/TransportProtocolHelper.h"

#include <array>
#include <string>

#include "brenlow/ssh/SshContext.h"
#include "common/util/ByteArrayWriter.h"

namespace brenlow::ssh {
namespace {

void appendName(std::string& list, std::string_view name) {
    // No leading comma on an empty list: the peer would reject the whole message as malformed.
    if (!list.empty()) list.push_back(',');
    list.append(name);
}

}  // namespace

std::vector<std::uint8_t> TransportProtocolHelper::generateKexInit(SshContext& context,
                                                                   bool extensionNegotiationSupported,
                                                                   std::string_view extensionNegotiationString,
                                                                   std::string_view strictKexMarker) {
    common::util::ByteArrayWriter writer(32);
    writer.write(static_cast<std::uint8_t>(20));

    // The cookie goes into the exchange hash with the rest of the payload, so fresh random bytes
    // keep either side from fixing the resulting keys alone.
    std::array<std::uint8_t, 16> cookie{};
    context.getComponentManager().getRND()->nextBytes(cookie);
    writer.write(cookie);

    std::string keyExchanges = context.supportedKeyExchanges().createDelimitedList(context.getPreferredKeyExchange());
    // The markers are not real methods, so they go behind the real names: a peer takes the first
    // name of this list as our guess.
    if (extensionNegotiationSupported) appendName(keyExchanges, extensionNegotiationString);
    appendName(keyExchanges, strictKexMarker);

    writer.writeString(keyExchanges);
    writer.writeString(context.getSupportedPublicKeys());
    writer.writeString(context.supportedCiphersCS().createDelimitedList(context.getPreferredCipherCS()));
    writer.writeString(context.supportedCiphersSC().createDelimitedList(context.getPreferredCipherSC()));
    writer.writeString(context.supportedMacsCS().createDelimitedList(context.getPreferredMacCS()));
    writer.writeString(context.supportedMacsSC().createDelimitedList(context.getPreferredMacSC()));
    writer.writeString(context.supportedCompressionsCS().createDelimitedList(context.getPreferredCompressionCS()));
    writer.writeString(context.supportedCompressionsSC().createDelimitedList(context.getPreferredCompressionSC()));
    // An empty name list is only its zero length, so four zero bytes are the whole field.
    writer.writeInt(0);                          // languages client to server
    writer.writeInt(0);                          // languages server to client
    writer.write(static_cast<std::uint8_t>(0));  // we never send a guessed packet
    writer.writeInt(0);
    return writer.toByteArray();
}

}  // namespace brenlow::ssh
