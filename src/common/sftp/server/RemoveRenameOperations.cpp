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

RemoveFileOperation::RemoveFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RemoveFileOperation::doOperation() {
    const std::int64_t started = subsystem().clock().currentTimeMillis();
    std::string path;
    bool parsed = false;
    std::exception_ptr failure;
    try {
        readRequestId();
        path = subsystem().readFilename(request());
        parsed = true;
        path = subsystem().checkDefaultPath(path);
        fileSystem().removeFile(path);
    } catch (const platform::Exception&) {
        failure = std::current_exception();
    }
    StatusReply reply =
        failure ? failureStatus(failure, parsed) : StatusReply{SftpStatusException::SSH_FX_OK, "The file was removed"};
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
        // Versions 5 and 6 add a flags word; it is not read, so a rename never replaces.
        parsed = true;
        fileSystem().renameFile(subsystem().checkDefaultPath(oldPath), subsystem().checkDefaultPath(newPath));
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
