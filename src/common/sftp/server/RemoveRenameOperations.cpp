// Defines RemoveFileOperation, RemoveDirectoryOperation, RenameFileOperation.
#include <exception>
#include <string>

#include "common/events/EventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::sftp::SftpStatusException;

// Serves the remove, rmdir and rename requests, all in the same shape. Each doOperation reads the
// request id and then the path or paths, checks the paths, calls the file system and keeps a
// failure as an exception_ptr instead of letting it escape. Success and failure then share one way
// out: a StatusReply is built, the event is fired through afterEvent, and the reply that returns
// is sent last. The reads consume the request in wire order, so they can't be swapped.
RemoveFileOperation::RemoveFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RemoveFileOperation::doOperation() {
    const std::int64_t started = subsystem().clock().currentTimeMillis();
    std::string path;
    bool parsed = false;
    std::exception_ptr failure;
    try {
        readRequestId();
        // Set only once the path has been read, so failureStatus can tell a request that could not
        // be read from one that failed later.
        path = subsystem().readFilename(request());
        parsed = true;
        // If this throws, path keeps the text as received and the event reports that; on success
        // the event reports the checked path.
        path = subsystem().checkDefaultPath(path);
        fileSystem().removeFile(path);
    } catch (const platform::Exception&) {
        failure = std::current_exception();
    }
    StatusReply reply =
        failure ? failureStatus(failure, parsed) : StatusReply{SftpStatusException::SSH_FX_OK, "The file was removed"};
    // Runs after the removal, so nothing here brings the file back; only the status sent to the
    // client can still change.
    reply = afterEvent([&] { subsystem().fireRemoveFileEvent(path, started, failure); }, std::move(reply));
    replyStatus(reply.code, reply.message);
}

RemoveDirectoryOperation::RemoveDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                                   std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RemoveDirectoryOperation::doOperation() {
    const std::int64_t started = subsystem().clock().currentTimeMillis();
    std::string path;
    bool parsed = false;
    std::exception_ptr failure;
    try {
        readRequestId();
        path = subsystem().readFilename(request());
        // Set before the path check, so a refused path counts as a failure of a request that was
        // read.
        parsed = true;
        path = subsystem().checkDefaultPath(path);
        fileSystem().removeDirectory(path);
    } catch (const platform::Exception&) {
        failure = std::current_exception();
    }
    StatusReply reply = failure ? failureStatus(failure, parsed)
                                : StatusReply{SftpStatusException::SSH_FX_OK, "The directory was removed"};
    reply = afterEvent([&] { subsystem().fireRmDirEvent(path, started, failure); }, std::move(reply));
    replyStatus(reply.code, reply.message);
}

namespace {

constexpr std::uint32_t SSH_FXF_RENAME_OVERWRITE = 0x00000001;
constexpr std::uint32_t SSH_FXF_RENAME_NATIVE = 0x00000004;

}  // namespace

RenameFileOperation::RenameFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RenameFileOperation::doOperation() {
    const std::int64_t started = subsystem().clock().currentTimeMillis();
    std::string oldPath;
    std::string newPath;
    bool parsed = false;
    std::exception_ptr failure;
    try {
        readRequestId();
        oldPath = subsystem().readFilename(request());
        newPath = subsystem().readFilename(request());
        // Versions 5 and 6 add a flags word (draft-ietf-secsh-filexfer-13 section 8.3): OVERWRITE,
        // or NATIVE (the host's own rename, which replaces), replace the target in one atomic
        // step; without them, and below version 5, a rename never replaces. ATOMIC alone asks for
        // nothing more, rename(2) being atomic anyway.
        std::uint32_t flags = 0;
        // A request without four more bytes leaves flags at 0, the form that does not replace,
        // instead of failing.
        if (subsystem().getVersion() >= 5 && request().available() >= 4) flags = request().readInt();
        parsed = true;
        // The checked paths go into new locals because oldPath and newPath must stay as received
        // for the event.
        const std::string from = subsystem().checkDefaultPath(oldPath);
        const std::string to = subsystem().checkDefaultPath(newPath);
        // Either bit is enough: flags 0x00000005 or 0x00000001 replaces, while 0x00000002 &
        // 0x00000005 is 0 and takes renameFile.
        if (flags & (SSH_FXF_RENAME_OVERWRITE | SSH_FXF_RENAME_NATIVE))
            fileSystem().renameFileReplacing(from, to);
        else
            fileSystem().renameFile(from, to);
    } catch (const platform::Exception&) {
        failure = std::current_exception();
    }
    StatusReply reply =
        failure ? failureStatus(failure, parsed) : StatusReply{SftpStatusException::SSH_FX_OK, "The file was renamed"};
    // The event names the paths as they were received.
    reply = afterEvent([&] { subsystem().fireRenameFileEvent(oldPath, newPath, started, failure); }, std::move(reply));
    replyStatus(reply.code, reply.message);
}

}  // namespace common::sftp::server
