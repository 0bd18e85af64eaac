#pragma once
// The one mapping from a failure to the SSH_FXP_STATUS that answers it, shared by every
// operation and by the operation frame's catch-all.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "common/events/EventException.h"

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

// statusFor, but an end of data answers SSH_FX_FAILURE: while a request is read, or where no
// end of file can be meant, it is a request cut short.
StatusReply requestFailureStatus(const std::exception_ptr& failure);

// statusFor once every field of the request was read; before, any failure means the request was
// cut short or malformed: SSH_FX_FAILURE, never the end-of-file status its reader raised.
StatusReply failureStatus(const std::exception_ptr& failure, bool parsed);

// Whether the failure is a listener's veto (SftpStatusEventException).
bool isVeto(const std::exception_ptr& failure);

// The reply once the request's event ran: a listener's veto answers in place of `reply` (what
// the request did stands).
template <typename Fire>
StatusReply afterEvent(Fire&& fire, StatusReply reply) {
    try {
        fire();
    } catch (const common::events::EventException&) {
        return statusFor(std::current_exception());
    }
    return reply;
}

// Listeners hear of the failure first (unless it is a listener's own veto), then the failure's
// status answers (end of data as a cut request), or `answer` when given; a veto of that failure
// event answers instead.
template <typename Fire>
StatusReply reportFailure(const std::exception_ptr& failure, Fire&& fire,
                          std::optional<StatusReply> answer = std::nullopt) {
    if (isVeto(failure)) return statusFor(failure);
    try {
        fire(failure);
    } catch (...) {
        return statusFor(std::current_exception());
    }
    return answer ? *answer : requestFailureStatus(failure);
}

}  // namespace common::sftp::server
