#include "mcp/toolset/SftpResultMaps.h"

#include <cstdint>
#include <limits>

namespace mcp::toolset {
namespace {

using common::sftp::FileTime;
using common::sftp::SftpFileAttributes;
using framework::Json;

// Whole milliseconds, rounded toward the past so the value never lies after the instant. The
// seconds come from the server and may be anything: a value beyond the millisecond range is
// held at the nearest end of it rather than wrapped.
std::int64_t epochMillis(const FileTime& time) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    const std::int64_t seconds = time.getEpochSecond();
    const std::int64_t millisOfSecond = time.getNano() / 1'000'000;  // the nano part is never negative
    if (seconds > (MAX - millisOfSecond) / 1000) return MAX;
    if (seconds < MIN / 1000) return MIN;
    return seconds * 1000 + millisOfSecond;
}

}  // namespace

Json sftpAttributesToMap(const SftpFileAttributes& attributes) {
    Json map = Json::object();
    const int type = attributes.getType();
    map["type"] = type;
    map["directory"] = type == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
    map["file"] = type == SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR;
    map["link"] = type == SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK;
    if (attributes.size()) map["size"] = attributes.size()->longValue();
    if (attributes.permissions()) map["permissions"] = attributes.toPermissionsString();
    if (attributes.username()) map["username"] = *attributes.username();
    if (attributes.group()) map["group"] = *attributes.group();
    if (attributes.uid()) map["uid"] = *attributes.uid();
    if (attributes.gid()) map["gid"] = *attributes.gid();
    if (attributes.modifiedTime()) map["lastModifiedTime"] = epochMillis(*attributes.modifiedTime());
    if (attributes.accessTime()) map["lastAccessTime"] = epochMillis(*attributes.accessTime());
    return map;
}

Json sftpFileToMap(const client::sftp::SftpFile& entry) {
    Json map = Json::object();
    map["filename"] = entry.getFilename();
    map["absolutePath"] = entry.getAbsolutePath();
    map["longName"] = entry.getLongname() ? Json(*entry.getLongname()) : Json(nullptr);
    map["attributes"] = sftpAttributesToMap(entry.getAttributes());
    return map;
}

}  // namespace mcp::toolset
