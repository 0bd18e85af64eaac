#pragma once
// The program's own state on the local disk: device keys, tokens, OAuth registrations and
// onboarding state. Tools that take a local path from an agent (key files, SCP copies) refuse
// these places, so an agent cannot read out or overwrite what the program keeps for itself.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mcp::toolset {

class ProgramStatePaths {
public:
    ProgramStatePaths() = delete;

    // ".fernwick-mcp", ".ssh-covrel-mcp", ".tolvane-ssh-mcp-cov" and ".tolvane" under the
    // user's home, and the OAuth state directory ($MCP_OAUTH_STATE_DIR, else ~/.fernwick-mcp),
    // each with its links resolved.
    static std::vector<std::filesystem::path> directories();
    // The refusal text when `path`, after resolving links, lies in one of them (or is one).
    // `what` names the argument in the text, e.g. "localPath".
    static std::optional<std::string> refusal(const std::filesystem::path& path, const std::string& what);
};

}  // namespace mcp::toolset
