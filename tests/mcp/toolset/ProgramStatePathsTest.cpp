#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "mcp/toolset/ProgramStatePaths.h"
#include "platform/Environment.h"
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

}  // namespace
}  // namespace mcp::toolset
