// Owns: escapeForLog.
#include "common/sftp/server/SftpLogText.h"

#include <stdexcept>

namespace common::sftp::server {

std::string escapeForLog(std::string_view text) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
