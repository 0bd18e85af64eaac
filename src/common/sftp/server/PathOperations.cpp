// Defines RealPathOperation, ReadlinkOperation, SymlinkOperation.
#include <exception>
#include <string>
#include <utility>

#include "common/events/EventException.h"
#include "common/sftp/SftpFile.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/NameReply.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::server {

namespace {

using common::sftp::SftpStatusException;

std::string nameReplyTooLarge(const SftpSubsystem& subsystem) {
    return "SFTP NAME response exceeds maximum packet size " + std::to_string(subsystem.maximumSftpPacketSize());
}

}  // namespace

RealPathOperation::RealPathOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void RealPathOperation::doOperation() {
    bool parsed = false;
    try {
        readRequestId();
        // Version 6's control byte and compose paths are not read: the answer is always the
        // canonical path of an existing file.
        std::string path = request().readString(subsystem().getCharsetEncoding());
        parsed = true;
        std::string real = fileSystem().getRealPath(subsystem().checkDefaultPath(path));
        auto attributes = fileSystem().getFileAttributes(real, true);
        NameReply names = subsystem().beginNameReply(requestId(), true, true);
        if (!names.tryAdd(common::sftp::SftpFile(real, attributes)))
            throw platform::IOException(nameReplyTooLarge(subsystem()));
        replyNames(names);
    } catch (const platform::Exception&) {
        if (answered()) throw;
        StatusReply reply = failureStatus(std::current_exception(), parsed);
        replyStatus(reply.code, reply.message);
    }
}

ReadlinkOperation::ReadlinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ReadlinkOperation::doOperation() {
    bool parsed = false;
    try {
        readRequestId();
        std::string path = request().readString(subsystem().getCharsetEncoding());
        parsed = true;
        common::sftp::SftpFile link = fileSystem().readSymbolicLink(subsystem().checkDefaultPath(path));
        // The name is the stored text; below version 4 the long name is a listing line.
        NameReply names = subsystem().beginNameReply(requestId(), false, true);
        if (!names.tryAdd(link)) throw platform::IOException(nameReplyTooLarge(subsystem()));
        replyNames(names);
    } catch (const platform::Exception&) {
        if (answered()) throw;
        StatusReply reply = failureStatus(std::current_exception(), parsed);
        replyStatus(reply.code, reply.message);
    }
}

SymlinkOperation::SymlinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void SymlinkOperation::doOperation() {
    const std::int64_t started = subsystem().clock().currentTimeMillis();
    std::string target;
    std::string link;
    bool parsed = false;
    std::exception_ptr failure;
    try {
        readRequestId();
        // Version 3 clients send the target first and the link second, as OpenSSH's client does
        // (the reverse of draft-ietf-secsh-filexfer-02 section 6.10); from version 4 on, which
        // that client never speaks, clients follow the drafts (-04 section 6.9 onward): the link
        // first.
        std::string first = request().readString(subsystem().getCharsetEncoding());
        std::string second = request().readString(subsystem().getCharsetEncoding());
        if (subsystem().getVersion() >= 4) std::swap(first, second);
        target = std::move(first);
        link = std::move(second);
        parsed = true;
        fileSystem().createSymbolicLink(subsystem().checkDefaultPath(target), subsystem().checkDefaultPath(link));
    } catch (const platform::Exception&) {
        failure = std::current_exception();
    }
    StatusReply reply = failure ? failureStatus(failure, parsed)
                                : StatusReply{SftpStatusException::SSH_FX_OK, "The symbolic link was created"};
    // The event names the strings as they were received.
    reply = afterEvent([&] { subsystem().fireSymlinkEvent(target, link, started, failure); }, std::move(reply));
    replyStatus(reply.code, reply.message);
}

}  // namespace common::sftp::server
