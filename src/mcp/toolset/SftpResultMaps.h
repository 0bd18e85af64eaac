#pragma once
// The maps the SFTP tools describe remote files with, so that every tool shows a file the same
// way. Both are pure: they read their input, never contact the server and never fail on a value
// the attributes lack (that key is left out).
#include "client/sftp/SftpFile.h"
#include "common/sftp/SftpFileAttributes.h"
#include "mcp/framework/JsonRpc.h"

namespace mcp::toolset {

// type, directory, file, link, then when present size, permissions, username, group, uid, gid,
// lastModifiedTime and lastAccessTime (milliseconds since the epoch, rounded down).
framework::Json sftpAttributesToMap(const common::sftp::SftpFileAttributes& attributes);
// filename, absolutePath, longName (null when the entry has none) and attributes.
framework::Json sftpFileToMap(const client::sftp::SftpFile& entry);

}  // namespace mcp::toolset
