#pragma once
// Byte helpers for tests that drive platform sockets directly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Socket.h"

namespace test_support {

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads exactly n bytes from a blocking socket, or what came before its end.
inline std::string readExactly(platform::SocketChannel& socket, std::size_t n) {
    std::string out;
    std::vector<std::uint8_t> buffer(4096);
    while (out.size() < n) {
        const auto got = socket.read(std::span(buffer.data(), std::min(buffer.size(), n - out.size())));
        if (got == platform::SocketChannel::END_OF_STREAM) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace test_support
