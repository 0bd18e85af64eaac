#pragma once
// The transport's own outgoing messages. Each holds its transport by reference: the transport
// keeps its queues, so it outlives every message in them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/SshMessage.h"

namespace common::ssh::components {
class SecureRandom;
}

namespace brenlow::ssh {

class TransportProtocol;

// Our identification line, written raw (no packet) while the identification lines are exchanged.
class LocalIdentificationMessage : public SshMessage {
public:
    explicit LocalIdentificationMessage(TransportProtocol& transport) : transport_(transport) {}
    void messageSent(std::uint64_t sequenceNo) override;
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override;
    std::string getMessageName() const override { return "LocalIdentificationMessage"; }

private:
    TransportProtocol& transport_;
};

class KexInitMessage : public SshMessage {
public:
    explicit KexInitMessage(std::vector<std::uint8_t> payload) : payload_(std::move(payload)) {}
    void messageSent(std::uint64_t sequenceNo) override;
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(payload_); }
    std::string getMessageName() const override { return "KexInitMessage"; }

private:
    const std::vector<std::uint8_t> payload_;
};

class NewKeysMessage : public SshMessage {
public:
    static constexpr std::uint8_t SSH_MSG_NEWKEYS = 21;
    explicit NewKeysMessage(TransportProtocol& transport) : transport_(transport) {}
    // Switches the outgoing keys: the next packet written uses them.
    void messageSent(std::uint64_t sequenceNo) override;
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(SSH_MSG_NEWKEYS); }
    std::string getMessageName() const override { return "NewKeysMessage"; }

private:
    TransportProtocol& transport_;
};

class DisconnectMessage : public SshMessage {
public:
    static constexpr std::uint8_t SSH_MSG_DISCONNECT = 1;
    DisconnectMessage(TransportProtocol& transport, std::int32_t reason, std::string description)
        : transport_(transport), reason_(reason), description_(std::move(description)) {}
    // Closes the socket with close processing once the message is out.
    void messageSent(std::uint64_t sequenceNo) override;
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override;
    std::string getMessageName() const override { return "DisconnectMessage"; }
    std::int32_t getReason() const noexcept { return reason_; }
    const std::string& getDescription() const noexcept { return description_; }

private:
    TransportProtocol& transport_;
    const std::int32_t reason_;
    const std::string description_;
    const bool closeAfterSending_ = true;
};

// SSH_MSG_IGNORE with random data of random length, bounded by the context's
// KeepAliveDataMaxLength (at most 1024 bytes); the transport's keep-alive.
class IgnoreMessage : public SshMessage {
public:
    static constexpr std::uint8_t SSH_MSG_IGNORE = 2;
    static constexpr std::int32_t MAXIMUM_DATA_LENGTH = 1024;
    explicit IgnoreMessage(TransportProtocol& transport);
    ~IgnoreMessage() override;
    void messageSent(std::uint64_t sequenceNo) override;
    // A negative KeepAliveDataMaxLength throws platform::IllegalArgumentException.
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override;
    std::string getMessageName() const override { return "IgnoreMessage"; }

private:
    TransportProtocol& transport_;
    std::unique_ptr<common::ssh::components::SecureRandom> random_;
};

class UnimplementedMessage : public SshMessage {
public:
    static constexpr std::uint8_t SSH_MSG_UNIMPLEMENTED = 3;
    explicit UnimplementedMessage(std::uint64_t sequenceNo) : sequenceNo_(sequenceNo) {}
    void messageSent(std::uint64_t sequenceNo) override;
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override;
    std::string getMessageName() const override { return "UnimplementedMessage"; }

private:
    const std::uint64_t sequenceNo_;
};

}  // namespace brenlow::ssh
