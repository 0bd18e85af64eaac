#include "common/sftp/SftpStatusEventException.h"

#include "common/sftp/SftpStatusException.h"

namespace common::sftp {

std::string SftpStatusEventException::getEventText(std::int32_t status) {
    // A veto of the generic failure reads as a sentence of its own.
    if (status == SftpStatusException::SSH_FX_FAILURE) return "Server responded with an unknown failure.";
    return SftpStatusException::getStatusText(status);
}

SftpStatusEventException::SftpStatusEventException(std::int32_t status, std::string_view message)
    : EventException(getEventText(status) + ": " + std::string(message)), status_(status) {}

}  // namespace common::sftp
