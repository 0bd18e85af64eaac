#pragma once
// For the forwarding tests: an echo server on a loopback TCP port, and a TCP or unix-domain
// round trip through whatever listens at an address.
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"
#include "support/SocketReads.h"

namespace server::test {

// Echoes every byte of each connection back until the peer's end, one connection at a time.
class EchoServer {
public:
    EchoServer()
        : listener_(platform::ServerSocketChannel::open(
              platform::InetSocketAddress{*platform::InetAddress::parseLiteral("127.0.0.1"), 0})) {
        thread_ = std::thread([this] { serve(); });
    }
    ~EchoServer() {
        listener_->close();
        thread_.join();
    }
    int port() const { return listener_->getLocalPort(); }

private:
    void serve() {
        std::vector<std::uint8_t> buffer(4096);
        try {
            while (true) {
                auto connection = listener_->accept();
                try {
                    for (auto n = connection->read(buffer); n > 0; n = connection->read(buffer))
                        connection->writeFully(std::span(buffer.data(), static_cast<std::size_t>(n)));
                } catch (const platform::IOException&) {
                    // The peer reset the connection: serve the next one.
                }
            }
        } catch (const platform::IOException&) {
            // The listener was closed: the server is done.
        }
    }

    std::shared_ptr<platform::ServerSocketChannel> listener_;
    std::thread thread_;
};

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
