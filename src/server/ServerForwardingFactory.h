#pragma once
// The server's kind of forwarding factory: the ones a server context registers with its
// forwarding manager for the listeners it opens on behalf of a client's remote forwards.
#include "brenlow/ssh/ForwardingFactory.h"

namespace server {

class ServerForwardingFactory : public brenlow::ssh::ForwardingFactory {};

}  // namespace server
