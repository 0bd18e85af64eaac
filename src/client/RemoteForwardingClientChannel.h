#pragma once
// The "forwarded-tcpip" channel the server opens for a connection that reached one of the
// client's remote TCP forwards; everything is the shared remote-forward channel's.
#include "brenlow/ssh/RemoteForwardingChannel.h"

namespace client {

class RemoteForwardingClientChannel : public brenlow::ssh::RemoteForwardingChannel {
public:
    using RemoteForwardingChannel::RemoteForwardingChannel;
};

}  // namespace client
