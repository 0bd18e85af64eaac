#pragma once
// A refusal of a channel open; the connection service sends the RFC 4254 reason code and the
// message in SSH_MSG_CHANNEL_OPEN_FAILURE.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Errors.h"

namespace brenlow::ssh {

class ChannelOpenException : public platform::Exception {
public:
    static constexpr std::int32_t ADMINISTRATIVELY_PROHIBITED = 1;
    static constexpr std::int32_t CONNECT_FAILED = 2;
    static constexpr std::int32_t UNKNOWN_CHANNEL_TYPE = 3;
    static constexpr std::int32_t RESOURCE_SHORTAGE = 4;

    // A missing message is sent as "<null>".
    ChannelOpenException(std::optional<std::string> message, std::int32_t reason)
        : platform::Exception(message.value_or("")), hasMessage_(message.has_value()), reason_(reason) {}

    std::int32_t getReason() const noexcept { return reason_; }
    bool hasMessage() const noexcept { return hasMessage_; }

private:
    bool hasMessage_;
    std::int32_t reason_;
};

}  // namespace brenlow::ssh
