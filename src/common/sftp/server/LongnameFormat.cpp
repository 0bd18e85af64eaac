// Defines LongnameFormat (decimalId, construction, format, modificationTime, formatDate).
#include "common/sftp/server/LongnameFormat.h"

#include <array>
#include <string>

#include "common/util/Utils.h"
#include "platform/LocalTime.h"

namespace common::sftp::server {
namespace {

// The long name is read by people and by clients that parse `ls -l` lines, which expect
// English month names whatever the server's locale.
constexpr std::array<std::string_view, 12> MONTHS = {"January",   "February", "March",    "April",
                                                     "May",       "June",     "July",     "August",
                                                     "September", "October",  "November", "December"};

std::string rightAligned(std::string_view text, int width) {
    return common::util::Utils::pad(width - static_cast<int>(text.size())) + std::string(text);
}

// An id column: the digits, then spaces up to eight characters; "       0" for none.
std::string idColumn(const std::optional<std::int32_t>& id, const LongnameFormat::IdText& text) {
    if (!id) return "       0";
    std::string digits = text ? text(*id) : LongnameFormat::decimalId(*id);
    return digits + common::util::Utils::pad(8 - static_cast<int>(digits.size()));
}

std::string number(int value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// The permission column as `ls -l` writes it: set-user-id and set-group-id as s (S without the
// execute bit) in the owner's and the group's execute place, sticky as t (T) in the others'.
std::string withSpecialBits(const common::sftp::SftpFileAttributes& attributes) {
    std::string text = attributes.toPermissionsString();
    if (!attributes.permissions() || text.size() != 10) return text;
    const auto mode = static_cast<std::uint32_t>(attributes.permissions()->asLong());
    auto mark = [&](std::uint32_t bit, std::size_t at, char withExecute, char without) {
        if (mode & bit) text[at] = text[at] == 'x' ? withExecute : without;
    };
    mark(04000, 3, 's', 'S');
    mark(02000, 6, 's', 'S');
    mark(01000, 9, 't', 'T');
    return text;
}

std::int64_t epochMillis(const common::sftp::FileTime& time) {
    return time.getEpochSecond() * 1000 + static_cast<std::int64_t>(time.getNano() / 1'000'000);
}

}  // namespace

std::string LongnameFormat::decimalId(std::int32_t id) {
    return std::to_string(id);
}

LongnameFormat::LongnameFormat(std::string datePattern, std::string dateWithTimePattern, const platform::Clock& clock,
                               IdText uidText, IdText gidText)
    : datePattern_(std::move(datePattern)),
      dateWithTimePattern_(std::move(dateWithTimePattern)),
      clock_(clock),
      uidText_(std::move(uidText)),
      gidText_(std::move(gidText)) {}

std::string LongnameFormat::format(const common::sftp::SftpFileAttributes& attributes, std::string_view name) const {
    std::string line;
    line.reserve(64 + name.size());
    line += rightAligned(withSpecialBits(attributes), 10);
    line += " 1 ";
    line += idColumn(attributes.uid(), uidText_);
    line += ' ';
    line += idColumn(attributes.gid(), gidText_);
    line += ' ';
    line += rightAligned(attributes.size() ? attributes.size()->toString() : "0", 11);
    line += ' ';
    line += rightAligned(modificationTime(attributes.modifiedTime()), 12);
    line += ' ';
    line += name;
    return line;
}

std::string LongnameFormat::modificationTime(const std::optional<common::sftp::FileTime>& time) const {
    std::int64_t millis = time ? epochMillis(*time) : 0;
    std::int64_t age = clock_.currentTimeMillis() - millis;
    // Future times count as recent, as `ls -l` shows them.
    const std::string& pattern = age > RECENT_MILLIS ? datePattern_ : dateWithTimePattern_;
    return formatDate(pattern, time ? time->getEpochSecond() : 0, true);
}

std::string LongnameFormat::formatDate(std::string_view pattern, std::int64_t epochSeconds, bool spacePaddedDay) {
    platform::LocalTimeParts parts = platform::localTimeParts(epochSeconds * 1000);
    std::string out;
    out.reserve(pattern.size() + 8);
    std::size_t i = 0;
    // Whether only spaces were written since a month name.
    bool afterMonthName = false;
    while (i < pattern.size()) {
        char c = pattern[i];
        const bool wasAfterMonthName = afterMonthName;
        afterMonthName = afterMonthName && c == ' ';
        if (c == '\'') {
            // Quoted literal text; '' is one quote.
            std::size_t end = i + 1;
            if (end < pattern.size() && pattern[end] == '\'') {
                out += '\'';
                i = end + 1;
                continue;
            }
            while (end < pattern.size()) {
                if (pattern[end] == '\'') {
                    if (end + 1 < pattern.size() && pattern[end + 1] == '\'') {
                        out += '\'';
                        end += 2;
                        continue;
                    }
                    break;
                }
                out += pattern[end++];
            }
            i = end + 1;
            continue;
        }
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c)
            ++run;
        switch (c) {
            case 'M':
                if (run >= 4) {
                    out += MONTHS[static_cast<std::size_t>(parts.month - 1)];
                    afterMonthName = true;
                } else if (run == 3) {
                    out += MONTHS[static_cast<std::size_t>(parts.month - 1)].substr(0, 3);
                    afterMonthName = true;
                } else {
                    out += number(parts.month, run);
                }
                break;
            case 'y':
                // "yy" is the year of the century; any other count is the whole year, filled.
                out += run == 2 ? number(parts.year % 100, 2) : number(parts.year, run);
                break;
            case 'd': {
                std::string day = number(parts.day, run);
                if (spacePaddedDay && wasAfterMonthName)
                    for (std::size_t at = 0; at + 1 < day.size() && day[at] == '0'; ++at)
                        day[at] = ' ';
                out += day;
                break;
            }
            case 'H':
                out += number(parts.hour, run);
                break;
            case 'm':
                out += number(parts.minute, run);
                break;
            case 's':
                out += number(parts.second, run);
                break;
            default:
                out.append(run, c);
                break;
        }
        i += run;
    }
    return out;
}

}  // namespace common::sftp::server
