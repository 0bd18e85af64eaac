// Loading the logging configuration: outputs, keys, tokens, fallbacks and failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/LoggerTestSupport.h"
#include "platform/Properties.h"

namespace common::logger {
namespace {

using namespace common::logger::test;
namespace fs = std::filesystem;
using platform::ScopedSystemProperty;

class DefaultLoggerContextTest : public ::testing::Test {
protected:
    fs::path config(const std::string& text) {
        writeText(dir / "logging.properties", text);
        return dir / "logging.properties";
    }
    std::unique_ptr<DefaultLoggerContext> load(const fs::path& file) {
        return std::make_unique<DefaultLoggerContext>(file, false, nullptr, clock);
    }
    std::string reloadedLine(const fs::path& file) {
        return "   INFO - Reloaded logging configuration " + file.filename().string() + " [" + file.string() + "]\n";
    }
    TempDir dir;
    platform::ManualClock clock;
};

TEST_F(DefaultLoggerContextTest, ConsoleEnabledByUpperCaseTrue) {
    const fs::path file = config("tolvane.log.console=TRUE\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto context = load(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const auto firstEnd = err.find("\n");
    ASSERT_NE(firstEnd, std::string::npos) << err;
    EXPECT_EQ(messagePart(err.substr(0, firstEnd + 1)), "Console logging enabled\n");
    const std::string second = err.substr(firstEnd + 1);
    EXPECT_EQ(second.substr(second.size() - reloadedLine(file).size()), reloadedLine(file)) << second;
    EXPECT_TRUE(context->isLogging(Level::INFO));
    EXPECT_FALSE(context->isLogging(Level::DEBUG));
}

TEST_F(DefaultLoggerContextTest, FileOutputFromTheConfiguration) {
    ScopedSystemProperty logDir("tolvane.test.logdir", dir.path().string());
    const fs::path file = config(
        "tolvane.log.file = true\n"
        "tolvane.log.file.level = DEBUG\n"
        "tolvane.log.file.path = ${tolvane.test.logdir}/logs/x.log\n"
        "tolvane.log.file.maxSize = 1KB\n");
    auto context = load(file);
    const std::string text = readText(dir / "logs/x.log");
    EXPECT_NE(text.find(reloadedLine(file)), std::string::npos) << text;
    EXPECT_TRUE(context->isLogging(Level::DEBUG));
    EXPECT_FALSE(context->isLogging(Level::TRACE));

    context->log(Level::DEBUG, "kept {}", nullptr, std::vector<std::string>{"1"});
    context->log(Level::TRACE, "dropped", nullptr, {});
    EXPECT_NE(readText(dir / "logs/x.log").find("  DEBUG - kept 1\n"), std::string::npos);
    EXPECT_EQ(readText(dir / "logs/x.log").find("dropped"), std::string::npos);
}

TEST_F(DefaultLoggerContextTest, UnknownTokenStaysInThePath) {
    const fs::path file = config("tolvane.log.file=true\ntolvane.log.file.path=" + dir.path().string() +
                                 "/${tolvane.no.such.property}/y.log\n");
    auto context = load(file);
    EXPECT_TRUE(fs::exists(dir / "${tolvane.no.such.property}" / "y.log"));
}

TEST_F(DefaultLoggerContextTest, TokenReplacement) {
    ScopedSystemProperty v("tolvane.test.v", "V");
    ScopedSystemProperty rec("tolvane.test.rec", "${tolvane.test.v}");
    const fs::path file = config(
        "a=${tolvane.test.v}/x\n"
        "b=${tolvane.no.such}/x\n"
        "c=${}\n"
        "d=${tolvane.test.v\n"
        "e=${tolvane.test.rec}\n"
        "f=no token\n"
        "g=${tolvane.test.v}${tolvane.test.v}-$x-${tolvane.test.v}\n"
        "h=${user.home}/app.log\n");
    auto context = load(file);
    EXPECT_EQ(context->getProperty("a", ""), "V/x");
    EXPECT_EQ(context->getProperty("b", ""), "${tolvane.no.such}/x");
    EXPECT_EQ(context->getProperty("c", ""), "${}");
    EXPECT_EQ(context->getProperty("d", ""), "${tolvane.test.v");
    EXPECT_EQ(context->getProperty("e", ""), "${tolvane.test.v}");  // replaced once, not again
    EXPECT_EQ(context->getProperty("f", ""), "no token");
    EXPECT_EQ(context->getProperty("g", ""), "VV-$x-V");
    EXPECT_EQ(context->getProperty("h", ""), platform::SystemProperties::get("user.home").value() + "/app.log");
    EXPECT_EQ(context->getProperty("missing", "${tolvane.test.v}!"), "V!");
}

TEST_F(DefaultLoggerContextTest, WithoutAFileTheLiveProcessPropertiesApply) {
    ScopedSystemProperty on("tolvane.log.file", "true");
    ScopedSystemProperty path("tolvane.log.file.path", (dir / "sys.log").string());
    auto context = load(dir / "absent.properties");
    EXPECT_NE(readText(dir / "sys.log").find(reloadedLine(dir / "absent.properties")), std::string::npos);
    ScopedSystemProperty later("tolvane.test.live", "seen");
    EXPECT_EQ(context->getProperty("tolvane.test.live", "unset"), "seen");
}

TEST_F(DefaultLoggerContextTest, DefaultFileIsInTheWorkingDirectory) {
    ScopedSystemProperty on("tolvane.log.file", "true");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        auto context = load("logging.properties");
        EXPECT_EQ(context->getConfigFile(), dir / "logging.properties");
        EXPECT_TRUE(context->isLogging(Level::INFO));
        EXPECT_FALSE(context->isLogging(Level::DEBUG));
    }
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(dir / "brenlow.log"));
}

TEST_F(DefaultLoggerContextTest, BadValuesFallBackToTheKeyDefaultWithANote) {
    const fs::path file = config("tolvane.log.file=true\ntolvane.log.file.path=" + (dir / "bad.log").string() +
                                 "\ntolvane.log.file.level=verbose\n"
                                 "tolvane.log.file.maxFiles=ten\ntolvane.log.file.maxSize=20 MB\n");
    testing::internal::CaptureStderr();
    auto context = load(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Invalid value \"verbose\" for tolvane.log.file.level; using INFO\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid value \"ten\" for tolvane.log.file.maxFiles; using 10\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Invalid value \"20 MB\" for tolvane.log.file.maxSize; using 20MB\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "bad.log"));
    EXPECT_TRUE(context->isLogging(Level::INFO));
    EXPECT_FALSE(context->isLogging(Level::DEBUG));
}

TEST_F(DefaultLoggerContextTest, FileThatCannotBeCreatedLeavesTheConsole) {
    writeText(dir / "plain", "x");
    const fs::path file = config(
        "tolvane.log.console=true\ntolvane.log.console.level=ERROR\ntolvane.log.file=true\n"
        "tolvane.log.file.path=" +
        (dir / "plain/x.log").string() + "\n");
    testing::internal::CaptureStderr();
    auto context = load(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error logging to file\n"), std::string::npos) << err;
    EXPECT_TRUE(context->isLogging(Level::ERROR));
    EXPECT_FALSE(context->isLogging(Level::INFO));
}

TEST_F(DefaultLoggerContextTest, UnreadableOrMalformedFileKeepsWhatWasRead) {
    fs::create_directory(dir / "dir.properties");
    testing::internal::CaptureStderr();
    auto unreadable = load(dir / "dir.properties");
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(unreadable->isLogging(Level::ERROR));

    const fs::path file = config("tolvane.log.console=true\nbroken=\\u12G4\ntolvane.log.console.level=TRACE\n");
    testing::internal::CaptureStderr();
    auto partial = load(file);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Malformed \\uxxxx encoding."), std::string::npos) << err;
    EXPECT_TRUE(partial->isLogging(Level::INFO));
    EXPECT_FALSE(partial->isLogging(Level::DEBUG));
}

TEST_F(DefaultLoggerContextTest, EnableConsoleTwiceKeepsTheFirstLevel) {
    auto context = load(config(""));
    EXPECT_FALSE(context->isLogging(Level::ERROR));
    testing::internal::CaptureStderr();
    context->enableConsole(Level::INFO);
    context->enableConsole(Level::TRACE);
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "Console logging enabled"), 1u);
    EXPECT_TRUE(context->isLogging(Level::INFO));
    EXPECT_FALSE(context->isLogging(Level::DEBUG));
}

TEST_F(DefaultLoggerContextTest, ResetSilencesUntilTheNextLoad) {
    const fs::path file = config("tolvane.log.file=true\ntolvane.log.file.path=" + (dir / "r.log").string() + "\n");
    auto context = load(file);
    const auto size = fs::file_size(dir / "r.log");
    context->reset();
    EXPECT_FALSE(context->isLogging(Level::ERROR));
    context->log(Level::ERROR, "lost", nullptr, {});
    EXPECT_EQ(fs::file_size(dir / "r.log"), size);
    context->loadFile();
    EXPECT_EQ(count(readText(dir / "r.log"), "Reloaded logging configuration"), 2u);
}

TEST_F(DefaultLoggerContextTest, EachOutputKeepsToItsLevel) {
    const fs::path file = config(
        "tolvane.log.console=true\ntolvane.log.console.level=TRACE\ntolvane.log.file=true\n"
        "tolvane.log.file.level=INFO\ntolvane.log.file.path=" +
        (dir / "f.log").string() + "\n");
    testing::internal::CaptureStderr();
    auto context = load(file);
    const auto size = fs::file_size(dir / "f.log");
    context->log(Level::DEBUG, "debug only on the console", nullptr, {});
    context->rawLine(Level::TRACE, "00 11 22");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("debug only on the console"), std::string::npos);
    EXPECT_NE(err.find("\n00 11 22\n\n"), std::string::npos);
    EXPECT_EQ(fs::file_size(dir / "f.log"), size);
    EXPECT_TRUE(context->isLogging(Level::TRACE));
}

}  // namespace
}  // namespace common::logger
