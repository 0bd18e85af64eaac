// Owns: statusFor.
#include "common/sftp/server/FailureStatus.h"

#include <stdexcept>

namespace common::sftp::server {

StatusReply statusFor(std::exception_ptr failure) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
