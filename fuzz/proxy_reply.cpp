// Proxy replies as a proxy sends them to the outbound handshakes: an HTTP CONNECT reply header,
// a SOCKS4 reply and the SOCKS5 method choice, authentication and connect replies. The reply is
// written to one end of a loopback pair and that end half-closed, so the handshake meets the
// bytes and then the end of the stream. The input is a selector byte (proxy type, credentials),
// then the reply.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
#include "common/net/ProxyHandshake.h"
#include "common/ssh/ProtocolContext.h"
#include "common/ssh/ProxyType.h"
#include "platform/Errors.h"
#include "platform/Socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using common::ssh::ProxyType;
    fuzz::DiscardingLog log;
    fuzz::Pieces in(data, size);
    const std::uint8_t selector = in.byte();
    // Beyond what a socket buffer surely holds the write would block; replies are short anyway.
    const auto rest = in.rest();
    const auto reply = rest.first(std::min<std::size_t>(rest.size(), 16384));

    common::ssh::ProtocolContext context;
    const ProxyType types[] = {ProxyType::HTTP, ProxyType::SOCKS4, ProxyType::SOCKS5};
    context.setProxyType(types[selector % 3]);
    context.setProxyHost("proxy");
    context.setProxyPort(1080);
    if ((selector & 0x04) != 0) {
        context.setProxyUsername("user");
        context.setProxyPassword("password");
    }
    auto [client, proxy] = platform::SocketChannel::openLoopbackPair();
    proxy->writeFully(reply);
    proxy->shutdownOutput();
    try {
        common::net::ProxyHandshake::processOpenSocket(*client, context, "127.0.0.1", 22, 2000);
    } catch (const platform::IOException&) {
        // A refusal, a malformed reply or the end of the stream; a refused reply is expected.
    }
    return 0;
}
