#pragma once
// An outgoing SSH message: it writes its own payload when the transport takes it from its queue
// and is told once, after the socket has taken the bytes, which sequence number its packet got.
#include <cstdint>
#include <span>
#include <string>

#include "common/util/ByteArrayWriter.h"

namespace brenlow::ssh {

class SshMessage {
public:
    virtual ~SshMessage() = default;

    // Once, after the engine wrote the packet that held the message; `sequenceNo` is that
    // packet's number (for the raw identification line, the outgoing number at the time, 0).
    // Runs in the socket connection's task queue. An SshException disconnects with reason 2.
    virtual void messageSent(std::uint64_t sequenceNo) = 0;
    // Appends the payload, message number first. Runs under the transport's outgoing lock, so it
    // must not post messages or block.
    virtual void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) = 0;
    // The payload in two parts, for a message with bulk bytes at its end (channel data): appends
    // all but those bytes and returns them, so the encoder copies them once, straight into the
    // packet. They stay valid until releaseBody. The default appends the whole payload.
    virtual std::span<const std::uint8_t> writeMessageHead(common::util::ByteArrayWriter& buffer) {
        writeMessageIntoBuffer(buffer);
        return {};
    }
    // After the packet holding the body was framed: the message may let its bytes go.
    virtual void releaseBody() noexcept {}
    // The short type name shown in trace lines.
    virtual std::string getMessageName() const = 0;
    // True for channel data, whose framing needs nothing of the transport's state: the write step
    // frames and encrypts it without the transport's queue lock, so posters never wait on that.
    virtual bool isChannelData() const noexcept { return false; }
};

}  // namespace brenlow::ssh
