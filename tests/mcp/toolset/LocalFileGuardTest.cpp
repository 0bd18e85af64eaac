// The local-file guard judges the object the kernel opened, not the name it was given: a link
// swapped in after the check by name, ".." applied after a link (also through another process's
// /proc cwd link), a hard link to the log or a state file, and the program's files that do not
// exist yet, known by their directory and name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "mcp/toolset/LocalFileGuard.h"
#include "mcp/toolset/ProgramStatePaths.h"
#include "platform/Errors.h"
#include "platform/LocalDescriptor.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using platform::LocalDescriptor;
using test_support::runShell;
using test_support::shellQuote;

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

// Why reading `path` through the guard was refused, or nothing when it was read.
std::optional<std::string> readRefusal(const fs::path& path) {
    try {
        LocalFileGuard::readFile(path, "privateKeyPath");
        return std::nullopt;
    } catch (const platform::IllegalArgumentException& e) {
        return e.what();
    }
}

// A process other than this one whose working directory is `directory`; ended with the fixture.
class OtherProcess {
public:
    explicit OtherProcess(const fs::path& directory, const fs::path& pidFile) {
        // The shell changes directory before it starts the sleeper, so its cwd is set from the start.
        EXPECT_EQ(
            runShell("cd " + shellQuote(directory.string()) + " && { sleep 120 </dev/null >/dev/null 2>&1 & echo $! >" +
                     shellQuote(pidFile.string()) + "; }"),
            0);
        std::ifstream(pidFile) >> pid_;
    }
    ~OtherProcess() { runShell("kill " + pid_ + " 2>/dev/null"); }
    const std::string& pid() const { return pid_; }

private:
    std::string pid_;
};

class LocalFileGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(scratch / "logs");
        fs::create_directories(scratch / "work");
        fs::create_directories(scratch / "links");
        fs::create_directories(scratch / "state");
        context.enableFile(common::logger::Level::WARN, log, 1, 1 << 20);
        common::logger::Log::warn("a line so the log exists");
        ProgramStatePaths::addConfigured(scratch / "state");
        writeText(scratch / "state" / "secret", "state");
        writeText(scratch / "work" / "plain", "plain");
    }
    void TearDown() override { context.loadFile(); }

    test_support::TempDir scratch{"local-guard"};
    common::logger::DefaultLoggerContext& context = common::logger::Log::getDefaultContext();
    const fs::path log = scratch / "logs" / "node.log";
};

TEST_F(LocalFileGuardTest, ReadsAreJudgedByWhatTheKernelOpened) {
    const std::string base = scratch.path().filename().string();
    // A link to the working directory, then "..": by text that is scratch/links, to the kernel
    // the directory above scratch.
    fs::create_directory_symlink(scratch / "work", scratch / "links" / "cwd");
    const fs::path dotDotAfterLink = scratch / "links" / "cwd" / ".." / ".." / base / "logs" / "node.log";
    fs::create_hard_link(log, scratch / "work" / "log-link");
    fs::create_hard_link(scratch / "state" / "secret", scratch / "work" / "state-link");
    OtherProcess other(scratch / "logs", scratch / "pid");
    const fs::path viaOtherCwd = fs::path("/proc") / other.pid() / "cwd" / ".." / "logs" / "node.log";
    // Swapped in after the name was judged: the check by name passed a plain file.
    writeText(scratch / "work" / "swapped", "innocent");
    ASSERT_FALSE(ProgramStatePaths::refusal(scratch / "work" / "swapped", "privateKeyPath"));
    fs::remove(scratch / "work" / "swapped");
    fs::create_symlink(log, scratch / "work" / "swapped");

    struct Case {
        const char* name;
        fs::path path;
        const char* refusal;  // how the refusal starts; nullptr for a file that is read
    };
    const std::vector<Case> cases{
        {"a link swapped in after the check", scratch / "work" / "swapped",
         "privateKeyPath names the program's own log"},
        {"'..' after a link", dotDotAfterLink, "privateKeyPath names the program's own log"},
        {"another process's cwd, then '..'", viaOtherCwd, "privateKeyPath names the program's own log"},
        {"a hard link to the log", scratch / "work" / "log-link", "privateKeyPath names the program's own log"},
        {"a hard link to a state file", scratch / "work" / "state-link",
         "privateKeyPath names the program's own state"},
        {"the process's own entries", "/proc/self/environ", "privateKeyPath names this program's own process entries"},
        {"a plain file", scratch / "work" / "plain", nullptr},
        {"a plain file through '..'", scratch / "links" / "cwd" / ".." / "work" / "plain", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> refused = readRefusal(c.path);
        if (!c.refusal) {
            EXPECT_FALSE(refused) << *refused;
            continue;
        }
        ASSERT_TRUE(refused) << c.path;
        EXPECT_EQ(refused->rfind(c.refusal, 0), 0u) << *refused;
    }
    // The names that slipped past the check by text are still passed by it: the guard is what stops them.
    EXPECT_FALSE(ProgramStatePaths::refusal(dotDotAfterLink, "privateKeyPath"));
    EXPECT_FALSE(ProgramStatePaths::refusal(scratch / "work" / "log-link", "privateKeyPath"));
}

// An entry to be created or replaced in an opened directory: the program's files that do not
// exist yet by directory and name (however the directory was reached), what stands there now by
// identity, and directories inside the state by their ancestry.
TEST_F(LocalFileGuardTest, EntriesToCreateAreJudgedByTheirDirectoryAndName) {
    const fs::path config = context.getConfigFile();
    ASSERT_FALSE(fs::exists(config)) << "the logging configuration is one the program has not got yet";
    fs::create_directory_symlink(config.parent_path(), scratch / "links" / "to-config-dir");
    fs::create_hard_link(log, scratch / "work" / "log-link");
    fs::create_directories(scratch / "state" / "deep" / "er");
    fs::create_directory_symlink(scratch / "state" / "deep", scratch / "links" / "to-state");

    struct Case {
        const char* name;
        fs::path directory;
        std::string entry;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"the logging configuration, not yet written", config.parent_path(), config.filename().string(),
         "localPath names the program's own log"},
        {"the same through a link to its directory", scratch / "links" / "to-config-dir", config.filename().string(),
         "localPath names the program's own log"},
        {"a rolled log not yet written", scratch / "logs", "node.1.log", "localPath names the program's own log"},
        {"a hard link to the log standing there", scratch / "work", "log-link",
         "localPath names the program's own log"},
        {"a directory inside the state, through a link", scratch / "links" / "to-state" / "er", "new",
         "localPath names the program's own state"},
        {"another name beside the configuration", scratch / "links" / "to-config-dir", "other.properties", nullptr},
        {"a plain directory", scratch / "work", "new", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalDescriptor directory = LocalDescriptor::open(c.directory, LocalDescriptor::Kind::DIRECTORY);
        const std::optional<std::string> refused = LocalFileGuard::refusalOfEntry(directory, c.entry, "localPath");
        if (!c.refusal) {
            EXPECT_FALSE(refused) << *refused;
            continue;
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->rfind(c.refusal, 0), 0u) << *refused;
    }
    // A unix socket is placed the same way.
    EXPECT_THROW(LocalFileGuard::socketPath(scratch / "links" / "to-state" / "sock", "bindPath"),
                 platform::IllegalArgumentException);
    EXPECT_EQ(LocalFileGuard::socketPath(scratch / "links" / "to-state" / ".." / ".." / "work" / "sock", "bindPath"),
              (fs::canonical(scratch / "work") / "sock").string());
}

}  // namespace
}  // namespace mcp::toolset
