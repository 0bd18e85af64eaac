#pragma once
// Instants as the Covrel service writes them: ISO-8601 extended format with a zone designator
// ("2025-03-01T12:00:00Z", "2025-03-01T13:00:00.250+01:00"), held at nanosecond precision.
#include <chrono>
#include <string>
#include <string_view>

namespace mcpcov::covrel {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

class IsoInstant {
public:
    IsoInstant() = delete;

    // Date "T" hours ":" minutes [":" seconds ["." 1 to 9 digits]] and "Z" or an offset
    // ("+01", "+01:00", "+01:00:30", up to 18 hours). Throws platform::IllegalArgumentException
    // naming the text (cut to 64 characters) when it is none, or when it lies outside what
    // nanosecond ticks hold (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z).
    static Instant parse(std::string_view text);
    // UTC with "Z"; a fraction only when not zero, as 3, 6 or 9 digits.
    static std::string format(Instant instant);
};

}  // namespace mcpcov::covrel
