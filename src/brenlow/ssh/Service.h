#pragma once
// The service running on a transport: user authentication, then the connection protocol.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brenlow::ssh {

class Service {
public:
    virtual ~Service() = default;

    // A short state text for the keep-alive log line.
    virtual std::string getIdleLog() = 0;
    // Seconds between idle calls; below 1 means the service has no idle hook.
    virtual std::int32_t getIdleTimeoutSeconds() = 0;
    // On the selector thread; true stops the transport's idle tracking.
    virtual bool idle() = 0;
    // One message (number first), on the transport's ordered service queue; true when it was the
    // service's. An SshException disconnects with reason 2 and its message.
    virtual bool processMessage(std::span<const std::uint8_t> payload) = 0;
    // The same for a payload the service may keep past the call (the queued path hands over the
    // copy it made), so work the service queues on can share it instead of copying it again.
    virtual bool processMessage(const std::shared_ptr<const std::vector<std::uint8_t>>& payload) {
        return processMessage(std::span<const std::uint8_t>(*payload));
    }
    // True for message numbers whose processing never waits: the transport may then process them
    // on the thread that decoded them, when the service queue has nothing pending, saving a hand
    // over per packet. The order of the service's messages stays that of their arrival.
    virtual bool processesInPlace(std::uint8_t number) const {
        (void)number;
        return false;
    }
    virtual void start() = 0;
    // Once, from the transport's close processing.
    virtual void stop() = 0;
};

}  // namespace brenlow::ssh
