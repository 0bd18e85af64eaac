#pragma once
// A listening acceptor as the forwarding manager sees it: which channel it opens for each
// accepted connection and which events announce its start and stop.
#include <cstdint>
#include <string>

namespace brenlow::ssh {

class ForwardingChannelFactory {
public:
    virtual ~ForwardingChannelFactory() = default;

    virtual std::string getChannelType() = 0;
    virtual std::int32_t getStartedEventCode() = 0;
    virtual std::int32_t getStoppedEventCode() = 0;
};

}  // namespace brenlow::ssh
