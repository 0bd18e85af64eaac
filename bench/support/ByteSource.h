#pragma once
// A local TCP server for transfer benchmarks: writes a fixed number of zero bytes to every
// connection it accepts, then closes it; one connection at a time, on a thread of its own.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/Socket.h"

namespace bench_support {

class Source {
public:
    explicit Source(std::int64_t bytes)
        : listener_(
              platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0})),
          bytes_(bytes),
          thread_([this] { serve(); }) {}
    ~Source() {
        listener_->close();
        thread_.join();
    }
    int port() const { return listener_->getLocalPort(); }

private:
    void serve() {
        std::vector<std::uint8_t> block(256 * 1024, 0);
        while (true) {
            std::shared_ptr<platform::SocketChannel> peer;
            try {
                peer = listener_->accept();
            } catch (const platform::IOException&) {
                return;
            }
            try {
                for (std::int64_t left = bytes_; left > 0;) {
                    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, block.size()));
                    peer->writeFully(std::span<const std::uint8_t>(block.data(), n));
                    left -= static_cast<std::int64_t>(n);
                }
            } catch (const platform::IOException&) {
            }
            peer->close();
        }
    }

    std::shared_ptr<platform::ServerSocketChannel> listener_;
    const std::int64_t bytes_;
    std::thread thread_;
};

// Reads 127.0.0.1:port to the end; the byte count.
inline std::int64_t drain(int port) {
    auto socket =
        platform::SocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), port}, 10000);
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::int64_t total = 0;
    while (true) {
        const auto n = socket->read(buffer);
        if (n == platform::SocketChannel::END_OF_STREAM) break;
        total += n;
    }
    socket->close();
    return total;
}

}  // namespace bench_support
