#pragma once
// For the forwarding tests: an echo server on a loopback TCP port, and a TCP or unix-domain
// round trip through whatever listens at an address.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"
#include "support/EchoServer.h"
#include "support/SocketReads.h"

namespace server::test {

using test_support::EchoServer;

// What came back for `text` through a TCP connection to 127.0.0.1:port.
inline std::string roundTrip(int port, const std::string& text) {
    auto socket = platform::SocketChannel::open(
        platform::InetSocketAddress{*platform::InetAddress::parseLiteral("127.0.0.1"), port}, 5000);
    socket->setReadTimeout(10000);
    socket->writeFully(test_support::bytesOf(text));
    auto reply = test_support::readExactly(*socket, text.size());
    socket->close();
    return reply;
}

// The same through a unix-domain socket.
inline std::string roundTrip(const std::filesystem::path& path, const std::string& text) {
    auto socket = platform::SocketChannel::openUnix(path);
    socket->setReadTimeout(10000);
    socket->writeFully(test_support::bytesOf(text));
    auto reply = test_support::readExactly(*socket, text.size());
    socket->close();
    return reply;
}

// Whether anything accepts TCP connections on 127.0.0.1:port.
inline bool listening(int port) {
    try {
        platform::SocketChannel::open(
            platform::InetSocketAddress{*platform::InetAddress::parseLiteral("127.0.0.1"), port}, 5000)
            ->close();
        return true;
    } catch (const platform::IOException&) {
        return false;
    }
}

}  // namespace server::test
