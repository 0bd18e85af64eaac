#include "mcp/toolset/LocalFileGuard.h"

#include <openssl/crypto.h>

#include <map>
#include <span>
#include <system_error>
#include <utility>

#include "mcp/toolset/ProgramStatePaths.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using platform::FileIdentity;
using platform::LocalDescriptor;

// What a refusal says after "<what> names ".
std::string stateText(const fs::path& directory) {
    return "the program's own state (" + directory.string() + "), which tools may not touch";
}
std::string logText(const fs::path& file) {
    return "the program's own log (" + file.string() + "), which tools may not touch";
}
// Key and certificate files are small; anything past this is not one.
constexpr std::int64_t MAX_READ_BYTES = 1 << 20;

const std::string PROCESS_TEXT = "this program's own process entries (/proc/self), which tools may not touch";
std::string sshText(const fs::path& directory) {
    return "the user's SSH configuration (" + directory.string() + "), which tools may not write";
}

// The program's own objects as they are now, each with what a refusal says of it.
struct OwnObjects {
    std::map<FileIdentity, std::string> files;        // also the state directories themselves
    std::map<FileIdentity, std::string> directories;  // everything below them is the program's
    std::map<FileIdentity, std::string> writeOnly;    // refused for writing only (~/.ssh)
    // A file or directory of the program's that does not exist yet is known by the identity of
    // the nearest directory above it that does, and the name it would take there.
    std::map<std::pair<FileIdentity, std::string>, std::string> names;
};

void addName(OwnObjects& own, const fs::path& path, const std::string& text) {
    fs::path missing = path.filename();
    for (fs::path parent = path.parent_path(); !parent.empty(); parent = parent.parent_path()) {
        if (std::optional<FileIdentity> id = LocalDescriptor::identityOf(parent, true)) {
            own.names.emplace(std::make_pair(*id, missing.begin()->string()), text);
            return;
        }
        missing = parent.filename() / missing;
        if (parent == parent.root_path()) return;
    }
}

void addStatePath(OwnObjects& own, const fs::path& path) {
    const std::string text = stateText(path);
    addName(own, path, text);
    std::optional<FileIdentity> id = LocalDescriptor::identityOf(path, true);
    if (!id) return;
    own.files.emplace(*id, text);
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return;
    own.directories.emplace(*id, text);
    // Every file in it, so that a hard link to one elsewhere is known too.
    for (auto entry = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         !ec && entry != fs::recursive_directory_iterator(); entry.increment(ec))
        if (std::optional<FileIdentity> inside = LocalDescriptor::identityOf(entry->path(), false))
            own.files.emplace(*inside, text);
}

OwnObjects ownObjects() {
    OwnObjects own;
    for (const fs::path& directory : ProgramStatePaths::directories())
        addStatePath(own, directory);
    for (const fs::path& file : ProgramStatePaths::logFiles()) {
        addName(own, file, logText(file));
        if (std::optional<FileIdentity> id = LocalDescriptor::identityOf(file, true))
            own.files.emplace(*id, logText(file));
    }
    // The streams' files however they are named now: renamed or deleted, they are still written.
    for (const FileIdentity& id : LocalDescriptor::standardStreamIdentities())
        own.files.emplace(id, logText("standard output or error"));
    const fs::path home = platform::homeDirectory();
    if (!home.empty()) {
        const fs::path ssh = home / ".ssh";
        if (std::optional<FileIdentity> id = LocalDescriptor::identityOf(ssh, true))
            own.writeOnly.emplace(*id, sshText(ssh));
        else if (std::optional<FileIdentity> homeId = LocalDescriptor::identityOf(home, true))
            own.names.emplace(std::make_pair(*homeId, std::string(".ssh")), sshText(ssh));
    }
    return own;
}

std::optional<std::string> judged(const LocalDescriptor& entry, const OwnObjects& own, const std::string& what,
                                  bool writing) {
    const FileIdentity id = entry.identity();
    if (auto found = own.files.find(id); found != own.files.end()) return what + " names " + found->second;
    // The kernel's own account of where the object is: no link and no ".." left in it.
    const fs::path place = entry.kernelPath();
    if (platform::isOwnProcessEntry(place)) return what + " names " + PROCESS_TEXT;
    if (std::optional<std::string> refused = ProgramStatePaths::refusal(place, what, writing)) return refused;
    if (entry.status().type != platform::FileType::DIRECTORY) return std::nullopt;
    for (const FileIdentity& above : entry.ancestry()) {
        if (auto found = own.directories.find(above); found != own.directories.end())
            return what + " names " + found->second;
        if (writing)
            if (auto found = own.writeOnly.find(above); found != own.writeOnly.end())
                return what + " names " + found->second;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> LocalFileGuard::refusalOfOpened(const LocalDescriptor& entry, const std::string& what,
                                                           bool writing) {
    return judged(entry, ownObjects(), what, writing);
}

std::optional<std::string> LocalFileGuard::refusalOfEntry(const LocalDescriptor& directory, const std::string& name,
                                                          const std::string& what) {
    const OwnObjects own = ownObjects();
    if (std::optional<std::string> refused = judged(directory, own, what, true)) return refused;
    if (auto found = own.names.find({directory.identity(), name}); found != own.names.end())
        return what + " names " + found->second;
    // Whatever stands there now (a hard link to the log, say) is replaced, and is judged too.
    if (std::optional<FileIdentity> existing = directory.entryIdentity(name))
        if (auto found = own.files.find(*existing); found != own.files.end()) return what + " names " + found->second;
    return ProgramStatePaths::refusal(directory.kernelPath() / name, what, true);
}

std::vector<std::uint8_t> LocalFileGuard::readFile(const fs::path& path, const std::string& what) {
    pauseBeforeOpening(path.string());
    LocalDescriptor file = LocalDescriptor::open(path, LocalDescriptor::Kind::FILE);
    if (std::optional<std::string> refused = refusalOfOpened(file, what, false))
        throw platform::IllegalArgumentException(*refused);
    platform::FileChannel channel = std::move(file).intoChannel();
    // Key material: read into one buffer sized from the start, so no copy is left behind by a
    // reallocation; one byte more tells a file that grew meanwhile.
    const std::int64_t size = channel.size();
    if (size > MAX_READ_BYTES) throw platform::IOException(path.string() + " is too large to be read here");
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size) + 1);
    std::size_t filled = 0;
    while (filled < content.size()) {
        const std::int64_t n = channel.read(std::span(content).subspan(filled));
        if (n < 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled == content.size()) {
        OPENSSL_cleanse(content.data(), content.size());
        throw platform::IOException(path.string() + " changed while it was read");
    }
    content.resize(filled);
    return content;
}

std::string LocalFileGuard::socketPath(const fs::path& path, const std::string& what) {
    pauseBeforeOpening(path.string());
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const LocalDescriptor directory = LocalDescriptor::open(parent, LocalDescriptor::Kind::DIRECTORY);
    if (std::optional<std::string> refused = refusalOfEntry(directory, name, what))
        throw platform::IllegalArgumentException(*refused);
    return (directory.kernelPath() / name).string();
}

void LocalFileGuard::pauseBeforeOpening(const std::string& path) {
    const std::optional<std::string> prefix = platform::getEnv("TOLVANE_TEST_OPEN_PAUSE");
    if (!prefix || prefix->empty()) return;
    std::error_code ec;
    if (!fs::is_fifo(*prefix + ".ask", ec)) return;
    {
        platform::FileChannel ask = platform::FileChannel::open(*prefix + ".ask", {.write = true});
        std::string line = path;
        line += '\n';
        ask.write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    }
    platform::FileChannel go = platform::FileChannel::open(*prefix + ".go", {.read = true});
    std::vector<std::uint8_t> chunk(256);
    while (go.read(chunk) >= 0) {
    }
}

void LocalFileGuard::beforeOpening(const std::string& path) {
    pauseBeforeOpening(path);
}

void LocalFileGuard::judgeOpened(const LocalDescriptor& entry, const std::string&, bool writing) {
    if (std::optional<std::string> refused = refusalOfOpened(entry, what_, writing))
        throw platform::IllegalArgumentException(*refused);
}

void LocalFileGuard::judgeEntry(const LocalDescriptor& directory, const std::string& name, const std::string&) {
    if (std::optional<std::string> refused = refusalOfEntry(directory, name, what_))
        throw platform::IllegalArgumentException(*refused);
}

}  // namespace mcp::toolset
