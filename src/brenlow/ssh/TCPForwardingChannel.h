#pragma once
// Marks the forwarding channels that carry TCP connections, as opposed to unix-domain sockets.

namespace brenlow::ssh {

class TCPForwardingChannel {
public:
    virtual ~TCPForwardingChannel() = default;
};

}  // namespace brenlow::ssh
