#pragma once
// A reader over one received SFTP packet (without its length prefix) whose type byte and request
// id have already been read; it stands at the first byte of the body.
#include <cstdint>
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

private:
    std::int32_t type_;
    std::int32_t requestId_;
};

}  // namespace client::sftp
