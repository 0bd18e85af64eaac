#pragma once
// Raised by the packet decoder when a packet announces more bytes than the connection accepts.
// The transport sends SSH_MSG_DISCONNECT with getDisconnectDescription() before it handles the
// failure like any other decoder failure; what() is the fixed "Disconnected".
#include <string>
#include <utility>

#include "platform/Errors.h"

namespace brenlow::ssh {

class PacketLengthExceededException : public platform::IOException {
public:
    explicit PacketLengthExceededException(std::string disconnectDescription)
        : platform::IOException("Disconnected"), disconnectDescription_(std::move(disconnectDescription)) {}

    const std::string& getDisconnectDescription() const noexcept { return disconnectDescription_; }

private:
    std::string disconnectDescription_;
};

}  // namespace brenlow::ssh
