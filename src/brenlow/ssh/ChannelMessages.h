#pragma once
// The messages a channel sends (RFC 4254 sections 5.2 to 5.4). Each holds its channel, so the
// channel lives until the transport has written what it queued, and a data message holds its bytes
// through SharedBytes until written. Included by the channel's sources and by tests.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "common/logger/Log.h"
#include "common/util/ByteArrayWriter.h"

namespace brenlow::ssh {

namespace channel_messages {

inline std::string formatLine(const char* format, const std::string& a, long long b, long long c) {
    char line[256];
    std::snprintf(line, sizeof line, format, a.c_str(), b, c);
    return line;
}

}  // namespace channel_messages

class ChannelNG::ChannelData : public SshMessage {
public:
    ChannelData(std::shared_ptr<ChannelNG> channel, SharedBytes data, std::int32_t type)
        : channel_(std::move(channel)),
          data_(std::move(data)),
          type_(type),
          length_(static_cast<std::int32_t>(data_.length)) {}

    // Only the transport's write step, one at a time, frames a message.
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(writeMessageHead(buffer));
        releaseBody();
    }
    std::span<const std::uint8_t> writeMessageHead(common::util::ByteArrayWriter& buffer) override {
        if (type_ < 1) {
            buffer.write(SSH_MSG_CHANNEL_DATA);
            buffer.writeInt(channel_->getRemoteId());
        } else {
            buffer.write(SSH_MSG_CHANNEL_EXTENDED_DATA);
            buffer.writeInt(channel_->getRemoteId());
            buffer.writeInt(type_);
        }
        const auto body = data_.span();
        buffer.writeInt(static_cast<std::int64_t>(body.size()));
        return body;
    }
    // The bytes are in the packet now; let their owner go.
    void releaseBody() noexcept override { data_ = SharedBytes(); }

    void messageSent(std::uint64_t sequenceNo) override {
        channel_->dataWritten(length_);
        if (common::logger::Log::isDebugEnabled()) {
            channel_->log(channel_messages::formatLine("%s seq=%lld len=%lld", getMessageName(),
                                                       static_cast<long long>(sequenceNo), length_));
        }
    }

    std::string getMessageName() const override {
        return type_ < 1 ? "SSH_MSG_CHANNEL_DATA" : "SSH_MSG_CHANNEL_EXTENDED_DATA";
    }
    bool isChannelData() const noexcept override { return true; }

private:
    std::shared_ptr<ChannelNG> channel_;
    SharedBytes data_;
    const std::int32_t type_;
    const std::int32_t length_;
};

class ChannelNG::WindowAdjust : public SshMessage {
public:
    WindowAdjust(std::shared_ptr<ChannelNG> channel, common::util::UnsignedInteger32 count,
                 common::util::UnsignedInteger32 windowBefore)
        : channel_(std::move(channel)), count_(count), windowBefore_(windowBefore) {}

    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SSH_MSG_CHANNEL_WINDOW_ADJUST);
        buffer.writeInt(channel_->getRemoteId());
        buffer.writeUINT32(count_);
    }
    void messageSent(std::uint64_t) override {
        if (common::logger::Log::isDebugEnabled()) {
            channel_->log(channel_messages::formatLine("%s count=%lld window=%lld", "SSH_MSG_CHANNEL_WINDOW_ADJUST",
                                                       count_.longValue(), windowBefore_.longValue()));
        }
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_WINDOW_ADJUST"; }

private:
    std::shared_ptr<ChannelNG> channel_;
    const common::util::UnsignedInteger32 count_;
    const common::util::UnsignedInteger32 windowBefore_;
};

class ChannelNG::ChannelEOF : public SshMessage {
public:
    explicit ChannelEOF(std::shared_ptr<ChannelNG> channel) : channel_(std::move(channel)) {}
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SSH_MSG_CHANNEL_EOF);
        buffer.writeInt(channel_->getRemoteId());
    }
    void messageSent(std::uint64_t) override {
        if (common::logger::Log::isDebugEnabled()) channel_->logMessage("SSH_MSG_CHANNEL_EOF");
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_EOF"; }

private:
    std::shared_ptr<ChannelNG> channel_;
};

class ChannelNG::ChannelClose : public SshMessage {
public:
    ChannelClose(std::shared_ptr<ChannelNG> channel, bool receivedClose)
        : channel_(std::move(channel)), receivedClose_(receivedClose) {}
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SSH_MSG_CHANNEL_CLOSE);
        buffer.writeInt(channel_->getRemoteId());
    }
    void messageSent(std::uint64_t) override {
        // The peer closed first: our answer is out, nothing more to wait for.
        if (receivedClose_) channel_->completeClose();
        if (common::logger::Log::isDebugEnabled()) channel_->logMessage("SSH_MSG_CHANNEL_CLOSE");
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_CLOSE"; }

private:
    std::shared_ptr<ChannelNG> channel_;
    const bool receivedClose_;
};

class ChannelNG::ChannelRequest : public SshMessage {
public:
    ChannelRequest(std::shared_ptr<ChannelNG> channel, std::string type, bool wantReply,
                   std::optional<std::vector<std::uint8_t>> data)
        : channel_(std::move(channel)), type_(std::move(type)), wantReply_(wantReply), data_(std::move(data)) {}
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SSH_MSG_CHANNEL_REQUEST);
        buffer.writeInt(channel_->getRemoteId());
        buffer.writeString(type_);
        buffer.writeBoolean(wantReply_);
        if (data_) buffer.write(*data_);
    }
    void messageSent(std::uint64_t) override {
        if (common::logger::Log::isDebugEnabled()) {
            channel_->log("SSH_MSG_CHANNEL_REQUEST request=" + type_ + " wantReply=" + (wantReply_ ? "true" : "false"));
        }
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_REQUEST"; }

private:
    std::shared_ptr<ChannelNG> channel_;
    const std::string type_;
    const bool wantReply_;
    const std::optional<std::vector<std::uint8_t>> data_;
};

class ChannelNG::RequestSuccess : public SshMessage {
public:
    explicit RequestSuccess(std::shared_ptr<ChannelNG> channel) : channel_(std::move(channel)) {}
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SSH_MSG_CHANNEL_SUCCESS);
        buffer.writeInt(channel_->getRemoteId());
    }
    void messageSent(std::uint64_t) override {
        if (common::logger::Log::isDebugEnabled()) channel_->log("SSH_MSG_CHANNEL_SUCCESS");
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_SUCCESS"; }

private:
    std::shared_ptr<ChannelNG> channel_;
};

class ChannelNG::RequestFailure : public SshMessage {
public:
    explicit RequestFailure(std::shared_ptr<ChannelNG> channel) : channel_(std::move(channel)) {}
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SSH_MSG_CHANNEL_FAILURE);
        buffer.writeInt(channel_->getRemoteId());
    }
    void messageSent(std::uint64_t) override {
        if (common::logger::Log::isDebugEnabled()) channel_->log("SSH_MSG_CHANNEL_FAILURE");
    }
    std::string getMessageName() const override { return "SSH_MSG_CHANNEL_FAILURE"; }

private:
    std::shared_ptr<ChannelNG> channel_;
};

}  // namespace brenlow::ssh
