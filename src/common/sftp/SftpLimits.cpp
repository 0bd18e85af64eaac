#include "common/sftp/SftpLimits.h"

#include <algorithm>
#include <string>

#include "platform/Errors.h"

namespace common::sftp {
namespace {

// The bytes of an SSH_FXP_DATA or SSH_FXP_WRITE reply that are not data: the packet's length
// and type, the request id and the data's own length field.
constexpr std::int32_t kFrameOverhead = 13;

// 32-bit wrap-around as the wire arithmetic has it, without signed-overflow in C++.
std::int32_t wrapping(std::int64_t value) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

}  // namespace

std::int32_t SftpLimits::checkedDataLength(std::string_view label, std::int64_t length, std::int32_t packetLimit) {
    const std::int32_t limit = wrapping(static_cast<std::int64_t>(packetLimit) - kFrameOverhead);
    if (length >= 1 && length <= limit) return static_cast<std::int32_t>(length);
    throw platform::IOException(std::string(label) + " length " + std::to_string(length) +
                                " is outside the supported range 1.." + std::to_string(std::max(0, limit)));
}

std::int32_t SftpLimits::maximumDataLength(std::int32_t packetLimit) noexcept {
    return static_cast<std::int32_t>(
        std::max<std::int64_t>(0, static_cast<std::int64_t>(packetLimit) - kFrameOverhead));
}

std::int32_t SftpLimits::checkedWriteLength(std::int64_t length, std::int32_t remainingPayload,
                                            std::int32_t maximumDataLength) {
    const std::int32_t n = checkedDataLength("SFTP WRITE", length,
                                             wrapping(static_cast<std::int64_t>(maximumDataLength) + kFrameOverhead));
    if (n > remainingPayload) {
        throw platform::IOException("SFTP WRITE length " + std::to_string(n) +
                                    " exceeds the remaining request payload of " + std::to_string(remainingPayload));
    }
    return n;
}

}  // namespace common::sftp
