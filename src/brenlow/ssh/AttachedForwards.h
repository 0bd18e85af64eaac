#pragma once
// The forwards of one type attached to a connection, kept in the connection's property map
// under the type's key (common::forwarding::key). Remote forwarding channels look up the forward
// a peer's open belongs to here; the forwarding manager attaches and detaches its handles here.
//
// Threads: any. Each connection's list has its own lock; attached answers a copy, so a forward
// attached or closed after the snapshot does not change it.
#include <memory>
#include <vector>

#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingType.h"

namespace common::ssh {
class Connection;
}

namespace brenlow::ssh {

class AttachedForwards {
public:
    using Handles = std::vector<std::shared_ptr<common::forwarding::ForwardingHandle>>;

    // The handles of that type attached to the connection, in attach order; empty when none.
    static Handles attached(common::forwarding::ForwardingType type, const common::ssh::Connection& connection);
    // Appends the handle to the connection's list of its type, creating the list on first use.
    static void attach(common::ssh::Connection& connection,
                       const std::shared_ptr<common::forwarding::ForwardingHandle>& handle);
    // Removes the handle; the list goes when its last handle does. False when it was not attached.
    static bool detach(common::ssh::Connection& connection,
                       const std::shared_ptr<common::forwarding::ForwardingHandle>& handle);
};

}  // namespace brenlow::ssh
