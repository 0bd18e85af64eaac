// Levels, the text of one entry, "{}" substitution and failure rendering.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "common/logger/ConsoleLoggingContext.h"
#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/LoggerTestSupport.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/LocalTime.h"
#include "platform/Thread.h"

namespace common::logger {
namespace {

using namespace common::logger::test;

constexpr std::array<Level, 6> allLevels{Level::NONE, Level::ERROR, Level::WARN,
                                         Level::INFO, Level::DEBUG, Level::TRACE};

TEST(LevelTest, NamesOrderAndAdmission) {
    const std::array<const char*, 6> names{"NONE", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
    for (std::size_t i = 0; i < allLevels.size(); ++i) {
        EXPECT_EQ(static_cast<int>(allLevels[i]), static_cast<int>(i));
        EXPECT_EQ(levelName(allLevels[i]), names[i]);
        EXPECT_EQ(parseLevel(names[i]), allLevels[i]);
        for (std::size_t j = 0; j < allLevels.size(); ++j) {
            EXPECT_EQ(admits(allLevels[i], allLevels[j]), i >= j) << names[i] << " admits " << names[j];
        }
    }
    // Only the exact upper-case names are levels.
    for (const char* bad : {"info", "Info", " INFO", "INFO ", "", "VERBOSE"})
        EXPECT_EQ(parseLevel(bad), std::nullopt);
}

TEST(LevelTest, OutputLevels) {
    ConsoleLoggingContext info(Level::INFO);
    EXPECT_TRUE(info.isLogging(Level::WARN));
    EXPECT_TRUE(info.isLogging(Level::INFO));
    EXPECT_FALSE(info.isLogging(Level::DEBUG));
    ConsoleLoggingContext none(Level::NONE);
    for (Level l : {Level::ERROR, Level::WARN, Level::INFO, Level::DEBUG, Level::TRACE})
        EXPECT_FALSE(none.isLogging(l));
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "dd MMM yyyy HH:mm:ss,SSS"
bool hasTimeShape(const std::string& t) {
    if (t.size() != 24) return false;
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    bool monthOk = false;
    for (std::size_t m = 0; m < 12; ++m)
        monthOk |= t.compare(3, 3, months, m * 3, 3) == 0;
    const std::string pattern = "dd MMM yyyy dd:dd:dd,ddd";
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == 'd' || pattern[i] == 'y') {
            if (!isDigit(t[i])) return false;
        } else if (pattern[i] != 'M' && pattern[i] != t[i]) {
            return false;
        }
    }
    return monthOk;
}

TEST(LogLineTest, ExactFormatOfOneEntry) {
    ASSERT_EQ(platform::Thread::currentName(), "main");
    const std::int64_t before = platform::systemClock().currentTimeMillis();
    const std::string entry = DefaultLoggerContext::prepareLog(Level::INFO, "hello", nullptr, {});
    const std::int64_t after = platform::systemClock().currentTimeMillis();

    ASSERT_GE(entry.size(), 24u);
    const std::string time = entry.substr(0, 24);
    EXPECT_TRUE(hasTimeShape(time)) << time;
    bool matched = false;
    for (std::int64_t t = before; t <= after && !matched; ++t)
        matched = DefaultLoggerContext::formatTime(t) == time;
    EXPECT_TRUE(matched) << time;
    EXPECT_EQ(entry.substr(24), " [                main]   INFO - hello\n");
}

TEST(LogLineTest, LevelNamesPadToSix) {
    const std::array<const char*, 5> expected{" ERROR", "  WARN", "  INFO", " DEBUG", " TRACE"};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string entry = DefaultLoggerContext::prepareLog(allLevels[i + 1], "m", nullptr, {});
        EXPECT_EQ(entry.substr(24), std::string(" [                main] ") + expected[i] + " - m\n");
    }
}

TEST(LogLineTest, LongThreadNameIsWrittenWhole) {
    std::string entry;
    platform::Thread worker(
        "a-thread-name-longer-than-twenty",
        [&] { entry = DefaultLoggerContext::prepareLog(Level::WARN, "x", nullptr, {}); }, true);
    worker.start();
    worker.join();
    EXPECT_EQ(entry.substr(24), " [a-thread-name-longer-than-twenty]   WARN - x\n");
}

TEST(LogLineTest, FailureWithCausesFollowsTheMessage) {
    auto inner = std::make_exception_ptr(platform::IllegalStateException("inner"));
    auto outer = std::make_exception_ptr(platform::IOException("outer", inner));
    const std::string entry = DefaultLoggerContext::prepareLog(Level::ERROR, "failed", outer, {});
    EXPECT_EQ(messagePart(entry), "failed\nIOException: outer\nCaused by: IllegalStateException: inner\n\n");

    // A failure without a message shows its type alone; foreign failures keep their own type name.
    EXPECT_EQ(exceptionText(std::make_exception_ptr(platform::EOFException())), "EOFException\n");
    EXPECT_EQ(exceptionText(std::make_exception_ptr(std::runtime_error("boom"))), "runtime_error: boom\n");
    EXPECT_EQ(exceptionText(std::make_exception_ptr(42)), "unknown failure\n");
    EXPECT_EQ(exceptionText(std::exception_ptr()), "");
    EXPECT_EQ(exceptionText(platform::IOException("x", inner), "\n"),
              "IOException: x\nCaused by: IllegalStateException: inner\n");
}

struct PlaceholderCase {
    const char* name;
    const char* message;
    std::vector<std::string> args;
    const char* expected;
};

class PlaceholderTest : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(PlaceholderTest, Substitutes) {
    const auto& c = GetParam();
    std::string out;
    DefaultLoggerContext::appendMessage(out, c.message, c.args);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(messagePart(DefaultLoggerContext::prepareLog(Level::INFO, c.message, nullptr, c.args)),
              std::string(c.expected) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Messages, PlaceholderTest,
                         ::testing::Values(PlaceholderCase{"secondKept", "a {} b {}", {"1"}, "a 1 b {}"},
                                           PlaceholderCase{"extraIgnored", "{} and {}", {"1", "2", "3"}, "1 and 2"},
                                           PlaceholderCase{"fullStopAfter", "done {}.", {"x"}, "done x."},
                                           PlaceholderCase{"noArguments", "a {} b", {}, "a {} b"},
                                           PlaceholderCase{"noPlaceholders", "plain", {"1"}, "plain"},
                                           PlaceholderCase{"adjacent", "{}{}", {"a", "b"}, "ab"},
                                           PlaceholderCase{"nullText", "value {}", {"null"}, "value null"},
                                           PlaceholderCase{"braceFragments", "}{}{", {"a"}, "}a{"},
                                           PlaceholderCase{"argumentNotRescanned", "{} {}", {"{}", "x"}, "{} x"},
                                           PlaceholderCase{"emptyMessage", "", {"a"}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalTimeTest, FormatsTheLocalParts) {
    const std::int64_t t = 1700000000123;  // mid-November 2023
    const auto p = platform::localTimeParts(t);
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char expected[64];
    std::snprintf(expected, sizeof expected, "%02d %s %04d %02d:%02d:%02d,%03d", p.day, months[p.month - 1], p.year,
                  p.hour, p.minute, p.second, p.millis);
    EXPECT_EQ(DefaultLoggerContext::formatTime(t), expected);
    EXPECT_EQ(p.millis, 123);
    EXPECT_EQ(p.year, 2023);
    EXPECT_EQ(p.month, 11);
    // 22:13:20 UTC on the 14th: any real zone offset (-12h .. +14h, whole quarter hours) stays within a day.
    const int utcMinutes = 14 * 24 * 60 + 22 * 60 + 13;
    const int localMinutes = p.day * 24 * 60 + p.hour * 60 + p.minute;
    const int offset = localMinutes - utcMinutes;
    EXPECT_GE(offset, -12 * 60);
    EXPECT_LE(offset, 14 * 60);
    EXPECT_EQ(offset % 15, 0);
    EXPECT_EQ(p.second, 20);

    EXPECT_EQ(platform::localTimeParts(-1).millis, 999);
}

}  // namespace
}  // namespace common::logger
