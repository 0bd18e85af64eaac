#pragma once
// The trusted local MCP endpoints as one immutable set, and the rule that says whether a
// destination the proxy names is one of them. The rule compares addresses, not texts: a target
// and a destination are the same when their hosts resolve to the same address and their ports
// are equal, so "127.0.0.1", "localhost" and "127.1" reach one target while "127.0.0.2" does
// not. Resolution goes through platform::Resolver::current(); literals and "localhost" never
// cause a lookup.
//
// Threads: immutable after construction; read from any connection's tasks without a lock.
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "pellix/callback/TrustedMcpTarget.h"
#include "platform/Resolver.h"

namespace pellix::callback {

class TrustedTargetSet {
public:
    TrustedTargetSet() = default;
    explicit TrustedTargetSet(std::unordered_set<TrustedMcpTarget> targets) : targets_(std::move(targets)) {}

    bool empty() const noexcept { return targets_.empty(); }
    const std::unordered_set<TrustedMcpTarget>& targets() const noexcept { return targets_; }

    // Whether the host (resolved to its first address, the one a forwarding channel connects to)
    // and port name a trusted target. A host that does not resolve is not trusted.
    bool isTrusted(std::string_view host, std::int64_t port) const;
    // Whether the address and port are those of a trusted target; a target whose host does not
    // resolve matches nothing.
    bool isTrusted(const platform::InetAddress& address, std::int64_t port) const;

private:
    std::unordered_set<TrustedMcpTarget> targets_;
};

}  // namespace pellix::callback
