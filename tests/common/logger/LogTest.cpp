// The facade: routing between the thread's context and the default context.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/logger/LoggerTestSupport.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace common::logger {
namespace {

using namespace common::logger::test;

struct Costly {
    std::string toString() const {
        ++built;
        return "costly";
    }
    static inline int built = 0;
};

class LogTest : public ::testing::Test {
protected:
    // The process-wide default context gets a TRACE console for the test, captured from stderr.
    void SetUp() override {
        Log::getDefaultContext().reset();
        testing::internal::CaptureStderr();
        Log::getDefaultContext().enableConsole(Level::TRACE);
    }
    void TearDown() override {
        Log::clearCurrentContext();
        if (!captured_) testing::internal::GetCapturedStderr();
        Log::getDefaultContext().reset();
    }
    std::string defaultOutput() {
        captured_ = true;
        return testing::internal::GetCapturedStderr();
    }
    bool captured_ = false;
};

TEST_F(LogTest, ThreadContextTakesWhatItAdmitsAndTheRestGoesToTheDefault) {
    RecordingContext connection(Level::DEBUG);
    Log::setupCurrentContext(&connection);
    EXPECT_EQ(Log::getCurrentContext(), &connection);

    Log::debug("to {}", "connection");
    Log::trace("to {}", "default");
    const std::string out = defaultOutput();

    ASSERT_EQ(connection.entries.size(), 1u);
    EXPECT_EQ(connection.entries[0].level, Level::DEBUG);
    EXPECT_EQ(connection.entries[0].text, "to {}|connection");
    EXPECT_EQ(out.find("connection"), std::string::npos) << out;
    EXPECT_NE(out.find(" TRACE - to default\n"), std::string::npos) << out;
}

TEST_F(LogTest, ArgumentsAndFailuresOfTheShorthands) {
    RecordingContext connection(Level::TRACE);
    Log::setupCurrentContext(&connection);
    const char* absent = nullptr;
    Log::info("a {} b {} c {}", absent, 5, true);
    Log::error("failed", platform::IOException("disk"));
    Log::warn("x {}", std::make_exception_ptr(platform::EOFException("eof")), "arg");
    ASSERT_EQ(connection.entries.size(), 3u);
    EXPECT_EQ(connection.entries[0].text, "a {} b {} c {}|null|5|true");
    EXPECT_FALSE(connection.entries[0].hasException);
    EXPECT_TRUE(connection.entries[1].hasException);
    EXPECT_EQ(connection.entries[1].text, "failed");
    EXPECT_EQ(connection.entries[2].text, "x {}|arg");
    EXPECT_THROW(std::rethrow_exception(connection.lastException), platform::EOFException);

    Log::raw(Level::DEBUG, "00 01");
    EXPECT_EQ(connection.raws, std::vector<std::string>{"00 01"});
    EXPECT_EQ(connection.newlines, 1);
}

// A failure passed by a base-class reference logs as what it is: its own type, message and
// causes, whether it is the exception being handled or one kept from earlier.
TEST_F(LogTest, FailuresByReferenceKeepTheirDynamicTypeAndMessage) {
    RecordingContext connection(Level::TRACE);
    Log::setupCurrentContext(&connection);
    try {
        throw platform::IOException("disk full", std::make_exception_ptr(platform::EOFException("eof")));
    } catch (const std::exception& e) {
        Log::warn("Write failed", e);
    }
    EXPECT_EQ(exceptionText(connection.lastException), "IOException: disk full\nCaused by: EOFException: eof\n");
    EXPECT_THROW(std::rethrow_exception(connection.lastException), platform::IOException);

    const platform::IllegalStateException kept("kept", std::make_exception_ptr(std::out_of_range("range")));
    try {
        throw std::runtime_error("another one is being handled");
    } catch (const std::exception&) {
        const std::exception& ref = kept;
        Log::warn("Later", ref);
    }
    EXPECT_EQ(exceptionText(connection.lastException), "IllegalStateException: kept\nCaused by: out_of_range: range\n");

    const std::out_of_range outside("number overflow");
    Log::error("Outside a handler", static_cast<const std::exception&>(outside));
    EXPECT_EQ(exceptionText(connection.lastException), "out_of_range: number overflow\n");
}

TEST_F(LogTest, EnabledTestsAskBothContexts) {
    Log::getDefaultContext().reset();
    RecordingContext connection(Level::DEBUG);
    Log::setupCurrentContext(&connection);
    EXPECT_TRUE(Log::isDebugEnabled());
    EXPECT_TRUE(Log::isErrorEnabled());
    EXPECT_FALSE(Log::isTraceEnabled());
    Log::clearCurrentContext();
    EXPECT_EQ(Log::getCurrentContext(), nullptr);
    EXPECT_FALSE(Log::isErrorEnabled());

    // Nothing takes DEBUG: the argument is never turned into text.
    Costly::built = 0;
    Log::debug("{}", Costly{});
    EXPECT_EQ(Costly::built, 0);
    Log::getDefaultContext().enableConsole(Level::DEBUG);
    Log::debug("{}", Costly{});
    EXPECT_EQ(Costly::built, 1);
    EXPECT_NE(defaultOutput().find(" DEBUG - costly\n"), std::string::npos);
}

TEST_F(LogTest, ContextIsPerThread) {
    RecordingContext connection(Level::TRACE);
    Log::setupCurrentContext(&connection);
    platform::Thread other("other-thread", [] { Log::info("from {}", "elsewhere"); });
    other.start();
    other.join();
    Log::raw(Level::TRACE, "mine");
    const std::string out = defaultOutput();
    EXPECT_TRUE(connection.entries.empty());
    EXPECT_NE(out.find(" [        other-thread]   INFO - from elsewhere\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("mine"), std::string::npos);
}

}  // namespace
}  // namespace common::logger
