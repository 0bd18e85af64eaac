// Defines RealPathOperation, ReadlinkOperation, SymlinkOperation.
#include <exception>
#include <optional>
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

// The control byte of a version 6 SSH_FXP_REALPATH (draft-ietf-secsh-filexfer-13 section 8.9).
constexpr std::uint8_t SSH_FXP_REALPATH_NO_CHECK = 0x01;
constexpr std::uint8_t SSH_FXP_REALPATH_STAT_IF = 0x02;
constexpr std::uint8_t SSH_FXP_REALPATH_STAT_ALWAYS = 0x03;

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
        std::string path = subsystem().readFilename(request());
        // Version 6: a control byte, then compose paths applied in turn (an absolute one
        // replaces what came before, a relative one is appended).
        std::optional<std::uint8_t> control;
        if (subsystem().getVersion() >= 6 && request().available() > 0) {
            control = static_cast<std::uint8_t>(request().read());
            while (request().available() > 0) {
                std::string compose = subsystem().readFilename(request());
                if (!compose.empty() && compose.front() == '/')
                    path = std::move(compose);
                else if (!compose.empty())
                    path = path.empty() || path.back() == '/' ? path + compose : path + "/" + compose;
            }
        }
        parsed = true;
        if (control && *control > SSH_FXP_REALPATH_STAT_ALWAYS)
            throw common::sftp::SftpStatusException(SftpStatusException::SSH_FX_BAD_MESSAGE,
                                                    "Unknown SSH_FXP_REALPATH control byte");
        path = subsystem().checkDefaultPath(path);
        std::string real;
        std::optional<common::sftp::SftpFileAttributes> attributes;
        if (control == SSH_FXP_REALPATH_STAT_ALWAYS) {
            real = fileSystem().getRealPath(path);
            attributes = fileSystem().getFileAttributes(real, true);
        } else {
            // A name not yet made is canonicalised by its text, so a client can work out where
            // an upload or a new directory will go.
            auto [canonical, exists] = fileSystem().getRealPathAllowingMissing(path);
            real = std::move(canonical);
            // Without a control byte the attributes are a courtesy: a link leading nowhere
            // still has a canonical path.
            if (exists && control != SSH_FXP_REALPATH_NO_CHECK) {
                try {
                    attributes = fileSystem().getFileAttributes(real, true);
                } catch (const platform::IOException&) {
                    if (control == SSH_FXP_REALPATH_STAT_IF) throw;
                }
            }
        }
        if (!attributes)
            attributes = common::sftp::SftpFileAttributesBuilder::ofType(
                             common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, std::string("UTF-8"))
                             .build();
        NameReply names = subsystem().beginNameReply(requestId(), true, true);
        if (!names.tryAdd(common::sftp::SftpFile(real, *attributes)))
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
        std::string path = subsystem().readFilename(request());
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
        // The one rule for the order, by version alone (see the README): version 3 clients send
        // the target first and the link second, as OpenSSH's client and paramiko do (the reverse
        // of draft-ietf-secsh-filexfer-02 section 6.10); from version 4 on, which those clients
        // never speak, clients follow the drafts (-04 section 6.9 onward): the link first.
        std::string first = subsystem().readFilename(request());
        std::string second = subsystem().readFilename(request());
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

LinkOperation::LinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void LinkOperation::doOperation() {
    const std::int64_t started = subsystem().clock().currentTimeMillis();
    std::string link;
    std::string existing;
    bool parsed = false;
    std::exception_ptr failure;
    if (subsystem().getVersion() < 6) {
        // Not a request of this version: unsupported however little of it came.
        try {
            readRequestId();
        } catch (const platform::Exception&) {
            // Answered under the id that stands for none.
        }
        replyStatus(SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Unexpected message id 21");
        return;
    }
    try {
        readRequestId();
        link = subsystem().readFilename(request());
        existing = subsystem().readFilename(request());
        const bool symbolic = request().readBoolean();
        parsed = true;
        if (symbolic)
            fileSystem().createSymbolicLink(subsystem().checkDefaultPath(existing), subsystem().checkDefaultPath(link));
        else
            fileSystem().createLink(subsystem().checkDefaultPath(existing), subsystem().checkDefaultPath(link));
    } catch (const platform::Exception&) {
        failure = std::current_exception();
    }
    StatusReply reply =
        failure ? failureStatus(failure, parsed) : StatusReply{SftpStatusException::SSH_FX_OK, "The link was created"};
    reply = afterEvent([&] { subsystem().fireSymlinkEvent(existing, link, started, failure); }, std::move(reply));
    replyStatus(reply.code, reply.message);
}

}  // namespace common::sftp::server
