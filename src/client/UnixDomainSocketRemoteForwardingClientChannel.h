#pragma once
// The "forwarded-streamlocal@openssh.com" channel the server opens for a connection that reached
// one of the client's remote unix-socket forwards; everything is the shared channel's.
#include "brenlow/ssh/UnixDomainSocketRemoteForwardingChannel.h"

namespace client {

class UnixDomainSocketRemoteForwardingClientChannel : public brenlow::ssh::UnixDomainSocketRemoteForwardingChannel {
public:
    using UnixDomainSocketRemoteForwardingChannel::UnixDomainSocketRemoteForwardingChannel;
};

}  // namespace client
