#pragma once
// A reader over one received SFTP packet (without its length prefix) whose type byte and request
// id have already been read; it stands at the first byte of the body.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/ByteArrayReader.h"

namespace client::sftp {

class SftpMessage : public common::util::ByteArrayReader {
public:
    // Owns the bytes. Fewer than 5 bytes: the reader's platform::EOFException.
    explicit SftpMessage(std::vector<std::uint8_t> packet);

    // 0..255.
    std::int32_t getType() const noexcept { return type_; }
    // The uint32 request id in an int: ids above 2147483647 read as negative; take it as unsigned.
    std::int32_t getMessageId() const noexcept { return requestId_; }

    // The type of the request this reply answers, filed by the channel when it matched the reply
    // (0 when unknown); it names the request when the reply turns out to be malformed.
    std::uint8_t getRequestType() const noexcept { return requestType_; }
    void setRequestType(std::uint8_t type) noexcept { requestType_ = type; }

private:
    std::int32_t type_;
    std::int32_t requestId_;
    std::uint8_t requestType_ = 0;
};

// "SSH_FXP_READ" for the request and reply types of the protocol, else "message type N".
std::string sftpMessageName(std::int32_t type);

// "Malformed SSH_FXP_STATUS reply to SSH_FXP_REMOVE for /d/x: <what>", with `failure`'s message
// or, when it has none, "the reply ended early".
std::string malformedReplyText(const SftpMessage& reply, std::string_view path, const std::exception& failure);

}  // namespace client::sftp
