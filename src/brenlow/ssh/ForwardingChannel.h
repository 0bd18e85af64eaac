#pragma once
// The base of every forwarding channel: what the forward is about. For TCP channels the target
// is the host and port to connect to (on the listening side of a remote forward, the bound
// address and port); unix-socket channels keep their socket path as the host. The originator is
// the address of the socket's far end as sent or received in the channel open.
//
// Threads: the fields are set while the channel is created or its open is answered, before any
// data flows, and only read afterwards.
#include <cstdint>
#include <string>
#include <utility>

#include "brenlow/ssh/ChannelNG.h"

namespace brenlow::ssh {

class ForwardingChannel : public ChannelNG {
public:
    using ChannelNG::ChannelNG;

    const std::string& getTargetHost() const noexcept { return targetHost_; }
    std::int32_t getTargetPort() const noexcept { return targetPort_; }
    const std::string& getOriginatorAddress() const noexcept { return originatorAddress_; }

protected:
    void setTarget(std::string host, std::int32_t port) {
        targetHost_ = std::move(host);
        targetPort_ = port;
    }
    void setOriginatorAddress(std::string address) { originatorAddress_ = std::move(address); }

    std::string targetHost_;
    std::int32_t targetPort_ = 0;
    std::string originatorAddress_;
};

}  // namespace brenlow::ssh
