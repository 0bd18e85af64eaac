#pragma once
// Client-sent text (paths, handles, extension names, status texts) made safe for one log line.
#include <string>
#include <string_view>

namespace common::sftp::server {

// "\\" for a backslash, "\n", "\r", "\t", other control bytes, DEL, the C1 controls U+0080 to
// U+009F and bytes of invalid UTF-8 as "\xNN"; cut after 512 bytes of input with "…(N bytes)"
// naming the full length. Never throws beyond std::bad_alloc.
std::string escapeForLog(std::string_view text);

}  // namespace common::sftp::server
