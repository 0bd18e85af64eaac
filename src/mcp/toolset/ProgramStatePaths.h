#pragma once
// The program's own state on the local disk: device keys, tokens, OAuth registrations, known
// hosts and onboarding state, where the running program keeps them as configured, its log files
// (which carry the setup address) and its own /proc entries (memory, environment, descriptors).
// Tools that take a local path from an agent (key files, SCP copies, unix sockets bound here)
// refuse these places, so an agent cannot read out or overwrite what the program keeps for
// itself; writes are refused in ~/.ssh too, where a planted key or host key would be trusted.
//
// Threads: any; the configured paths are guarded by a lock of their own (a leaf).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mcp::toolset {

class ProgramStatePaths {
public:
    ProgramStatePaths() = delete;

    // ".fernwick-mcp", ".ssh-covrel-mcp", ".tolvane-ssh-mcp-cov" and ".tolvane" under the
    // user's home, the OAuth state directory ($MCP_OAUTH_STATE_DIR, else ~/.fernwick-mcp), the
    // program's known-hosts file as configured and every path given to addConfigured, each with
    // its links resolved.
    static std::vector<std::filesystem::path> directories();
    // Adds a state path the running program was configured with (such as --oauth-state-dir).
    static void addConfigured(const std::filesystem::path& path);
    // The logging's files as configured now (each output's file and its rolled copies, the
    // logging configuration) and the files standard output and standard error are redirected
    // to, each with its links resolved.
    static std::vector<std::filesystem::path> logFiles();
    // The refusal text when `path`, after resolving links, lies in one of them (or is one), is a
    // log file, or passes through this process's /proc entries on the way; for a write
    // (`writing`) also in ~/.ssh. `what` names the argument in the text, e.g.
    // "localPath".
    static std::optional<std::string> refusal(const std::filesystem::path& path, const std::string& what,
                                              bool writing = false);
};

}  // namespace mcp::toolset
