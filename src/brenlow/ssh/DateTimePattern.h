#pragma once
// Writes a local date and time with a letter pattern, as connection log file names use it:
// y year, M month, d day of month, H hour 0 to 23, m minute, s second, S milliseconds. A run of
// one letter gives the number padded with zeros to the run's length ("yy" gives the last two
// digits of the year, "MMM" and longer the English month name, abbreviated for three letters).
// Text between single quotes is copied as it is, two single quotes give one, and every other
// character that is not an ASCII letter is copied unchanged.
#include <cstdint>
#include <string>
#include <string_view>

namespace brenlow::ssh {

class DateTimePattern {
public:
    DateTimePattern() = delete;

    // Throws platform::IllegalArgumentException for a letter outside the set above or an
    // unterminated quote.
    static std::string format(std::string_view pattern, std::int64_t epochMillis);
};

}  // namespace brenlow::ssh
