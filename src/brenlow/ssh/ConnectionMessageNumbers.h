#pragma once
// The message numbers of the connection protocol (RFC 4254), written once for the connection
// service and the channels, which both name them as their own members.
#include <cstdint>

namespace brenlow::ssh {

struct ConnectionMessageNumbers {
    static constexpr std::uint8_t SSH_MSG_GLOBAL_REQUEST = 80;
    static constexpr std::uint8_t SSH_MSG_REQUEST_SUCCESS = 81;
    static constexpr std::uint8_t SSH_MSG_REQUEST_FAILURE = 82;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_OPEN = 90;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_OPEN_FAILURE = 92;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_WINDOW_ADJUST = 93;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_DATA = 94;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_EXTENDED_DATA = 95;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_EOF = 96;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_CLOSE = 97;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_REQUEST = 98;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_SUCCESS = 99;
    static constexpr std::uint8_t SSH_MSG_CHANNEL_FAILURE = 100;
};

}  // namespace brenlow::ssh
