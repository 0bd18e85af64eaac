#include "mcpcov/node/McpNodeRuntime.h"
#include "platform/Errors.h"

namespace mcpcov::node {

// TODO: the embeddable callback client is not in this tree yet; the link waits for it.
std::shared_ptr<CallbackLink> embeddableCallbackLink(std::shared_ptr<pellix::callback::PersistentHostIdentity>,
                                                     const std::vector<pellix::callback::TrustedMcpTarget>&) {
    throw platform::UnsupportedOperationException("The PELLIX callback client is not available in this build");
}

}  // namespace mcpcov::node
