/*
 * Converts between ISO-8601 text and 64-bit nanosecond ticks, without shared state. parse moves a
 * Reader through the text from left to right, checks the calendar and clock values, subtracts the
 * offset in whole seconds and lets fromSeconds make the range-checked ticks. format goes the other
 * way, splitting ticks into seconds and nanoseconds before it derives the date. Both directions
 * keep the nanosecond part between 0 and 999,999,999, also before 1970.
 */
#include "mcpcov/covrel/IsoInstant.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "platform/Errors.h"

namespace mcpcov::covrel {
namespace {

// Counted in bytes; it bounds the length of error messages when the input is huge.
constexpr std::size_t QUOTED_TEXT_LIMIT = 64;
// 64,800 seconds, held against the whole offset: "+18:00" passes and "+18:00:01" is refused.
constexpr int MAX_OFFSET_SECONDS = 18 * 3600;

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

std::string quoted(std::string_view text) {
    std::string shown(text.substr(0, QUOTED_TEXT_LIMIT));
    if (text.size() > QUOTED_TEXT_LIMIT) shown += "...";
    return "'" + shown + "'";
}

[[noreturn]] void refuse(std::string_view text) {
    throw platform::IllegalArgumentException("Text " + quoted(text) + " could not be parsed as an ISO-8601 instant");
}

// Whole seconds since the epoch and the nanoseconds within that second (0 to 999,999,999) as an
// Instant, or nothing when the point lies outside what 64-bit nanosecond ticks hold (about the
// years 1677 to 2262).
std::optional<Instant> fromSeconds(std::int64_t seconds, std::int64_t nanos) {
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    // Floor division, so the bounds' own remainders are 0 to 999,999,999 like `nanos`.
    constexpr std::int64_t lowestSeconds = lowest / NANOS_PER_SECOND - 1;
    // C++ division truncates toward zero, so the lowest tick count leaves the remainder
    // -854,775,808; adding a second makes it 145,224,192, paired with second -9,223,372,037.
    constexpr std::int64_t lowestNanos = lowest % NANOS_PER_SECOND + NANOS_PER_SECOND;
    constexpr std::int64_t highestSeconds = highest / NANOS_PER_SECOND;
    constexpr std::int64_t highestNanos = highest % NANOS_PER_SECOND;
    // The nanoseconds matter only in the two boundary seconds; elsewhere the second alone decides.
    if (seconds < lowestSeconds || (seconds == lowestSeconds && nanos < lowestNanos)) return std::nullopt;
    if (seconds > highestSeconds || (seconds == highestSeconds && nanos > highestNanos)) return std::nullopt;
    // Below zero, count from the next second up so the product stays inside the range too.
    const std::int64_t ticks = seconds < 0 ? (seconds + 1) * NANOS_PER_SECOND + (nanos - NANOS_PER_SECOND)
                                           : seconds * NANOS_PER_SECOND + nanos;
    // Second -1 with 750,000,000 ns gives 0 + (750,000,000 - 1,000,000,000) = -250,000,000 ticks.
    // At the lowest second, multiplying directly would pass the 64-bit minimum before the
    // nanoseconds were added.
    return Instant{std::chrono::nanoseconds{ticks}};
}

// A cursor over the text that moves forward only. Its failures go through refuse with the whole
// text, not the rest. It holds a view, so the text must outlive it.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }
    // The '\0' at the end matches no digit or separator, so the other methods fail on a short text
    // without a bounds check of their own.
    char peek() const { return atEnd() ? '\0' : text_[at_]; }
    bool take(char c) {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    void expect(char c) {
        if (!take(c)) refuse(text_);
    }
    // Exactly `count` decimal digits.
    int digits(int count) {
        // Callers ask for at most four digits, so the int cannot overflow.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = peek();
            if (c < '0' || c > '9') refuse(text_);
            value = value * 10 + (c - '0');
            ++at_;
        }
        return value;
    }
    // One to nine digits of a fraction, as nanoseconds.
    std::int64_t fraction() {
        std::int64_t nanos = 0;
        int count = 0;
        while (peek() >= '0' && peek() <= '9') {
            // A tenth digit is refused, not rounded, which also keeps the value within 64 bits.
            if (++count > 9) refuse(text_);
            nanos = nanos * 10 + (peek() - '0');
            ++at_;
        }
        if (count == 0) refuse(text_);
        // Scales to nanoseconds: ".25" is read as 25 with two digits, then multiplied by ten seven
        // times to 250,000,000.
        for (int i = count; i < 9; ++i)
            nanos *= 10;
        return nanos;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

Instant IsoInstant::parse(std::string_view text) {
    using namespace std::chrono;
    Reader in(text);
    const int yearValue = in.digits(4);
    in.expect('-');
    const int monthValue = in.digits(2);
    in.expect('-');
    const int dayValue = in.digits(2);
    in.expect('T');
    const int hour = in.digits(2);
    in.expect(':');
    const int minute = in.digits(2);
    int second = 0;
    std::int64_t nanos = 0;
    // Seconds may be left out, as in "12:00Z", but a fraction is accepted only after them.
    if (in.take(':')) {
        second = in.digits(2);
        if (in.take('.')) nanos = in.fraction();
    }
    int offsetSeconds = 0;
    if (!in.take('Z')) {
        const char sign = in.peek();
        if (sign != '+' && sign != '-') refuse(text);
        in.take(sign);
        const int offsetHours = in.digits(2);
        int offsetMinutes = 0;
        int offsetSecondsPart = 0;
        // Offset minutes need the colon: in "+0100" the hours take "01" and the remaining "00" is
        // refused as trailing text.
        if (in.take(':')) {
            offsetMinutes = in.digits(2);
            if (in.take(':')) offsetSecondsPart = in.digits(2);
        }
        // The hours need no check of their own, since the limit on the total below covers them.
        if (offsetMinutes > 59 || offsetSecondsPart > 59) refuse(text);
        offsetSeconds = offsetHours * 3600 + offsetMinutes * 60 + offsetSecondsPart;
        if (offsetSeconds > MAX_OFFSET_SECONDS) refuse(text);
        // The signed offset is subtracted from the local time below: 13:00 at "+01:30" (5,400
        // seconds) becomes 11:30Z. Offsets are whole seconds, so the fraction is unaffected.
        if (sign == '-') offsetSeconds = -offsetSeconds;
    }
    if (!in.atEnd()) refuse(text);

    const year_month_day date{year{yearValue}, month{static_cast<unsigned>(monthValue)},
                              day{static_cast<unsigned>(dayValue)}};
    // Refuses dates that do not exist, such as 30 February, and also hour 24 and the leap second
    // 60.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) refuse(text);
    // Counted in seconds first: nanosecond ticks of a far date would overflow.
    const std::int64_t wholeSeconds =
        sys_seconds{sys_days{date}}.time_since_epoch().count() + hour * 3600LL + minute * 60LL + second - offsetSeconds;
    if (auto instant = fromSeconds(wholeSeconds, nanos)) return *instant;
    throw platform::IllegalArgumentException("Text " + quoted(text) + " is outside the instants this node holds (" +
                                             format(Instant::min()) + " to " + format(Instant::max()) + ")");
}

std::string IsoInstant::format(Instant instant) {
    using namespace std::chrono;
    // Split in seconds: the start of the day of an instant near the lowest one lies below it.
    const std::int64_t ticks = instant.time_since_epoch().count();
    std::int64_t wholeSeconds = ticks / NANOS_PER_SECOND;
    std::int64_t nanos = ticks % NANOS_PER_SECOND;
    // Division truncates toward zero, so ticks before 1970 are moved down one second: -250,000,000
    // becomes second -1 with 750,000,000 ns, printed as 1969-12-31T23:59:59.750Z.
    if (nanos < 0) {
        --wholeSeconds;
        nanos += NANOS_PER_SECOND;
    }
    const sys_seconds secondPoint{seconds{wholeSeconds}};
    // floor rounds toward the earlier day, so the time of day is not negative: second -1 is
    // 23:59:59 of the day before the epoch.
    const sys_days dayPoint = floor<days>(secondPoint);
    const year_month_day date{dayPoint};
    const hh_mm_ss<seconds> time{secondPoint - dayPoint};
    char buffer[64];
    int length = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                               static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                               static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                               static_cast<int>(time.seconds().count()));
    std::string text(buffer, static_cast<std::size_t>(length));
    if (nanos != 0) {
        char fraction[16];
        // The leading zeros carry the place value: 5,000,000 ns becomes "005000000" and is then
        // shortened to "005".
        std::snprintf(fraction, sizeof fraction, "%09lld", static_cast<long long>(nanos));
        std::string digits(fraction);
        // Three, six or nine digits: drop whole groups of trailing zeros only.
        while (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "000") == 0)
            digits.resize(digits.size() - 3);
        text += '.' + digits;
    }
    return text + "Z";
}

}  // namespace mcpcov::covrel
