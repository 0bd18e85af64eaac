#pragma once
// The statuses with which the copy, link, rename, statvfs and vendor extensions answer a failure
// of the file layer, and the session's file system as those extensions reach it.
#include <exception>
#include <memory>

#include "common/sftp/server/FailureStatus.h"

namespace common::sftp::server {
class AbstractFileSystem;
class SftpSubsystem;
}  // namespace common::sftp::server

namespace common::sftp::extensions {

// The statuses an extension gives besides permission denied (3) and failure (4).
struct FailureKinds {
    // A missing file answers SSH_FX_NO_SUCH_FILE; otherwise it is a plain failure.
    bool noSuchFile = false;
    // A file layer that cannot do the operation answers SSH_FX_OP_UNSUPPORTED.
    bool unsupported = false;
    // A handle that names no open file answers SSH_FX_NO_SUCH_FILE.
    bool invalidHandle = false;
    // A target that exists and may not be replaced answers SSH_FX_FILE_ALREADY_EXISTS.
    bool alreadyExists = false;
};

// For a platform::Exception kind: a listener's veto → its own status and text;
// PermissionDeniedException / AccessDeniedException → SSH_FX_PERMISSION_DENIED; with the kinds
// asked for, NoSuchFileException / FileNotFoundException → SSH_FX_NO_SUCH_FILE,
// UnsupportedOperationException kinds → SSH_FX_OP_UNSUPPORTED, InvalidHandleException →
// SSH_FX_NO_SUCH_FILE and FileExistsException / FileAlreadyExistsException →
// SSH_FX_FILE_ALREADY_EXISTS; anything else (an end of data
// among it: the request was cut short) → SSH_FX_FAILURE. The text is the failure's own. A
// failure of any other kind is rethrown, for the operation's catch-all to answer.
common::sftp::server::StatusReply fileLayerStatus(const std::exception_ptr& failure, FailureKinds kinds);

// The session's file system. Throws platform::IOException "The user does not have access to a
// file system." before SSH_FXP_INIT created it or after the session's clean-up.
std::shared_ptr<common::sftp::server::AbstractFileSystem> sessionFileSystem(
    common::sftp::server::SftpSubsystem& subsystem);

}  // namespace common::sftp::extensions
