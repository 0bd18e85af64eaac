// The rolling file output: appending, rolling, recreation, failures, idle close, permissions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/FileLoggingContext.h"
#include "common/logger/LoggerTestSupport.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Thread.h"

namespace common::logger {
namespace {

using namespace common::logger::test;
namespace fs = std::filesystem;

class FileLoggingContextTest : public ::testing::Test {
protected:
    std::unique_ptr<FileLoggingContext> open(const std::string& name, Level level = Level::INFO,
                                             std::int64_t maxSize = 1'000'000, int maxFiles = 3) {
        return std::make_unique<FileLoggingContext>(level, dir / name, maxFiles, maxSize, clock);
    }
    TempDir dir;
    platform::ManualClock clock;
};

// On the main thread, a one-character INFO message makes an entry of exactly 59 bytes.
constexpr std::size_t ENTRY = 59;

TEST_F(FileLoggingContextTest, EntriesAppendAndSurviveReopening) {
    writeText(dir / "app.log", "earlier\n");
    {
        auto log = open("app.log");
        log->log(Level::INFO, "one {}", nullptr, std::vector<std::string>{"1"});
        log->log(Level::WARN, "two", nullptr, {});
    }
    const std::string text = readText(dir / "app.log");
    EXPECT_EQ(text.rfind("earlier\n", 0), 0u);
    EXPECT_EQ(count(text, "\n"), 3u);
    EXPECT_NE(text.find("   INFO - one 1\n"), std::string::npos);
    EXPECT_NE(text.find("   WARN - two\n"), std::string::npos);
}

TEST_F(FileLoggingContextTest, RollsWhenLongerThanMaxSizeBeforeAWrite) {
    ASSERT_EQ(DefaultLoggerContext::prepareLog(Level::INFO, "x", nullptr, {}).size(), ENTRY);
    auto log = open("roll.log", Level::INFO, 100);
    log->log(Level::INFO, "a", nullptr, {});
    EXPECT_EQ(fs::file_size(dir / "roll.log"), ENTRY);
    log->log(Level::INFO, "b", nullptr, {});  // finds 59 bytes, not above 100
    EXPECT_EQ(fs::file_size(dir / "roll.log"), 2 * ENTRY);
    log->log(Level::INFO, "c", nullptr, {});  // finds 118 bytes: rolls first
    EXPECT_EQ(fs::file_size(dir / "roll.log"), ENTRY);
    ASSERT_TRUE(fs::exists(dir / "roll.1.log"));
    EXPECT_EQ(fs::file_size(dir / "roll.1.log"), 2 * ENTRY);
    EXPECT_NE(readText(dir / "roll.log").find(" - c\n"), std::string::npos);
    EXPECT_NE(readText(dir / "roll.1.log").find(" - b\n"), std::string::npos);
}

TEST_F(FileLoggingContextTest, DeletedFileIsRecreatedAndReplacedFileReopened) {
    auto log = open("app.log");
    log->log(Level::INFO, "first", nullptr, {});
    fs::remove(dir / "app.log");
    log->log(Level::INFO, "second", nullptr, {});
    std::string text = readText(dir / "app.log");
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find(" - second\n"), std::string::npos);

    // Replaced by a shorter file: the open handle is longer, so the output reopens and appends to it.
    writeText(dir / "app.log", "short\n");
    log->log(Level::INFO, "third", nullptr, {});
    text = readText(dir / "app.log");
    EXPECT_EQ(text.rfind("short\n", 0), 0u);
    EXPECT_NE(text.find(" - third\n"), std::string::npos);
    EXPECT_EQ(text.find("second"), std::string::npos);
}

TEST_F(FileLoggingContextTest, KeepsToItsOwnLevel) {
    auto log = open("error.log", Level::ERROR);
    log->log(Level::INFO, "info", nullptr, {});
    log->log(Level::DEBUG, "debug", nullptr, {});
    log->raw(Level::TRACE, "00 01 02");
    EXPECT_EQ(fs::file_size(dir / "error.log"), 0u);
    log->log(Level::ERROR, "error", nullptr, {});
    EXPECT_NE(readText(dir / "error.log").find(" ERROR - error\n"), std::string::npos);
    EXPECT_FALSE(log->isLogging(Level::WARN));
    EXPECT_TRUE(log->isLogging(Level::ERROR));
}

TEST_F(FileLoggingContextTest, RawAndNewline) {
    auto log = open("raw.log", Level::TRACE);
    log->raw(Level::TRACE, "00 01 02");
    log->newline();
    const std::string text = readText(dir / "raw.log");
    EXPECT_EQ(messagePart(text), "\n00 01 02\n");
    EXPECT_EQ(text.substr(24, 33), " [                main]  TRACE - ");
}

TEST_F(FileLoggingContextTest, CreatesOwnerOnlyFileAndMissingDirectories) {
    auto log = open("a/b/deep.log");
    log->log(Level::INFO, "x", nullptr, {});
    ASSERT_TRUE(fs::exists(dir / "a/b/deep.log"));
    EXPECT_EQ(platform::permissionBits(dir / "a/b/deep.log"), 0600u);
    // A rolled-over replacement is owner-only too.
    auto rolling = open("r.log", Level::INFO, 10);
    rolling->log(Level::INFO, "x", nullptr, {});
    rolling->log(Level::INFO, "y", nullptr, {});
    EXPECT_TRUE(fs::exists(dir / "r.1.log"));
    EXPECT_EQ(platform::permissionBits(dir / "r.log"), 0600u);
}

TEST_F(FileLoggingContextTest, ConstructionFailsWhenTheFileCannotBeOpened) {
    writeText(dir / "plain", "not a directory");
    EXPECT_THROW(open("plain/x.log"), platform::IOException);
}

TEST_F(FileLoggingContextTest, IdleFileIsClosedAndReopenedAtTheNextWrite) {
    auto log = open("idle.log");
    log->log(Level::INFO, "a", nullptr, {});
    // Move the open file aside and put a longer one at the path: only a reopen reaches the new file.
    fs::rename(dir / "idle.log", dir / "idle.old");
    writeText(dir / "idle.log", std::string(1000, 'x'));

    clock.advance(FileLoggingContext::IDLE_CLOSE_MILLIS - 1);
    log->log(Level::INFO, "b", nullptr, {});
    EXPECT_NE(readText(dir / "idle.old").find(" - b\n"), std::string::npos);

    clock.advance(FileLoggingContext::IDLE_CLOSE_MILLIS);
    log->log(Level::INFO, "c", nullptr, {});
    EXPECT_EQ(readText(dir / "idle.old").find(" - c\n"), std::string::npos);
    const std::string text = readText(dir / "idle.log");
    EXPECT_EQ(text.rfind(std::string(1000, 'x'), 0), 0u);
    EXPECT_NE(text.find(" - c\n"), std::string::npos);
}

TEST_F(FileLoggingContextTest, WriteFailureIsReportedAndRetriedAfterTheWindow) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    FileLoggingContext log(Level::INFO, "/dev/full", 3, 1'000'000, clock);
    EXPECT_TRUE(log.isLogging(Level::INFO));

    testing::internal::CaptureStderr();
    log.log(Level::INFO, "lost", nullptr, {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to log to full\n", 0), 0u) << err;
    EXPECT_NE(err.find("IOException"), std::string::npos) << err;
    EXPECT_EQ(count(err, "Failed to log to"), 1u);  // the immediate retry fails quietly

    EXPECT_FALSE(log.isLogging(Level::INFO));
    clock.advance(FileLoggingContext::RETRY_MILLIS - 1);
    EXPECT_FALSE(log.isLogging(Level::INFO));
    testing::internal::CaptureStderr();
    log.log(Level::INFO, "dropped", nullptr, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    clock.advance(1);
    EXPECT_TRUE(log.isLogging(Level::INFO));
    EXPECT_FALSE(log.isLogging(Level::DEBUG));
    testing::internal::CaptureStderr();
    log.log(Level::INFO, "tried again", nullptr, {});
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "Failed to log to full"), 1u);
    EXPECT_FALSE(log.isLogging(Level::INFO));
}

TEST_F(FileLoggingContextTest, CloseThenLogReopens) {
    auto log = open("c.log");
    log->log(Level::INFO, "a", nullptr, {});
    log->close();
    log->log(Level::INFO, "b", nullptr, {});
    EXPECT_EQ(fs::file_size(dir / "c.log"), 2 * ENTRY);
}

TEST_F(FileLoggingContextTest, LongEntriesAndManyThreadsDoNotInterleave) {
    auto log = open("big.log", Level::INFO, 1'000'000'000);
    const std::string big(70'000, 'q');  // larger than the writer's buffer
    std::vector<std::unique_ptr<platform::Thread>> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(std::make_unique<platform::Thread>("w" + std::to_string(t), [&] {
            for (int i = 0; i < 10; ++i)
                log->log(Level::INFO, "{}", nullptr, std::vector<std::string>{big});
        }));
        threads.back()->start();
    }
    for (auto& t : threads)
        t->join();
    const std::string text = readText(dir / "big.log");
    std::size_t lines = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t end = text.find("\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        ASSERT_EQ(line.size(), 57 + big.size());
        EXPECT_EQ(line.compare(57, std::string::npos, big), 0);
        ++lines;
        pos = end + 1;
    }
    EXPECT_EQ(lines, 40u);
}

}  // namespace
}  // namespace common::logger
