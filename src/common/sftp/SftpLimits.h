#pragma once
// The length guards the SFTP server applies to READ and WRITE requests. Failures are plain
// platform::IOException (the kind a read past the end of a request raises) with the texts below;
// the caller turns them into its own reply. Pure functions; any thread.
#include <cstdint>
#include <string_view>

namespace common::sftp {

class SftpLimits {
public:
    SftpLimits() = delete;

    // The length, when 1 <= length <= packetLimit - 13 (compared before narrowing); otherwise
    // "<label> length <length> is outside the supported range 1..<max(0, packetLimit - 13)>".
    static std::int32_t checkedDataLength(std::string_view label, std::int64_t length, std::int32_t packetLimit);
    // The most data checkedDataLength lets through under `packetLimit`: max(0, packetLimit - 13).
    static std::int32_t maximumDataLength(std::int32_t packetLimit) noexcept;
    // The length, when it lies in 1..maximumDataLength and fits in what is left of the request;
    // otherwise the range failure above under "SFTP WRITE", or "SFTP WRITE length <n> exceeds the
    // remaining request payload of <remainingPayload>".
    static std::int32_t checkedWriteLength(std::int64_t length, std::int32_t remainingPayload,
                                           std::int32_t maximumDataLength);
};

}  // namespace common::sftp
