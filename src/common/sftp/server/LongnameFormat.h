#pragma once
// The long name of a NAME entry for protocol versions below 4, in the columns of `ls -l`:
// permissions, link count, owner, group, size, modification date, name. The date uses the
// policy's two patterns: with the time for files modified within the last 180 days (and not in
// the future), with the year otherwise. Immutable once built; any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/sftp/FileTime.h"
#include "common/sftp/SftpFileAttributes.h"
#include "platform/Clock.h"

namespace common::sftp::server {

class LongnameFormat {
public:
    // 180 days in ms: older (or future) modification times show the year instead of the time.
    static constexpr std::int64_t RECENT_MILLIS = 15'552'000'000LL;

    // Turns a uid or gid into the owner / group column; the default gives its decimal digits.
    using IdText = std::function<std::string(std::int32_t)>;
    static std::string decimalId(std::int32_t id);

    // The patterns as FileSystemPolicy gives them ("MMM dd  yyyy", "MMM dd HH:mm"); the clock
    // must outlive the format.
    LongnameFormat(std::string datePattern, std::string dateWithTimePattern, const platform::Clock& clock,
                   IdText uidText = decimalId, IdText gidText = decimalId);

    // The whole long name of `name` with those attributes.
    std::string format(const common::sftp::SftpFileAttributes& attributes, std::string_view name) const;
    // The date column; an absent time shows as the epoch's date. A day of one digit after a month
    // name ("MMM dd") is padded with a space, as `ls -l` writes it ("Jan  5"), which clients that
    // read the column as `ls` output expect; numeric patterns keep their zeros.
    std::string modificationTime(const std::optional<common::sftp::FileTime>& time) const;
    // The pattern applied to a local time: "MMM" English month abbreviation, "dd" day, "HH" hour,
    // "mm" minute, "yyyy" year; every other character as it is. Local time per
    // platform::localTimeParts. With `spacePaddedDay`, a day that follows a month name (with
    // only spaces between) and is shorter than its letters is padded with spaces, not zeros.
    static std::string formatDate(std::string_view pattern, std::int64_t epochSeconds, bool spacePaddedDay = false);

private:
    std::string datePattern_;
    std::string dateWithTimePattern_;
    const platform::Clock& clock_;
    IdText uidText_;
    IdText gidText_;
};

}  // namespace common::sftp::server
