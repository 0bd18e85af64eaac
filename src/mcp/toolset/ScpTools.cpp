// The SCP tools: one upload or download per call, on a fresh SCP client over a registered SSH
// client, run to its end on the calling thread. Local paths may name any place the process can
// reach except the program's own state, which is checked by name for every local file the
// transfer would read or write before anything moves, and again, by what was really opened,
// as the client opens or creates each entry. The SCP client fails every transfer that did not
// complete (a remote error, a short file, a lost connection), so only a whole copy is a success.
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/SshClient.h"
#include "client/scp/GlobRegExpMatching.h"
#include "client/scp/ScpClient.h"
#include "common/files/AbstractFile.h"
#include "mcp/toolset/LocalFileGuard.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ProgramStatePaths.h"
#include "mcp/toolset/ToolCall.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using client::scp::ScpClient;

// A transfer stops between batches once its call is cancelled, and every local entry it opens
// or creates is judged by the object it is when it is opened, whatever was judged by name before.
void stopAtCancellation(ScpClient& scp) {
    scp.setStopCheck([cancellation = ToolCall::cancellation()] { return cancellation && cancellation->isCancelled(); });
    scp.setLocalAccessJudge(std::make_shared<LocalFileGuard>("localPath"));
}

// As many entries as a directory holds: the SCP client's own expansion takes them all too.
constexpr int ALL_CHILDREN = 2147483647;

// A recursive copy reaches everything below the directory, following links as it goes: any
// entry there that leads into the program's state refuses the whole copy. Each directory is
// walked once however many links lead to it, so a tree whose links loop is still walked in
// finite time.
std::optional<std::string> refusalWithin(const fs::path& directory, bool writing = false) {
    std::set<fs::path> walked;
    std::vector<fs::path> pending{directory};
    while (!pending.empty()) {
        const fs::path next = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        if (!walked.insert(fs::weakly_canonical(next, ec)).second || ec) continue;
        // An unreadable part of the tree is the transfer's failure to report, not a refusal.
        fs::directory_iterator entries(next, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
            const fs::path& entry = entries->path();
            if (std::optional<std::string> refused = ProgramStatePaths::refusal(entry, "localPath", writing))
                return refused;
            std::error_code kind;
            if (fs::is_directory(entry, kind)) pending.push_back(entry);
        }
    }
    return std::nullopt;
}

// The local entries an upload of `pattern` sends, expanded as the SCP client expands it: the
// last element is a glob over its directory's entries, relative paths start at the home directory.
std::vector<std::string> uploadMatches(const ScpClient& scp, const std::string& pattern) {
    std::string parent = scp.resolveLocalPath("")->getAbsolutePath();
    std::string namePattern = pattern;
    if (const auto split = pattern.rfind('/'); split != std::string::npos) {
        const std::string directory = pattern.substr(0, split + 1);
        parent = fs::path(directory).is_absolute() ? directory : parent + "/" + directory;
        namePattern = pattern.substr(split + 1);
    }
    client::scp::GlobRegExpMatching::validate(namePattern);
    auto folder = scp.resolveLocalPath(parent);
    if (!folder->isDirectory()) return {};
    return client::scp::GlobRegExpMatching().matchFileNamesWithPattern(folder->getChildren(ALL_CHILDREN), namePattern);
}

std::optional<std::string> uploadRefusal(const std::vector<std::string>& matches, bool recursive) {
    for (const std::string& match : matches) {
        if (std::optional<std::string> refused = ProgramStatePaths::refusal(match, "localPath")) return refused;
        std::error_code ec;
        if (recursive && fs::is_directory(match, ec))
            if (std::optional<std::string> refused = refusalWithin(match)) return refused;
    }
    return std::nullopt;
}

// A download into an existing directory lands in the entry named after the remote path's last
// element; anywhere else it lands at the local path itself.
std::optional<std::string> downloadRefusal(const ScpClient& scp, const std::string& localPath,
                                           const std::string& remotePath, bool recursive) {
    const fs::path destination = scp.resolveLocalPath(localPath)->getAbsolutePath();
    if (std::optional<std::string> refused = ProgramStatePaths::refusal(destination, "localPath", true)) return refused;
    std::error_code ec;
    if (!fs::is_directory(destination, ec)) return std::nullopt;
    const fs::path target = destination / ScpClient::baseNameOf(remotePath);
    if (std::optional<std::string> refused = ProgramStatePaths::refusal(target, "localPath", true)) return refused;
    // A tree received into an existing directory goes where that directory's links lead.
    if (recursive && fs::is_directory(target, ec)) return refusalWithin(target, true);
    return std::nullopt;
}

// The upload always asks the remote scp for a target directory (-d), so a remote path that is no
// directory is refused there with the path and the system's words; say what the agent must change.
bool refusedAsNoDirectory(std::string_view message, const std::string& remotePath) {
    const std::string named = std::string(ScpClient::baseNameOf(remotePath)) + ": ";
    return message.find(named) != std::string_view::npos &&
           (message.find("No such file or directory") != std::string_view::npos ||
            message.find("Not a directory") != std::string_view::npos);
}

// The directory a download to `local` would write in, when it is not there: the local path is
// either an existing directory or a name inside one.
std::optional<std::string> missingLocalDirectory(const std::string& local) {
    const fs::path target(local);
    std::error_code ec;
    if (fs::is_directory(target, ec)) return std::nullopt;
    const fs::path parent = target.parent_path();
    if (parent.empty() || fs::is_directory(parent, ec)) return std::nullopt;
    return parent.string();
}

CallToolResult scpCopyTo(const Json& arguments, support::HandleRegistry& registry) {
    const std::string sshId = *McpToolsetHelpers::stringArg(arguments, "sshHandle", true);
    std::shared_ptr<client::SshClient> ssh = registry.ssh(sshId);
    if (!ssh) return McpToolsetHelpers::error("Unknown sshHandle: " + sshId);
    const std::string localPath = *McpToolsetHelpers::stringArg(arguments, "localPath", true);
    const std::string remotePath = *McpToolsetHelpers::stringArg(arguments, "remotePath", true);
    const bool recursive = McpToolsetHelpers::boolArg(arguments, "recursive", false);
    const std::string local = McpToolsetHelpers::localPath(localPath);

    try {
        ScpClient scp(*ssh);
        stopAtCancellation(scp);
        const std::vector<std::string> matches = uploadMatches(scp, local);
        if (std::optional<std::string> refused = uploadRefusal(matches, recursive))
            return McpToolsetHelpers::error(*refused);
        // Nothing matched: the client's own expansion reports it in its words, after the path as
        // given has been judged like any match.
        if (matches.empty()) {
            if (std::optional<std::string> refused = uploadRefusal({local}, recursive))
                return McpToolsetHelpers::error(*refused);
            scp.put(local, remotePath, recursive);
        } else {
            scp.put(matches, remotePath, recursive);
        }
    } catch (const std::exception& e) {
        if (refusedAsNoDirectory(e.what(), remotePath))
            return McpToolsetHelpers::error("scp_copy_to failed: remotePath must name an existing remote directory (" +
                                            std::string(e.what()) + ")");
        return McpToolsetHelpers::failure("scp_copy_to", e);
    }
    Json result = Json::object();
    result["direction"] = "upload";
    result["localPath"] = localPath;
    result["remotePath"] = remotePath;
    return McpToolsetHelpers::ok(result);
}

CallToolResult scpCopyFrom(const Json& arguments, support::HandleRegistry& registry) {
    const std::string sshId = *McpToolsetHelpers::stringArg(arguments, "sshHandle", true);
    std::shared_ptr<client::SshClient> ssh = registry.ssh(sshId);
    if (!ssh) return McpToolsetHelpers::error("Unknown sshHandle: " + sshId);
    const std::string remotePath = *McpToolsetHelpers::stringArg(arguments, "remotePath", true);
    const std::string localPath = *McpToolsetHelpers::stringArg(arguments, "localPath", true);
    const bool recursive = McpToolsetHelpers::boolArg(arguments, "recursive", false);
    const std::string local = McpToolsetHelpers::localPath(localPath);
    // Said here, before anything is asked of the server: a file that cannot be made here would
    // otherwise fail in words that read like the remote side's.
    if (std::optional<std::string> missing = missingLocalDirectory(local))
        return McpToolsetHelpers::error("scp_copy_from failed: the local directory " + *missing + " does not exist");

    try {
        ScpClient scp(*ssh);
        stopAtCancellation(scp);
        if (std::optional<std::string> refused = downloadRefusal(scp, local, remotePath, recursive))
            return McpToolsetHelpers::error(*refused);
        scp.get(local, remotePath, recursive);
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure("scp_copy_from", e);
    }
    Json result = Json::object();
    result["direction"] = "download";
    result["localPath"] = localPath;
    result["remotePath"] = remotePath;
    return McpToolsetHelpers::ok(result);
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view SCP_COPY_TO_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("sshHandle":{"type":"string"},)"
                                                R"("localPath":{"type":"string"},)"
                                                R"("remotePath":{"type":"string"},)"
                                                R"("recursive":{"type":"boolean","default":false}},)"
                                                R"("required":["sshHandle","localPath","remotePath"]})";

constexpr std::string_view SCP_COPY_FROM_SCHEMA = R"({"type":"object","properties":{)"
                                                  R"("sshHandle":{"type":"string"},)"
                                                  R"("remotePath":{"type":"string"},)"
                                                  R"("localPath":{"type":"string"},)"
                                                  R"("recursive":{"type":"boolean","default":false}},)"
                                                  R"("required":["sshHandle","remotePath","localPath"]})";

}  // namespace

void addScpTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"scp_copy_to", "Upload files to a remote host using legacy SCP via an SSH handle.", SCP_COPY_TO_SCHEMA,
         ToolProperties{.handle = HandleKind::SSH}, scpCopyTo},
        {"scp_copy_from", "Download files from a remote host using legacy SCP via an SSH handle.", SCP_COPY_FROM_SCHEMA,
         ToolProperties{.handle = HandleKind::SSH}, scpCopyFrom},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
