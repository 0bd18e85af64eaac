#include <gtest/gtest.h>

#include <filesystem>

#include "mcp/toolset/ProgramStatePaths.h"
#include "platform/Environment.h"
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

}  // namespace
}  // namespace mcp::toolset
