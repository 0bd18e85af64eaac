// Defines statusFor, requestFailureStatus, failureStatus and isVeto.
#include "common/sftp/server/FailureStatus.h"

#include <stdexcept>

#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/ServerExceptions.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace common::sftp::server {

using common::sftp::SftpStatusException;

// Turns the stored exception back into a live one so that the catch clauses can sort it by its
// dynamic type. The first matching clause wins, so a handler for a derived type must stay above
// the one for its base. Each reply copies the text into its own string, which therefore outlives
// the exception.
StatusReply statusFor(std::exception_ptr failure) {
    // Tested first because std::rethrow_exception requires a non-null pointer.
    if (!failure) return {SftpStatusException::SSH_FX_FAILURE, {}};
    // Most specific kinds first: several of them derive from platform::IOException.
    try {
        std::rethrow_exception(failure);
    } catch (const common::sftp::SftpStatusEventException& e) {
        return {e.getStatus(), e.what()};
    } catch (const SftpStatusException& e) {
        return {e.getStatus(), e.what()};
    } catch (const common::permissions::PermissionDeniedException& e) {
        return {SftpStatusException::SSH_FX_PERMISSION_DENIED, e.what()};
    } catch (const platform::AccessDeniedException& e) {
        return {SftpStatusException::SSH_FX_PERMISSION_DENIED, e.what()};
    } catch (const platform::NoSuchFileException& e) {
        return {SftpStatusException::SSH_FX_NO_SUCH_FILE, e.what()};
    } catch (const platform::FileNotFoundException& e) {
        return {SftpStatusException::SSH_FX_NO_SUCH_FILE, e.what()};
    } catch (const platform::NotDirectoryException& e) {
        // A directory on the way is not one: the path leads nowhere (versions below 4 have no
        // SSH_FX_NO_SUCH_PATH, and its reply becomes SSH_FX_FAILURE there).
        return {SftpStatusException::SSH_FX_NO_SUCH_PATH, e.what()};
    } catch (const platform::EOFException& e) {
        // ReadFileOperation passes this code on as a normal end of file and does not mark the
        // transfer failed. Its readingRequest rewraps a truncated request as a plain IOException,
        // which keeps it out of this branch.
        return {SftpStatusException::SSH_FX_EOF, e.what()};
    } catch (const FileIsDirectoryException& e) {
        return {SftpStatusException::SSH_FX_FILE_IS_A_DIRECTORY, e.what()};
    } catch (const platform::UnsupportedOperationException& e) {
        return {SftpStatusException::SSH_FX_OP_UNSUPPORTED, e.what()};
    } catch (const std::exception& e) {
        return {SftpStatusException::SSH_FX_FAILURE, e.what()};
    } catch (...) {
        // Something thrown that is not a std::exception carries no text to pass on.
        return {SftpStatusException::SSH_FX_FAILURE, {}};
    }
}

StatusReply requestFailureStatus(const std::exception_ptr& failure) {
    StatusReply status = statusFor(failure);
    // Tests the code, not the exception type, so an SftpStatusException carrying SSH_FX_EOF is
    // changed too. The message stays as it was.
    if (status.code == SftpStatusException::SSH_FX_EOF) status.code = SftpStatusException::SSH_FX_FAILURE;
    return status;
}

StatusReply failureStatus(const std::exception_ptr& failure, bool parsed) {
    StatusReply reply = statusFor(failure);
    // Overrides every code, a veto's included: SSH_FX_BAD_MESSAGE raised before parsing ended goes
    // out as SSH_FX_FAILURE with its text kept.
    if (!parsed) reply.code = SftpStatusException::SSH_FX_FAILURE;
    return reply;
}

bool isVeto(const std::exception_ptr& failure) {
    try {
        // The pointer must not be null here; statusFor accepts null, this function does not.
        std::rethrow_exception(failure);
    } catch (const common::sftp::SftpStatusEventException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace common::sftp::server
