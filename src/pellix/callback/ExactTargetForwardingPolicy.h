#pragma once
// The forwarding policy of the callback link when there are trusted targets: TCP forwarding is
// granted, gateway and unix-domain-socket forwarding withdrawn, and validate admits only a local
// forward's TCP connect to a trusted target. Every bind (the server's check of "tcpip-forward"
// and its unix-socket form) and every other connect is refused.
//
// Threads: one policy serves every connection of the link's contexts; it only reads its own
// immutable copy of the targets.
#include <typeindex>
#include <typeinfo>

#include "common/forwarding/ForwardingPolicy.h"
#include "pellix/callback/TrustedTargetSet.h"

namespace pellix::callback {

class ExactTargetForwardingPolicy : public common::forwarding::ForwardingPolicy {
public:
    explicit ExactTargetForwardingPolicy(TrustedTargetSet targets);

    // Filed as the context's forwarding policy, in place of the base.
    std::type_index type() const override { return typeid(common::forwarding::ForwardingPolicy); }

    bool validate(common::ssh::Connection* connection, common::forwarding::ForwardingRole role,
                  common::forwarding::ForwardingType type,
                  const common::forwarding::ForwardingRequest& request) const override;

    const TrustedTargetSet& targets() const noexcept { return targets_; }

private:
    const TrustedTargetSet targets_;
};

}  // namespace pellix::callback
