#include "pellix/callback/TrustedTargetSet.h"

#include <string>

#include "platform/Errors.h"

namespace pellix::callback {

bool TrustedTargetSet::isTrusted(std::string_view host, std::int64_t port) const {
    if (targets_.empty() || host.empty()) return false;
    try {
        return isTrusted(platform::Resolver::current()->resolveFirst(host), port);
    } catch (const platform::IOException&) {
        // A name that resolves to nothing can reach no endpoint of ours.
        return false;
    }
}

bool TrustedTargetSet::isTrusted(const platform::InetAddress& address, std::int64_t port) const {
    const auto resolver = platform::Resolver::current();
    for (const TrustedMcpTarget& target : targets_) {
        if (target.port() != port) continue;
        try {
            for (const platform::InetAddress& candidate : resolver->resolve(target.host()))
                if (candidate == address) return true;
        } catch (const platform::IOException&) {
            // A target that no longer resolves matches nothing; the others may still match.
            continue;
        }
    }
    return false;
}

}  // namespace pellix::callback
