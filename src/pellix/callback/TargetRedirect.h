#pragma once
// Where the node really connects when the proxy names one trusted target: an embedder may serve
// the link's channels on a listener of their own, so that it can tell them from local clients.
// Immutable; shared freely between threads.
#include "pellix/callback/TrustedMcpTarget.h"
#include "platform/Resolver.h"

namespace pellix::callback {

struct TargetRedirect {
    TrustedMcpTarget target;
    platform::InetSocketAddress connectTo;
};

}  // namespace pellix::callback
