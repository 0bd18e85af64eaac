#pragma once
// What the forwarding-channel tests share: reading an open failure the service sent, reading a
// socket to a length, and a loopback port nothing listens on.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/util/ByteArrayReader.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace brenlow::ssh::test::forwarding {

struct OpenFailure {
    std::uint32_t reason;
    std::string description;
};

// The reason and description of an SSH_MSG_CHANNEL_OPEN_FAILURE (number first).
inline OpenFailure parseOpenFailure(const std::vector<std::uint8_t>& message) {
    common::util::ByteArrayReader r(message);
    r.read();
    r.readInt();
    OpenFailure f;
    f.reason = r.readInt();
    f.description = r.readString();
    return f;
}

// Exactly n bytes from a blocking socket, or fewer when it ends first.
inline std::vector<std::uint8_t> readSocket(platform::SocketChannel& socket, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    std::size_t have = 0;
    while (have < n) {
        const auto got = socket.read(std::span(out).subspan(have));
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
}

// A loopback port that was free a moment ago and has nothing listening on it.
inline int closedPort() {
    auto probe = platform::ServerSocketChannel::open(
        platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    const int port = probe->getLocalPort();
    probe->close();
    return port;
}

}  // namespace brenlow::ssh::test::forwarding
