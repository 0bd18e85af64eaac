#pragma once
// The service running on a transport: user authentication, then the connection protocol.
#include <cstdint>
#include <span>
#include <string>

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
    virtual void start() = 0;
    // Once, from the transport's close processing.
    virtual void stop() = 0;
};

}  // namespace brenlow::ssh
