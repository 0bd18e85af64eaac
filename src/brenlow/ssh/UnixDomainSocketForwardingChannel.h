#pragma once
// Marks the unix-socket forwarding channels ("direct-streamlocal@openssh.com" and
// "forwarded-streamlocal@openssh.com"), whose target is a socket path.
namespace brenlow::ssh {

class UnixDomainSocketForwardingChannel {
public:
    virtual ~UnixDomainSocketForwardingChannel() = default;
};

}  // namespace brenlow::ssh
