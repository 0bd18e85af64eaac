#pragma once
// An instant on the UTC time line with nanosecond precision: whole seconds since
// 1970-01-01T00:00:00Z (negative before it) and a nanosecond part of 0 to 999,999,999.
// The SFTP attributes carry their times in this form. An immutable value.
#include <compare>
#include <cstdint>
#include <string>

namespace common::sftp {

class FileTime {
public:
    // The epoch.
    constexpr FileTime() noexcept = default;

    // Nanoseconds beyond a second carry into the seconds (negative ones borrow from them);
    // a result outside the 64-bit seconds range throws platform::ArithmeticException.
    static FileTime ofEpochSecond(std::int64_t seconds, std::int64_t nanoAdjustment = 0);

    std::int64_t getEpochSecond() const noexcept { return seconds_; }
    std::uint32_t getNano() const noexcept { return nanos_; }

    friend auto operator<=>(const FileTime&, const FileTime&) = default;

    // ISO-8601 in UTC, e.g. "2024-05-01T10:15:30Z"; a non-zero fraction follows the seconds
    // in 3, 6 or 9 digits ("1970-01-01T00:00:01.500Z").
    std::string toString() const;

private:
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace common::sftp
