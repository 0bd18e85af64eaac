#pragma once
// The client's kind of forwarding factory: the ones a client context registers with its
// forwarding manager for the local forwards it listens for.
#include "brenlow/ssh/ForwardingFactory.h"

namespace client {

class ClientForwardingFactory : public brenlow::ssh::ForwardingFactory {};

}  // namespace client
