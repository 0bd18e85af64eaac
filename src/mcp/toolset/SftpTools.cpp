// The SFTP session, path, permission and ownership tools. Each reads its arguments first (their
// failures leave the handler for the pipeline to answer), then looks its handle up, and answers
// any failure of the operation itself as "<tool> failed: <message>". Paths go to the SFTP client
// exactly as sent: the client resolves them against its working directory.
#include <exception>
#include <functional>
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
    return [=](SftpClient& sftp) {
        // Without a path the empty one stands for the working directory: the client resolves it
        // to that directory whatever its form.
        const std::string listed = path.value_or("");
        const bool filtered = !McpToolsetHelpers::defaultString(filter, "").empty();  // a blank one lists all
        std::vector<client::sftp::SftpFile> entries =
            filtered ? sftp.ls(listed, *filter, regexFilter, maximumFiles) : sftp.ls(listed);
        // The client stops reading at the page that reaches the limit; the answer holds no more than asked.
        if (maximumFiles > 0 && entries.size() > static_cast<std::size_t>(maximumFiles))
            entries.erase(entries.begin() + maximumFiles, entries.end());
        Json list = Json::array();
        for (const client::sftp::SftpFile& entry : entries)
            list.push_back(sftpFileToMap(entry));
        Json map = withHandle(id);
        map["path"] = path.value_or(".");
        map["entries"] = std::move(list);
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
    const std::optional<std::string> owner = McpToolsetHelpers::stringArg(args, "owner", false);
    const std::optional<std::string> group = McpToolsetHelpers::stringArg(args, "group", false);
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

void addSftpToolHandlers(ToolHandlers& handlers) {
    handlers.emplace("sftp_open", sftpOpen);
    handlers.emplace("sftp_pwd", onSftp("sftp_pwd", sftpPwd));
    handlers.emplace("sftp_cd", onSftp("sftp_cd", sftpCd));
    handlers.emplace("sftp_ls", onSftp("sftp_ls", sftpLs));
    handlers.emplace("sftp_stat", onSftp("sftp_stat", sftpStat));
    handlers.emplace("sftp_mkdir", onSftp("sftp_mkdir", sftpMkdir));
    handlers.emplace("sftp_rmdir", onSftp("sftp_rmdir", sftpRmdir));
    handlers.emplace("sftp_rm", onSftp("sftp_rm", sftpRm));
    handlers.emplace("sftp_rename", onSftp("sftp_rename", sftpRename));
    handlers.emplace("sftp_symlink", onSftp("sftp_symlink", sftpSymlink));
    handlers.emplace("sftp_chmod", onSftp("sftp_chmod", sftpChmod));
    handlers.emplace("sftp_chown", onSftp("sftp_chown", sftpChown));
}

}  // namespace mcp::toolset
