#include "brenlow/ssh/DateTimePattern.h"

#include <array>

#include "platform/Errors.h"
#include "platform/LocalTime.h"

namespace brenlow::ssh {
namespace {

constexpr std::array<std::string_view, 12> monthNames{"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void appendNumber(std::string& out, long long value, std::size_t width) {
    std::string digits = std::to_string(value < 0 ? 0 : value);
    if (digits.size() < width) out.append(width - digits.size(), '0');
    out += digits;
}

}  // namespace

std::string DateTimePattern::format(std::string_view pattern, std::int64_t epochMillis) {
    const platform::LocalTimeParts t = platform::localTimeParts(epochMillis);
    std::string out;
    out.reserve(pattern.size() + 8);
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '\'') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            // Quoted literal; a doubled quote inside stands for one quote.
            std::size_t j = i + 1;
            for (;;) {
                if (j >= pattern.size())
                    throw platform::IllegalArgumentException("Unterminated quote in date pattern " +
                                                             std::string(pattern));
                if (pattern[j] == '\'') {
                    if (j + 1 < pattern.size() && pattern[j + 1] == '\'') {
                        out += '\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                out += pattern[j++];
            }
            i = j + 1;
            continue;
        }
        if (!isAsciiLetter(c)) {
            out += c;
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < pattern.size() && pattern[i + run] == c)
            ++run;
        switch (c) {
            case 'y':
                if (run == 2) {
                    appendNumber(out, t.year % 100, 2);
                } else {
                    appendNumber(out, t.year, run);
                }
                break;
            case 'M':
                if (run >= 4) {
                    out += monthNames[static_cast<std::size_t>((t.month - 1) % 12)];
                } else if (run == 3) {
                    out += monthNames[static_cast<std::size_t>((t.month - 1) % 12)].substr(0, 3);
                } else {
                    appendNumber(out, t.month, run);
                }
                break;
            case 'd':
                appendNumber(out, t.day, run);
                break;
            case 'H':
                appendNumber(out, t.hour, run);
                break;
            case 'm':
                appendNumber(out, t.minute, run);
                break;
            case 's':
                appendNumber(out, t.second, run);
                break;
            case 'S':
                appendNumber(out, t.millis, run);
                break;
            default:
                throw platform::IllegalArgumentException("Illegal pattern character '" + std::string(1, c) + "'");
        }
        i += run;
    }
    return out;
}

}  // namespace brenlow::ssh
