// Defines escapeForLog.
#include "common/sftp/server/SftpLogText.h"

#include "common/util/LogSafeText.h"

namespace common::sftp::server {

// Passes the text to the shared escaper in common::util, fixing the input limit for SFTP log
// lines.
std::string escapeForLog(std::string_view text) {
    static constexpr std::size_t MAXIMUM_LOGGED_BYTES = 512;
    return common::util::escapeForLog(text, MAXIMUM_LOGGED_BYTES);
}

}  // namespace common::sftp::server
