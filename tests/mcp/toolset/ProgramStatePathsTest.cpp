#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "mcp/toolset/ProgramEndpoints.h"
#include "mcp/toolset/ProgramStatePaths.h"
#include "platform/Environment.h"
#include "platform/Resolver.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

TEST(ProgramStatePathsTest, RefusesTheStateDirectoriesAlsoThroughLinks) {
    const std::filesystem::path home = platform::homeDirectory();
    test_support::TempDir scratch("state-paths");
    // A link to a state directory, even one that does not exist yet, leads into it.
    std::filesystem::create_directory_symlink(home / ".tolvane-ssh-mcp-cov", scratch / "innocent");
    std::filesystem::create_directory_symlink(scratch.path(), scratch / "loop");

    for (const std::filesystem::path& refused :
         {home / ".tolvane", home / ".tolvane" / "known_hosts", home / ".fernwick-mcp" / "srv" / "dpop-key.enc",
          home / ".ssh-covrel-mcp", scratch / "innocent" / "state.json", scratch / "loop" / "innocent" / "x",
          home / "work" / ".." / ".tolvane" / "k"}) {
        auto text = ProgramStatePaths::refusal(refused, "localPath");
        ASSERT_TRUE(text) << refused;
        EXPECT_EQ(text->rfind("localPath names the program's own state (", 0), 0u) << *text;
    }
    for (const std::filesystem::path& allowed :
         {scratch / "file.txt", home / ".tolvanex", home / ".ssh" / "id_ed25519", scratch / "loop" / "file"})
        EXPECT_FALSE(ProgramStatePaths::refusal(allowed, "localPath")) << allowed;
}

// Writes are refused in ~/.ssh too, and wherever the running program keeps its state as
// configured: the known-hosts file it was told to use and the directories it was given.
TEST(ProgramStatePathsTest, RefusesConfiguredStateAndWritesIntoTheUsersSshDirectory) {
    const std::filesystem::path home = platform::homeDirectory();
    test_support::TempDir scratch("state-paths");
    ProgramStatePaths::addConfigured(scratch / "oauth-state");
    std::optional<test_support::ScopedEnvironment> knownHosts;
    knownHosts.emplace("TOLVANE_KNOWN_HOSTS", (scratch / "hosts").string());
    struct Case {
        std::filesystem::path path;
        bool readRefused;
        bool writeRefused;
    };
    for (const Case& c :
         {Case{home / ".ssh" / "authorized_keys", false, true}, Case{home / ".ssh" / "known_hosts", false, true},
          Case{home / ".ssh", false, true}, Case{home / ".sshx" / "file", false, false},
          Case{scratch / "oauth-state" / "oauth-clients.json", true, true}, Case{scratch / "hosts", true, true},
          Case{scratch / "hosts.old", false, false}}) {
        EXPECT_EQ(ProgramStatePaths::refusal(c.path, "localPath").has_value(), c.readRefused) << c.path;
        EXPECT_EQ(ProgramStatePaths::refusal(c.path, "localPath", true).has_value(), c.writeRefused) << c.path;
    }
    knownHosts.reset();
    EXPECT_FALSE(ProgramStatePaths::refusal(scratch / "hosts", "localPath"));
}

// The process's own /proc entries hold its memory, environment and descriptors, whose links lead
// to files (the log among them) that need not be named anywhere else; they are refused under every
// name, reading and writing, while another process's entries and the rest of /proc are not.
TEST(ProgramStatePathsTest, RefusesTheProcessesOwnProcEntriesUnderEveryName) {
    test_support::TempDir scratch("state-paths");
    std::filesystem::create_directory_symlink("/proc/self", scratch / "me");
    const std::string pid = std::to_string(platform::processId());
    for (const std::filesystem::path& refused :
         {std::filesystem::path("/proc/self/environ"), std::filesystem::path("/proc/self/mem"),
          std::filesystem::path("/proc/self/fd/2"), std::filesystem::path("/proc/thread-self/environ"),
          std::filesystem::path("/proc/" + pid + "/cwd/x"), std::filesystem::path("/dev/stderr"),
          std::filesystem::path("/dev/fd/1"), scratch / "me" / "root" / "etc" / "hostname",
          std::filesystem::path("/proc/self/../self/environ")}) {
        for (bool writing : {false, true}) {
            auto text = ProgramStatePaths::refusal(refused, "localPath", writing);
            ASSERT_TRUE(text) << refused;
            EXPECT_EQ(*text,
                      "localPath names this program's own process entries (/proc/self), which tools may not touch");
        }
    }
    for (const std::filesystem::path& allowed :
         {std::filesystem::path("/proc/cpuinfo"), std::filesystem::path("/proc/1/x"),
          std::filesystem::path("/proc/selfish"), scratch / "me-not"})
        EXPECT_FALSE(ProgramStatePaths::refusal(allowed, "localPath")) << allowed;
}

// The log carries the setup address: its file, its rolled copies and the logging configuration
// are refused, also through a link to the file itself (which once resolved to the file's path
// with a trailing separator and slipped past the comparison).
TEST(ProgramStatePathsTest, RefusesTheLogFilesAlsoThroughLinks) {
    test_support::TempDir scratch("state-paths");
    common::logger::DefaultLoggerContext& context = common::logger::Log::getDefaultContext();
    context.enableFile(common::logger::Level::WARN, scratch / "logs" / "node.log", 3, 1 << 20);
    std::filesystem::create_symlink(scratch / "logs" / "node.log", scratch / "to-log");
    for (const std::filesystem::path& refused :
         {scratch / "logs" / "node.log", scratch / "logs" / "node.2.log", scratch / "to-log",
          scratch / "logs" / "." / "node.log", context.getConfigFile()}) {
        auto text = ProgramStatePaths::refusal(refused, "localPath", true);
        ASSERT_TRUE(text) << refused;
        EXPECT_EQ(text->rfind("localPath names the program's own log (", 0), 0u) << *text;
    }
    for (const std::filesystem::path& allowed : {scratch / "logs" / "node.log.txt", scratch / "logs" / "other.log"})
        EXPECT_FALSE(ProgramStatePaths::refusal(allowed, "localPath")) << allowed;
    context.loadFile();
    EXPECT_FALSE(ProgramStatePaths::refusal(scratch / "to-log", "localPath")) << "a log no longer written is a file";
}

// The refusal a tool would answer for dialling the host and port, or the addresses it would dial.
std::string judged(const std::string& host, int port) {
    try {
        std::string dialled;
        for (const platform::InetAddress& address : ProgramEndpoints::judgedAddresses(host, port, "host"))
            dialled += (dialled.empty() ? "" : " ") + address.getHostAddress();
        return dialled;
    } catch (const platform::IllegalArgumentException& e) {
        return std::string("refused: ") + e.what();
    } catch (const platform::UnknownHostException& e) {
        return std::string("unresolved: ") + e.what();
    }
}

// A listening port is refused on every address that reaches this machine, and only while it listens.
TEST(ProgramEndpointsTest, RefusesTheProgramsOwnPortsOnEveryLocalAddress) {
    constexpr int PORT = 47123;
    platform::ScopedResolver names(
        std::make_shared<platform::StaticResolver>(std::map<std::string, std::vector<std::string>>{
            {"elsewhere.test", {"192.0.2.1", "2001:db8::1"}}, {"mixed.test", {"192.0.2.1", "127.0.0.1"}}}));
    EXPECT_EQ(judged("127.0.0.1", PORT), "127.0.0.1");
    EXPECT_FALSE(ProgramEndpoints::listenerRefusal(PORT, "bindPort"));
    ProgramEndpoints::addListeningPort(PORT);
    ProgramEndpoints::addListeningPort(PORT);
    std::vector<std::string> local = {"127.0.0.1", "127.0.0.2", "localhost",        "::1",       "[::1]",
                                      "0.0.0.0",   "::",        "::ffff:127.0.0.1", "mixed.test"};
    for (const platform::InetAddress& address : platform::localInterfaceAddresses())
        local.push_back(address.getHostAddress());
    for (const std::string& host : local)
        EXPECT_EQ(judged(host, PORT).rfind("refused: host names this program's own listening port (", 0), 0u) << host;
    auto listener = ProgramEndpoints::listenerRefusal(PORT, "bindPort");
    ASSERT_TRUE(listener);
    EXPECT_EQ(*listener, "bindPort names this program's own listening port (47123), which tools may not listen on");
    EXPECT_FALSE(ProgramEndpoints::listenerRefusal(PORT + 1, "bindPort"));
    // What is dialled is what was judged, every address in the resolver's order.
    EXPECT_EQ(judged("127.0.0.1", PORT + 1), "127.0.0.1");
    EXPECT_EQ(judged("elsewhere.test", PORT), "192.0.2.1 2001:db8::1") << "another machine";
    // A name that cannot be judged is not dialled, on any port.
    EXPECT_EQ(judged("no-such-host.invalid", PORT + 1).rfind("unresolved: host cannot be resolved: no-such-host", 0),
              0u)
        << judged("no-such-host.invalid", PORT + 1);
    ProgramEndpoints::removeListeningPort(PORT);
    EXPECT_EQ(judged("127.0.0.1", PORT).rfind("refused: ", 0), 0u) << "a second server still listens";
    ProgramEndpoints::removeListeningPort(PORT);
    EXPECT_EQ(judged("127.0.0.1", PORT), "127.0.0.1");
    EXPECT_FALSE(ProgramEndpoints::listenerRefusal(PORT, "bindPort"));
}

}  // namespace
}  // namespace mcp::toolset
