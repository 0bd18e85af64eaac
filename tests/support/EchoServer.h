#pragma once
// An echo server on a free loopback TCP port: every byte of each connection goes back until the
// peer's end, one connection after another on one thread.
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"

namespace test_support {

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
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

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

}  // namespace test_support
