#include "pellix/callback/TrustedTargetSet.h"

namespace pellix::callback {

bool TrustedTargetSet::isTrusted(std::string_view host, std::int64_t port) const {
    for (const TrustedMcpTarget& target : targets_)
        if (target.port() == port && target.host() == host) return true;
    return false;
}

}  // namespace pellix::callback
