// The SFTP session, path, permission and ownership tools. Each reads its arguments first (their
// failures leave the handler for the pipeline to answer), then looks its handle up, and answers
// any failure of the operation itself as "<tool> failed: <message>". Paths go to the SFTP client
// exactly as sent: the client resolves them against its working directory.
#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "client/SshClient.h"
#include "client/sftp/SftpClient.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/SftpStatusException.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ResultBound.h"
#include "mcp/toolset/SftpResultMaps.h"

namespace mcp::toolset {
namespace {

using client::sftp::SftpClient;
using common::sftp::PosixPermissions;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using support::HandleRegistry;

constexpr const char* SFTP_HANDLE = "sftpHandle";

std::string required(const Json& args, const std::string& name) {
    return *McpToolsetHelpers::stringArg(args, name, true);
}

// Runs the operation and turns its ordinary failures into the tool's failure result. Running
// out of memory is not the agent's business and goes on.
CallToolResult attempt(const std::string& tool, const std::function<CallToolResult()>& operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return McpToolsetHelpers::failure(tool, e);
    }
}

CallToolResult unknownSftp(const std::string& id) {
    return McpToolsetHelpers::error("Unknown sftpHandle: " + id);
}

// The handler of a tool that works on an SFTP handle: `read` takes the remaining arguments (after
// sftpHandle, in the tool's order) and returns the operation to run on the client found.
using Operation = std::function<CallToolResult(SftpClient&)>;
using ReadArguments = std::function<Operation(const Json& args, const std::string& sftpId)>;

ToolHandler onSftp(std::string tool, ReadArguments read) {
    return [tool = std::move(tool), read = std::move(read)](const Json& args, HandleRegistry& registry) {
        const std::string id = required(args, SFTP_HANDLE);
        Operation operation = read(args, id);
        std::shared_ptr<SftpClient> sftp = registry.sftp(id);
        if (!sftp) return unknownSftp(id);
        return attempt(tool, [&] { return operation(*sftp); });
    };
}

Json withHandle(const std::string& id) {
    Json map = Json::object();
    map[SFTP_HANDLE] = id;
    return map;
}

// The server's canonical form of the working directory; the empty path resolves to the
// working directory itself, whatever its form.
CallToolResult pwdResult(SftpClient& sftp, const std::string& id) {
    Json map = withHandle(id);
    map["pwd"] = sftp.getAbsolutePath("");
    return McpToolsetHelpers::ok(map);
}

CallToolResult sftpOpen(const Json& args, HandleRegistry& registry) {
    const std::string sshId = required(args, "sshHandle");
    std::shared_ptr<client::SshClient> ssh = registry.ssh(sshId);
    if (!ssh) return McpToolsetHelpers::error("Unknown sshHandle: " + sshId);
    const std::string remotePath =
        McpToolsetHelpers::defaultString(McpToolsetHelpers::stringArg(args, "remotePath", false), "/");
    return attempt("sftp_open", [&] {
        std::shared_ptr<SftpClient> sftp =
            SftpClient::SftpClientBuilder::create().withClient(*ssh).withRemotePath(remotePath).build();
        const std::string id = registry.registerSftp(sftp, sshId);
        Json map = withHandle(id);
        map["sshHandle"] = sshId;
        map["remotePath"] = remotePath;
        return McpToolsetHelpers::ok(map);
    });
}

Operation sftpPwd(const Json&, const std::string& id) {
    return [id](SftpClient& sftp) { return pwdResult(sftp, id); };
}

Operation sftpCd(const Json& args, const std::string& id) {
    std::string path = required(args, "path");
    return [id, path](SftpClient& sftp) {
        sftp.cd(path);
        return pwdResult(sftp, id);
    };
}

Operation sftpLs(const Json& args, const std::string& id) {
    const std::optional<std::string> path = McpToolsetHelpers::stringArg(args, "path", false);
    const std::optional<std::string> filter = McpToolsetHelpers::stringArg(args, "filter", false);
    const bool regexFilter = McpToolsetHelpers::boolArg(args, "regexFilter", false);
    const std::int32_t maximumFiles = McpToolsetHelpers::intArgInRange(args, "maximumFiles", 0, 0, INT32_MAX);
    const std::int32_t offset = McpToolsetHelpers::intArgInRange(args, "offset", 0, 0, INT32_MAX);
    return [=](SftpClient& sftp) {
        // Without a path the empty one stands for the working directory: the client resolves it
        // to that directory whatever its form.
        const std::string listed = path.value_or("");
        const bool filtered = !McpToolsetHelpers::defaultString(filter, "").empty();  // a blank one lists all
        // The whole listing is read, also with a limit, so that a cut answer can say how many
        // entries it left out; the plain listing reads it whole anyway.
        std::vector<client::sftp::SftpFile> entries =
            filtered ? sftp.ls(listed, *filter, regexFilter, 0) : sftp.ls(listed);
        const std::size_t first = std::min(entries.size(), static_cast<std::size_t>(offset));
        std::size_t end = entries.size();
        if (maximumFiles > 0) end = std::min(end, first + static_cast<std::size_t>(maximumFiles));
        Json map = withHandle(id);
        map["path"] = path.value_or(".");
        map["entries"] = Json::array();
        // Measured with the members a cut adds, at their widest, so that they fit whatever they say.
        map["truncated"] = true;
        map["omittedEntries"] = entries.size();
        map["nextOffset"] = entries.size();
        std::size_t answered = ResultBound::fitList(map, "entries", end - first,
                                                    [&](std::size_t i) { return sftpFileToMap(entries[first + i]); });
        if (answered == 0 && first < end) {
            // An entry too large for an answer of its own goes out with its texts cut rather
            // than leave the caller asking for the same part again and again.
            map["entries"] = Json::array({sftpFileToMap(entries[first])});
            answered = 1;
        }
        const std::size_t next = first + answered;
        if (next < entries.size()) {
            map["omittedEntries"] = entries.size() - next;
            map["nextOffset"] = next;
        } else {
            map.erase("truncated");
            map.erase("omittedEntries");
            map.erase("nextOffset");
        }
        return McpToolsetHelpers::ok(map);
    };
}

Operation sftpStat(const Json& args, const std::string& id) {
    std::string path = required(args, "path");
    const bool followLink = McpToolsetHelpers::boolArg(args, "followLink", true);
    return [id, path, followLink](SftpClient& sftp) {
        const SftpFileAttributes attributes = followLink ? sftp.stat(path) : sftp.statLink(path);
        Json map = withHandle(id);
        map["path"] = path;
        map["attributes"] = sftpAttributesToMap(attributes);
        return McpToolsetHelpers::ok(map);
    };
}

// Creating the parents skips what exists, so it can end without the directory asked for (the
// path itself is a file): only a directory found there afterwards is success.
void requireDirectory(SftpClient& sftp, const std::string& path) {
    std::optional<SftpFileAttributes> found;
    try {
        found = sftp.stat(path);
    } catch (const SftpStatusException& e) {
        throw SftpStatusException(e.getStatus(), "Directory " + path + " was not created");
    }
    if (found->getType() != SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY)
        throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE, "File already exists named " + path);
}

Operation sftpMkdir(const Json& args, const std::string& id) {
    std::string path = required(args, "path");
    const bool parents = McpToolsetHelpers::boolArg(args, "parents", false);
    return [id, path, parents](SftpClient& sftp) {
        if (parents) {
            sftp.mkdirs(path);
            requireDirectory(sftp, path);
        } else {
            sftp.mkdir(path);
        }
        Json map = withHandle(id);
        map["parents"] = parents;
        map["path"] = path;
        return McpToolsetHelpers::ok(map);
    };
}

Operation sftpRmdir(const Json& args, const std::string& id) {
    std::string path = required(args, "path");
    return [id, path](SftpClient& sftp) {
        sftp.rmdir(path);
        Json map = withHandle(id);
        map["path"] = path;
        return McpToolsetHelpers::ok(map);
    };
}

Operation sftpRm(const Json& args, const std::string& id) {
    std::string path = required(args, "path");
    const bool recursive = McpToolsetHelpers::boolArg(args, "recursive", false);
    const bool force = McpToolsetHelpers::boolArg(args, "force", false);
    return [id, path, recursive, force](SftpClient& sftp) {
        sftp.rm(path, force, recursive);
        Json map = withHandle(id);
        map["path"] = path;
        map["force"] = force;
        map["recursive"] = recursive;
        return McpToolsetHelpers::ok(map);
    };
}

Operation sftpRename(const Json& args, const std::string& id) {
    std::string oldPath = required(args, "oldPath");
    std::string newPath = required(args, "newPath");
    const bool posix = McpToolsetHelpers::boolArg(args, "posix", false);
    return [id, oldPath, newPath, posix](SftpClient& sftp) {
        sftp.rename(oldPath, newPath, posix);
        Json map = withHandle(id);
        map["oldPath"] = oldPath;
        map["newPath"] = newPath;
        return McpToolsetHelpers::ok(map);
    };
}

Operation sftpSymlink(const Json& args, const std::string& id) {
    std::string target = required(args, "target");
    std::string linkPath = required(args, "linkPath");
    return [id, target, linkPath](SftpClient& sftp) {
        sftp.symlink(target, linkPath);
        Json map = withHandle(id);
        map["target"] = target;
        map["linkPath"] = linkPath;
        return McpToolsetHelpers::ok(map);
    };
}

Operation sftpChmod(const Json& args, const std::string& id) {
    std::string path = required(args, "path");
    std::string permissions = required(args, "permissions");
    return [id, path, permissions](SftpClient& sftp) {
        // Only the nine letters' bits: the parsed value has no type or special bits to send.
        const PosixPermissions mode =
            PosixPermissions::PosixPermissionsBuilder().fromFileModeString(permissions).build();
        sftp.chmod(mode, path);
        Json map = withHandle(id);
        map["permissions"] = permissions;
        map["path"] = path;
        return McpToolsetHelpers::ok(map);
    };
}

Operation sftpChown(const Json& args, const std::string& id) {
    std::string path = required(args, "path");
    const std::optional<std::string> owner = McpToolsetHelpers::idArg(args, "owner");
    const std::optional<std::string> group = McpToolsetHelpers::idArg(args, "group");
    return [id, path, owner, group](SftpClient& sftp) {
        if (!owner) return McpToolsetHelpers::error("sftp_chown requires owner or both owner and group");
        // Over version 3 the client refuses an owner or group that is not a numeric id: that
        // version has no field for a name, and a missing id would go out as 0.
        if (group)
            sftp.chown(*owner, *group, path);
        else
            sftp.chown(*owner, path);
        Json map = withHandle(id);
        map["path"] = path;
        map["owner"] = *owner;
        map["group"] = group ? Json(*group) : Json(nullptr);
        return McpToolsetHelpers::ok(map);
    };
}

}  // namespace

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view SFTP_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("sshHandle":{"type":"string"},)"
                                              R"("remotePath":{"type":"string","default":"/"}},)"
                                              R"("required":["sshHandle"]})";

constexpr std::string_view SFTP_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"sftpHandle":{"type":"string"}},"required":["sftpHandle"]})";

constexpr std::string_view SFTP_PATH_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("sftpHandle":{"type":"string"},)"
                                              R"("path":{"type":"string"}},)"
                                              R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_LS_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("sftpHandle":{"type":"string"},)"
    R"("path":{"type":"string"},)"
    R"("filter":{"type":"string"},)"
    R"("regexFilter":{"type":"boolean","default":false},)"
    R"("maximumFiles":{"type":"integer","default":0},)"
    R"("offset":{"type":"integer","default":0,"minimum":0,"description":)"
    R"("Entries to skip, counted in the server's order. An answer cut to its )"
    R"(size or to maximumFiles has truncated true, omittedEntries and )"
    R"(nextOffset: call again with offset set to nextOffset for the next part."}},)"
    R"("required":["sftpHandle"]})";

constexpr std::string_view SFTP_STAT_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("sftpHandle":{"type":"string"},)"
                                              R"("path":{"type":"string"},)"
                                              R"("followLink":{"type":"boolean","default":true}},)"
                                              R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_MKDIR_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sftpHandle":{"type":"string"},)"
                                               R"("path":{"type":"string"},)"
                                               R"("parents":{"type":"boolean","default":false}},)"
                                               R"("required":["sftpHandle","path"]})";

// The deleting tools declare "confirm", which the delete gate asks for as the JSON boolean, so
// that clients which build arguments from the schema send it as one.
constexpr std::string_view SFTP_RMDIR_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sftpHandle":{"type":"string"},)"
                                               R"("path":{"type":"string"},)"
                                               R"("confirm":{"type":"boolean","default":false}},)"
                                               R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_RM_SCHEMA = R"({"type":"object","properties":{)"
                                            R"("sftpHandle":{"type":"string"},)"
                                            R"("path":{"type":"string"},)"
                                            R"("recursive":{"type":"boolean","default":false},)"
                                            R"("force":{"type":"boolean","default":false},)"
                                            R"("confirm":{"type":"boolean","default":false}},)"
                                            R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_RENAME_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("sftpHandle":{"type":"string"},)"
                                                R"("oldPath":{"type":"string"},)"
                                                R"("newPath":{"type":"string"},)"
                                                R"("posix":{"type":"boolean","default":false}},)"
                                                R"("required":["sftpHandle","oldPath","newPath"]})";

constexpr std::string_view SFTP_SYMLINK_SCHEMA = R"({"type":"object","properties":{)"
                                                 R"("sftpHandle":{"type":"string"},)"
                                                 R"("target":{"type":"string"},)"
                                                 R"("linkPath":{"type":"string"}},)"
                                                 R"("required":["sftpHandle","target","linkPath"]})";

constexpr std::string_view SFTP_CHMOD_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sftpHandle":{"type":"string"},)"
                                               R"("path":{"type":"string"},)"
                                               R"("permissions":{"type":"string"}},)"
                                               R"("required":["sftpHandle","path","permissions"]})";

constexpr std::string_view SFTP_CHOWN_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sftpHandle":{"type":"string"},)"
                                               R"("path":{"type":"string"},)"
                                               R"("owner":{"type":"string"},)"
                                               R"("group":{"type":"string"}},)"
                                               R"("required":["sftpHandle","path"]})";

}  // namespace

void addSftpTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"sftp_open", "Open an SFTP client from an SSH handle.", SFTP_OPEN_SCHEMA,
         ToolProperties{.handle = HandleKind::SSH}, sftpOpen},
        {"sftp_close", "Close an SFTP handle.", SFTP_HANDLE_SCHEMA, ToolProperties{.handle = HandleKind::SFTP},
         closeHandler("sftpHandle", "sftp", &HandleRegistry::closeSftp)},
        {"sftp_pwd", "Get the current remote working directory of an SFTP client.", SFTP_HANDLE_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP}, onSftp("sftp_pwd", sftpPwd)},
        {"sftp_cd", "Change the current remote working directory of an SFTP client.", SFTP_PATH_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP}, onSftp("sftp_cd", sftpCd)},
        {"sftp_ls", "List files in a remote directory.", SFTP_LS_SCHEMA, ToolProperties{.handle = HandleKind::SFTP},
         onSftp("sftp_ls", sftpLs)},
        {"sftp_stat", "Get attributes of a remote file or directory.", SFTP_STAT_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP}, onSftp("sftp_stat", sftpStat)},
        {"sftp_mkdir", "Create a remote directory.", SFTP_MKDIR_SCHEMA, ToolProperties{.handle = HandleKind::SFTP},
         onSftp("sftp_mkdir", sftpMkdir)},
        {"sftp_rmdir", "Remove a remote directory.", SFTP_RMDIR_SCHEMA,
         ToolProperties{.destructive = true, .handle = HandleKind::SFTP}, onSftp("sftp_rmdir", sftpRmdir)},
        {"sftp_rm", "Remove a remote file or directory tree.", SFTP_RM_SCHEMA,
         ToolProperties{.destructive = true, .handle = HandleKind::SFTP}, onSftp("sftp_rm", sftpRm)},
        {"sftp_rename", "Rename a remote file or directory.", SFTP_RENAME_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP}, onSftp("sftp_rename", sftpRename)},
        {"sftp_symlink", "Create a symbolic link on the remote server.", SFTP_SYMLINK_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP}, onSftp("sftp_symlink", sftpSymlink)},
        {"sftp_chmod", "Change permissions of a remote file or directory.", SFTP_CHMOD_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP}, onSftp("sftp_chmod", sftpChmod)},
        {"sftp_chown", "Change owner/group of a remote file or directory.", SFTP_CHOWN_SCHEMA,
         ToolProperties{.handle = HandleKind::SFTP}, onSftp("sftp_chown", sftpChown)},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
}

}  // namespace mcp::toolset
