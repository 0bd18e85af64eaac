#pragma once
// An outgoing message made from one prepared payload, message number first. Writing copies it
// unchanged; what happens once it was sent is the subclass's.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brenlow/ssh/SshMessage.h"

namespace brenlow::ssh {

class ByteArrayMessage : public SshMessage {
public:
    explicit ByteArrayMessage(std::vector<std::uint8_t> payload) : payload_(std::move(payload)) {}

    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(payload_); }
    std::string getMessageName() const override { return "SSH_MSG_" + std::to_string(messageNumber()); }

    const std::vector<std::uint8_t>& getPayload() const noexcept { return payload_; }
    int messageNumber() const noexcept { return payload_.empty() ? -1 : payload_.front(); }

private:
    const std::vector<std::uint8_t> payload_;
};

}  // namespace brenlow::ssh
