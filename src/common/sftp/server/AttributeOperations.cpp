// Defines StatOperation, LStatOperation, FStatOperation, SetStatOperation, SetFStatOperation.
#include <optional>
#include <string>

#include "common/logger/Log.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::logger::Log;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpFileAttributesBuilder;
using common::sftp::SftpStatusEventException;
using common::sftp::SftpStatusException;

namespace {

// Through a handle the file was there when it was opened, so its disappearance is a failure of
// the handle rather than a missing path.
StatusReply handleStatusOf(const std::exception_ptr& error) {
    StatusReply status = requestFailureStatus(error);
    if (status.code == SftpStatusException::SSH_FX_NO_SUCH_FILE) status.code = SftpStatusException::SSH_FX_FAILURE;
    return status;
}

}  // namespace

StatOperation::StatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void StatOperation::doOperation() {
    answer(true);
}

void StatOperation::answer(bool followLinks) {
    SftpSubsystem& sftp = subsystem();
    const std::int64_t started = sftp.clock().currentTimeMillis();
    std::string path;
    auto fire = [&](const std::exception_ptr& error) { sftp.fireStatEvent(path, std::nullopt, started, error); };
    try {
        readRequestId();
        path = sftp.checkDefaultPath(sftp.readFilename(request()));
        // The version 4 attribute-flags word is not read: every attribute the file layer has goes out.
        AbstractFileSystem& files = fileSystem();
        if (!files.fileExists(path, followLinks)) {
            auto status = reportFailure(
                std::make_exception_ptr(platform::FileNotFoundException()), fire,
                StatusReply{SftpStatusException::SSH_FX_NO_SUCH_FILE, path + " is not a valid file path"});
            replyStatus(status.code, status.message);
            return;
        }
        SftpFileAttributes attributes = files.getFileAttributes(path, followLinks);
        if (!replyAttributes(attributes)) return;
        try {
            sftp.fireStatEvent(path, attributes, started, nullptr);
        } catch (const SftpStatusEventException& e) {
            // The attributes are already out; a refusal can only be noted.
            Log::debug("A listener refused the attributes of {} after they were sent: {}", escapeForLog(path),
                       e.what());
        }
    } catch (...) {
        if (answered()) throw;
        auto status = reportFailure(std::current_exception(), fire);
        replyStatus(status.code, status.message);
    }
}

LStatOperation::LStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : StatOperation(std::move(subsystem), std::move(message)) {}

void LStatOperation::doOperation() {
    answer(false);
}

FStatOperation::FStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void FStatOperation::doOperation() {
    try {
        readRequestId();
        std::vector<std::uint8_t> handle = request().readBinaryString();
        replyAttributes(fileSystem().getFileAttributes(handle));
    } catch (...) {
        if (answered()) throw;
        auto status = handleStatusOf(std::current_exception());
        replyStatus(status.code, status.message);
    }
}

SetStatOperation::SetStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void SetStatOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    const std::int64_t started = sftp.clock().currentTimeMillis();
    std::string path;
    std::optional<SftpFileAttributes> before;
    std::optional<SftpFileAttributes> after;
    try {
        readRequestId();
        path = sftp.checkDefaultPath(sftp.readFilename(request()));
        AbstractFileSystem& files = fileSystem();
        // Read first, so a missing file fails before anything is changed.
        before = files.getFileAttributes(path, true);
        after = readAttributes();
        files.setFileAttributes(path, *after);
        sftp.fireSetStatEvent(path, before, after, started, nullptr);
        replyStatus(SftpStatusException::SSH_FX_OK, "The attributes were set");
    } catch (...) {
        if (answered()) throw;
        auto error = std::current_exception();
        // A refusal of the success event is itself told to listeners; what was applied stays.
        std::optional<StatusReply> answer;
        if (isVeto(error)) answer = statusFor(error);
        StatusReply status = answer ? *answer : requestFailureStatus(error);
        try {
            sftp.fireSetStatEvent(path, before, after, started, error);
        } catch (...) {
            status = statusFor(std::current_exception());
        }
        replyStatus(status.code, status.message);
    }
}

SetFStatOperation::SetFStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void SetFStatOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    const std::int64_t started = sftp.clock().currentTimeMillis();
    std::string path;
    std::optional<SftpFileAttributes> before;
    std::optional<SftpFileAttributes> after;
    bool fired = false;
    try {
        readRequestId();
        std::vector<std::uint8_t> handle = request().readBinaryString();
        AbstractFileSystem& files = fileSystem();
        before = files.getFileAttributes(handle);
        path = files.getPathForHandle(handle);
        after = readAttributes();
        files.setFileAttributes(handle, *after);
        fired = true;
        sftp.fireSetStatEvent(path, before, after, started, nullptr);
        replyStatus(SftpStatusException::SSH_FX_OK, "The attributes were set");
    } catch (...) {
        if (answered()) throw;
        auto error = std::current_exception();
        if (fired) {
            // A refusal of the success event answers with its own status; what was applied stays.
            auto status = statusFor(error);
            replyStatus(status.code, status.message);
            return;
        }
        auto status = reportFailure(
            error,
            [&](const std::exception_ptr& failure) { sftp.fireSetStatEvent(path, before, after, started, failure); },
            isVeto(error) ? std::nullopt : std::optional<StatusReply>(handleStatusOf(error)));
        replyStatus(status.code, status.message);
    }
}

}  // namespace common::sftp::server
