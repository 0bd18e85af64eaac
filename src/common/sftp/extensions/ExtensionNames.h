#pragma once
// The request names of the server's extensions as they appear on the wire.
#include <cstdint>
#include <string_view>

namespace common::sftp::extensions {

// The domain of this server's own extensions ("name@domain").
inline constexpr std::string_view VENDOR_DOMAIN = "tolvane.com";

inline constexpr std::string_view COPY_DATA = "copy-data";
inline constexpr std::string_view COPY_FILE = "copy-file";
inline constexpr std::string_view CHECK_FILE_HANDLE = "check-file-handle";
inline constexpr std::string_view CHECK_FILE_NAME = "check-file-name";
inline constexpr std::string_view MD5_HASH = "md5-hash";
inline constexpr std::string_view MD5_HASH_HANDLE = "md5-hash-handle";
inline constexpr std::string_view HARDLINK = "hardlink@openssh.com";
inline constexpr std::string_view POSIX_RENAME = "posix-rename@openssh.com";
inline constexpr std::string_view STATVFS = "statvfs@openssh.com";
inline constexpr std::string_view LIMITS = "limits@openssh.com";
inline constexpr std::string_view OPEN_DIRECTORY_WITH_FILTER = "open-directory-with-filter@tolvane.com";
inline constexpr std::string_view CREATE_MULTIPART_FILE = "create-multipart-file@tolvane.com";
inline constexpr std::string_view OPEN_PART_FILE = "open-part-file@tolvane.com";

// The largest copy-data length and hashed range one request may ask for (256 MiB).
inline constexpr std::uint64_t EXTENSION_WORK_LIMIT = 268435456;

}  // namespace common::sftp::extensions
