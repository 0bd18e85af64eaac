#include "common/sftp/FileTime.h"

#include <cstdio>

#include "platform/Errors.h"

namespace common::sftp {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (the era-based civil calendar algorithm).
CivilDate civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<std::uint64_t>(days - era * 146097);
    const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::uint64_t mp = (5 * dayOfYear + 2) / 153;
    const auto day = static_cast<unsigned>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

FileTime FileTime::ofEpochSecond(std::int64_t seconds, std::int64_t nanoAdjustment) {
    const std::int64_t carry = floorDiv(nanoAdjustment, kNanosPerSecond);
    FileTime t;
    if (__builtin_add_overflow(seconds, carry, &t.seconds_))
        throw platform::ArithmeticException("Time stamp out of range");
    t.nanos_ = static_cast<std::uint32_t>(nanoAdjustment - carry * kNanosPerSecond);
    return t;
}

std::string FileTime::toString() const {
    // Truncating division, then a borrow: floor(seconds / 86400) * 86400 lies below INT64_MIN for
    // the last day of the range, so the day's start must never be computed as a product.
    std::int64_t days = seconds_ / 86400;
    std::int64_t secondOfDay = seconds_ % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        --days;
    }
    const CivilDate date = civilFromDays(days);
    char buf[96];
    const char* yearFormat = date.year > 9999 ? "+%lld" : (date.year < 0 ? "%05lld" : "%04lld");
    int n = std::snprintf(buf, sizeof buf, yearFormat, static_cast<long long>(date.year));
    n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02d:%02d:%02d", date.month, date.day,
                       static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                       static_cast<int>(secondOfDay % 60));
    if (nanos_ != 0) {
        if (nanos_ % 1'000'000 == 0)
            n += std::snprintf(buf + n, sizeof buf - n, ".%03u", nanos_ / 1'000'000);
        else if (nanos_ % 1000 == 0)
            n += std::snprintf(buf + n, sizeof buf - n, ".%06u", nanos_ / 1000);
        else
            n += std::snprintf(buf + n, sizeof buf - n, ".%09u", nanos_);
    }
    std::snprintf(buf + n, sizeof buf - n, "Z");
    return buf;
}

}  // namespace common::sftp
