#pragma once
// The trusted local MCP endpoints as one immutable set, and the rule that says whether a
// destination the proxy names is one of them. The rule compares texts, not addresses: a
// destination is trusted when its host equals a target's host character for character (case
// counts, nothing is trimmed) and its port equals the target's port, so "localhost" or "127.1"
// never stand in for "127.0.0.1". Nothing is resolved: a slow or hostile resolver can neither
// stall the link's protocol work nor widen what the proxy reaches.
//
// Threads: immutable after construction; read from any connection's tasks without a lock.
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "pellix/callback/TrustedMcpTarget.h"

namespace pellix::callback {

class TrustedTargetSet {
public:
    TrustedTargetSet() = default;
    explicit TrustedTargetSet(std::unordered_set<TrustedMcpTarget> targets) : targets_(std::move(targets)) {}

    bool empty() const noexcept { return targets_.empty(); }
    const std::unordered_set<TrustedMcpTarget>& targets() const noexcept { return targets_; }

    // Whether some target has exactly this host text and this port.
    bool isTrusted(std::string_view host, std::int64_t port) const;

private:
    std::unordered_set<TrustedMcpTarget> targets_;
};

}  // namespace pellix::callback
