#include "pellix/callback/ExactTargetForwardingPolicy.h"

namespace pellix::callback {

using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRole;
using common::forwarding::ForwardingType;

ExactTargetForwardingPolicy::ExactTargetForwardingPolicy(TrustedTargetSet targets) : targets_(std::move(targets)) {
    allowForwarding();
    denyGatewayForwarding();
    denyUnixDomainSocketForwarding();
}

bool ExactTargetForwardingPolicy::validate(common::ssh::Connection*, ForwardingRole role, ForwardingType type,
                                           const ForwardingRequest& request) const {
    if (type != ForwardingType::LOCAL || role != ForwardingRole::CONNECT) return false;
    if (request.protocol() != ForwardingRequest::Protocol::TCP) return false;
    return targets_.isTrusted(request.destinationAddress(), request.destinationPort());
}

}  // namespace pellix::callback
