#include "pellix/callback/TrustedMcpTarget.h"

#include "platform/Errors.h"

namespace pellix::callback {

TrustedMcpTarget::TrustedMcpTarget(std::string_view host, std::int32_t port) {
    while (!host.empty() && static_cast<unsigned char>(host.front()) <= 0x20)
        host.remove_prefix(1);
    while (!host.empty() && static_cast<unsigned char>(host.back()) <= 0x20)
        host.remove_suffix(1);
    if (host.empty()) throw platform::IllegalArgumentException("host must not be blank");
    if (port < 1 || port > 65535) throw platform::IllegalArgumentException("port must be between 1 and 65535");
    host_ = std::string(host);
    port_ = port;
}

std::int32_t TrustedMcpTarget::hashCode() const noexcept {
    std::uint32_t h = 0;
    for (char c : host_)
        h = 31 * h + static_cast<unsigned char>(c);
    return static_cast<std::int32_t>(31 * h + static_cast<std::uint32_t>(port_));
}

std::string TrustedMcpTarget::toString() const {
    return "TrustedMcpTarget[host=" + host_ + ", port=" + std::to_string(port_) + "]";
}

}  // namespace pellix::callback
