#pragma once
// Text a peer sent (identification lines, user names, channel types, request names, disconnect
// descriptions) made safe for one log line: nothing in it can end the line, move the cursor or
// start a terminal sequence, so a peer cannot forge or hide log entries.
#include <cstddef>
#include <string>
#include <string_view>

namespace common::util {

// "\\" for a backslash; "\n", "\r", "\t"; "\xNN" for NUL and the other control bytes, DEL, the C1
// controls U+0080 to U+009F and every byte that is not part of well-formed UTF-8. Printable ASCII
// and other well-formed UTF-8 stay as they are. Input past `maximumBytes` is left out and
// "…(N bytes)" names the full length. Never throws beyond std::bad_alloc.
std::string escapeForLog(std::string_view text, std::size_t maximumBytes = 1024);

}  // namespace common::util
