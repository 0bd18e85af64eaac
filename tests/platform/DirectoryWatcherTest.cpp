#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/DirectoryWatcher.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Thread.h"
#include "support/TempDir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DirectoryWatcherTest : public ::testing::Test {
protected:
    // Polls until a MODIFIED event for `name` arrives; false after two seconds.
    bool awaitModified(const std::string& name, const fs::path& directory) {
        auto end = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& e : watcher_.poll(25)) {
                seen_.push_back(e);
                if (e.kind == DirectoryEvent::Kind::MODIFIED && e.name == name && e.directory == directory) return true;
            }
        }
        return false;
    }

    test_support::TempDir dir_{"platform-watch"};
    DirectoryWatcher watcher_;
    std::vector<DirectoryEvent> seen_;
};

TEST_F(DirectoryWatcherTest, WritingAFileInAWatchedDirectoryIsAModification) {
    watcher_.watch(dir_.path());
    watcher_.watch(dir_.path());  // a second watch of the same directory is harmless
    {
        std::ofstream out(dir_ / "logging.properties");
        out << "tolvane.log.console=true\n";
    }
    EXPECT_TRUE(awaitModified("logging.properties", dir_.path()));

    // Appending to the file again reports it again.
    seen_.clear();
    {
        std::ofstream out(dir_ / "logging.properties", std::ios::app);
        out << "tolvane.log.console.level=DEBUG\n";
    }
    EXPECT_TRUE(awaitModified("logging.properties", dir_.path()));
}

TEST_F(DirectoryWatcherTest, RenamingATemporaryFileOntoTheNameReportsTheName) {
    {
        std::ofstream out(dir_ / "ssh.cfg");
        out << "old\n";
    }
    watcher_.watch(dir_.path());
    {
        std::ofstream out(dir_ / "ssh.cfg.swp");
        out << "new\n";
    }
    fs::rename(dir_ / "ssh.cfg.swp", dir_ / "ssh.cfg");
    EXPECT_TRUE(awaitModified("ssh.cfg", dir_.path()));

    // The atomic writer saves the same way.
    seen_.clear();
    writeFileAtomically(dir_ / "ssh.cfg", "newer\n", false);
    EXPECT_TRUE(awaitModified("ssh.cfg", dir_.path()));
}

TEST_F(DirectoryWatcherTest, EventsNameTheDirectoryTheyHappenedIn) {
    createDirectories(dir_ / "one", false);
    createDirectories(dir_ / "two", false);
    watcher_.watch(dir_ / "one");
    watcher_.watch(dir_ / "two");
    writeFileAtomically(dir_ / "two" / "f", "x", false);
    EXPECT_TRUE(awaitModified("f", dir_ / "two"));
    for (const auto& e : seen_)
        EXPECT_EQ(e.directory, dir_ / "two");
}

TEST_F(DirectoryWatcherTest, PollWithNothingToReportWaitsForItsTimeout) {
    watcher_.watch(dir_.path());
    auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(watcher_.poll(40).empty());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 35ms);
}

TEST_F(DirectoryWatcherTest, CloseEndsAPollInAnotherThread) {
    watcher_.watch(dir_.path());
    std::atomic<bool> returned{false};
    std::vector<DirectoryEvent> events{{DirectoryEvent::Kind::OVERFLOW, {}, {}}};
    Thread poller("poller", [&] {
        events = watcher_.poll(30'000);
        returned = true;
    });
    poller.start();
    std::this_thread::sleep_for(30ms);
    auto begin = std::chrono::steady_clock::now();
    watcher_.close();
    poller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(events.empty());

    EXPECT_TRUE(watcher_.isClosed());
    EXPECT_TRUE(watcher_.poll(1000).empty());
    EXPECT_THROW(watcher_.watch(dir_.path()), IOException);
    watcher_.close();
}

TEST_F(DirectoryWatcherTest, WatchingAMissingOrPlainPathFails) {
    EXPECT_THROW(watcher_.watch(dir_ / "missing"), FileNotFoundException);
    writeFileAtomically(dir_ / "plain", "x", false);
    EXPECT_THROW(watcher_.watch(dir_ / "plain"), IOException);
}

TEST_F(DirectoryWatcherTest, ARemovedDirectoryStopsReportingWithoutHarm) {
    createDirectories(dir_ / "gone", false);
    watcher_.watch(dir_ / "gone");
    fs::remove_all(dir_ / "gone");
    // The removal's own notices are drained; nothing for the removed directory is reported.
    for (int i = 0; i < 3; ++i) {
        for (const auto& e : watcher_.poll(20))
            EXPECT_NE(e.kind, DirectoryEvent::Kind::MODIFIED) << e.name;
    }
    createDirectories(dir_ / "gone", false);
    watcher_.watch(dir_ / "gone");
    writeFileAtomically(dir_ / "gone" / "again", "x", false);
    EXPECT_TRUE(awaitModified("again", dir_ / "gone"));
}

}  // namespace
}  // namespace platform
