#pragma once
// The one mapping from a failure to the SSH_FXP_STATUS that answers it, shared by every
// operation and by the operation frame's catch-all.
#include <cstdint>
#include <exception>
#include <string>

namespace common::sftp::server {

struct StatusReply {
    std::int32_t code;
    std::string message;
};

// A vetoing SftpStatusEventException → its own status and text; SftpStatusException → its code;
// PermissionDeniedException / AccessDeniedException → SSH_FX_PERMISSION_DENIED;
// NoSuchFileException / FileNotFoundException → SSH_FX_NO_SUCH_FILE; EOFException → SSH_FX_EOF;
// FileIsDirectoryException → SSH_FX_FILE_IS_A_DIRECTORY; UnsupportedOperationException kinds →
// SSH_FX_OP_UNSUPPORTED; InvalidHandleException, other I/O failures and anything else →
// SSH_FX_FAILURE. The message is the failure's own text (unescaped: it goes to the client). A
// null pointer gives SSH_FX_FAILURE with an empty text. Never throws beyond std::bad_alloc.
StatusReply statusFor(std::exception_ptr failure);

}  // namespace common::sftp::server
