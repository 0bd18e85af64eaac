// The console output writes to standard error only: standard output is the MCP stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logger/ConsoleLoggingContext.h"
#include "common/logger/LoggerTestSupport.h"

namespace common::logger {
namespace {

using namespace common::logger::test;

TEST(ConsoleLoggingContextTest, WritesAdmittedEntriesToStandardErrorOnly) {
    ConsoleLoggingContext console(Level::INFO);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    console.log(Level::INFO, "hello {}", nullptr, std::vector<std::string>{"world"});
    console.log(Level::DEBUG, "too verbose", nullptr, {});
    console.raw(Level::INFO, "dump");
    console.raw(Level::TRACE, "hidden dump");
    console.newline();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "");
    EXPECT_EQ(count(err, "\n"), 4u) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos) << "entries end with the platform's line ending";
    EXPECT_NE(err.find(" [                main]   INFO - hello world\n"), std::string::npos) << err;
    EXPECT_NE(err.find("   INFO - \ndump\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("too verbose"), std::string::npos);
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_EQ(err.substr(err.size() - 2), "\n\n");
}

}  // namespace
}  // namespace common::logger
