#include "mcp/toolset/ProgramStatePaths.h"

#include <iterator>
#include <mutex>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "mcp/toolset/SshTools.h"
#include "platform/Environment.h"
#include "platform/FileSystem.h"

namespace mcp::toolset {
namespace {

// Links are followed as the file system would follow them, also a link whose target does not
// exist yet (weakly_canonical keeps those as written, which would let a dangling link into the
// state directory pass). Past the last existing part the path is kept as written. `viaOwnProcess`
// is set when the path or a link on the way passes through this process's own /proc entries,
// whose descriptor and directory links lead to files that need not be named anywhere else.
constexpr int MAX_LINKS = 40;

std::filesystem::path resolved(const std::filesystem::path& path, bool* viaOwnProcess = nullptr) {
    std::error_code ec;
    std::filesystem::path rest = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) rest = path.lexically_normal();
    for (int links = 0; links < MAX_LINKS; ++links) {
        if (viaOwnProcess && platform::isOwnProcessEntry(rest)) *viaOwnProcess = true;
        std::filesystem::path done;
        bool followed = false;
        for (auto part = rest.begin(); part != rest.end(); ++part) {
            std::filesystem::path next = done / *part;
            if (std::filesystem::is_symlink(std::filesystem::symlink_status(next, ec))) {
                std::filesystem::path target = std::filesystem::read_symlink(next, ec);
                if (ec) return rest;
                std::filesystem::path remainder;
                for (auto after = std::next(part); after != rest.end(); ++after)
                    remainder /= *after;
                rest = target.is_absolute() ? target : done / target;
                // An empty remainder would leave a trailing separator, and the path would then
                // no longer equal a file's path.
                if (!remainder.empty()) rest /= remainder;
                rest = rest.lexically_normal();
                followed = true;
                break;
            }
            done = next;
        }
        if (!followed) return rest;
    }
    return rest;
}

std::mutex& configuredMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::filesystem::path>& configured() {
    static std::vector<std::filesystem::path> paths;
    return paths;
}

bool within(const std::filesystem::path& path, const std::filesystem::path& directory) {
    auto p = path.begin();
    for (auto d = directory.begin(); d != directory.end(); ++d, ++p) {
        if (d->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

}  // namespace

std::vector<std::filesystem::path> ProgramStatePaths::directories() {
    std::filesystem::path home = platform::homeDirectory();
    std::vector<std::filesystem::path> dirs;
    for (const char* name : {".fernwick-mcp", ".ssh-covrel-mcp", ".tolvane-ssh-mcp-cov", ".tolvane"})
        dirs.push_back(resolved(home / name));
    std::optional<std::string> oauth = platform::getEnv("MCP_OAUTH_STATE_DIR");
    if (oauth && oauth->find_first_not_of(" \t\r\n") != std::string::npos) dirs.push_back(resolved(*oauth));
    if (std::filesystem::path knownHosts = knownHostsFile(); !knownHosts.empty()) dirs.push_back(resolved(knownHosts));
    std::lock_guard lock(configuredMutex());
    for (const std::filesystem::path& path : configured())
        dirs.push_back(resolved(path));
    return dirs;
}

void ProgramStatePaths::addConfigured(const std::filesystem::path& path) {
    if (path.empty()) return;
    std::lock_guard lock(configuredMutex());
    configured().push_back(path);
}

std::vector<std::filesystem::path> ProgramStatePaths::logFiles() {
    std::vector<std::filesystem::path> files = common::logger::Log::getDefaultContext().logFiles();
    for (std::filesystem::path& stream : platform::standardStreamFiles())
        files.push_back(std::move(stream));
    for (std::filesystem::path& file : files)
        file = resolved(file);
    return files;
}

std::optional<std::string> ProgramStatePaths::refusal(const std::filesystem::path& path, const std::string& what,
                                                      bool writing) {
    bool viaOwnProcess = false;
    std::filesystem::path target = resolved(path, &viaOwnProcess);
    if (viaOwnProcess || platform::isOwnProcessEntry(target))
        return what + " names this program's own process entries (/proc/self), which tools may not touch";
    for (const std::filesystem::path& directory : directories())
        if (within(target, directory))
            return what + " names the program's own state (" + directory.string() + "), which tools may not touch";
    for (const std::filesystem::path& file : logFiles())
        if (target == file)
            return what + " names the program's own log (" + file.string() + "), which tools may not touch";
    if (writing) {
        std::filesystem::path home = platform::homeDirectory();
        if (!home.empty()) {
            std::filesystem::path ssh = resolved(home / ".ssh");
            if (within(target, ssh))
                return what + " names the user's SSH configuration (" + ssh.string() + "), which tools may not write";
        }
    }
    return std::nullopt;
}

}  // namespace mcp::toolset
