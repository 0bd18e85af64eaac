#pragma once
// One local endpoint (host and port, no path) that the proxy may open a "direct-tcpip" channel to.
// Immutable; shared freely between threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pellix::callback {

class TrustedMcpTarget {
public:
    // The host is kept without leading and trailing characters at or below U+0020.
    // platform::IllegalArgumentException "host must not be blank" or
    // "port must be between 1 and 65535".
    TrustedMcpTarget(std::string_view host, std::int32_t port);

    const std::string& host() const noexcept { return host_; }
    std::int32_t port() const noexcept { return port_; }
    // 31 times the host's hash plus the port, the host hashed over its characters.
    std::int32_t hashCode() const noexcept;
    std::string toString() const;

    bool operator==(const TrustedMcpTarget& other) const = default;

private:
    std::string host_;
    std::int32_t port_;
};

}  // namespace pellix::callback

template <>
struct std::hash<pellix::callback::TrustedMcpTarget> {
    std::size_t operator()(const pellix::callback::TrustedMcpTarget& t) const noexcept {
        return static_cast<std::size_t>(static_cast<std::uint32_t>(t.hashCode()));
    }
};
