// Defines OpenDirectoryOperation, ReadDirectoryOperation, MakeDirectoryOperation.
#include <optional>
#include <string>

#include "common/logger/Log.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/NameReply.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::sftp::SftpFile;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpFileAttributesBuilder;
using common::sftp::SftpStatusEventException;
using common::sftp::SftpStatusException;

namespace {

bool isFileExists(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FileExistsException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

OpenDirectoryOperation::OpenDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                               std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void OpenDirectoryOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    const std::int64_t started = sftp.clock().currentTimeMillis();
    std::string path;
    std::optional<std::vector<std::uint8_t>> handle;
    try {
        readRequestId();
        if (sftp.directoryRecordCount() >= SftpSubsystem::MAXIMUM_OPEN_DIRECTORIES) {
            replyStatus(SftpStatusException::SSH_FX_QUOTA_EXCEEDED, "Maximum concurrent directory handles exceeded");
            return;
        }
        AbstractFileSystem& files = fileSystem();
        path = sftp.checkDefaultPath(sftp.readFilename(request()));
        const std::int64_t opened = sftp.clock().currentTimeMillis();
        handle = files.openDirectory(path, nullptr);

        try {
            sftp.fireOpenDirectoryEvent(path, started, handle, nullptr);
        } catch (const SftpStatusEventException&) {
            // Refused: nothing of this open may stay registered.
            files.freeHandle(std::span<const std::uint8_t>(*handle));
            throw;
        }

        auto record = std::make_shared<TransferEvent>();
        record->handle = *handle;
        record->key = AbstractFileSystem::handleToString(*handle);
        record->path = path;
        record->fileSystem = sharedFileSystem();
        record->started = opened;
        record->directory = true;
        sftp.addDirectoryRecord(record);

        if (!replyHandle(*handle)) {
            // The client never learnt the handle: take the open back, so it holds no slot.
            if (auto unsent = sftp.removeDirectoryRecord(record->key)) {
                try {
                    sftp.fireCloseFileEvent(
                        unsent,
                        std::make_exception_ptr(platform::IOException("The directory handle could not be sent")));
                } catch (const SftpStatusEventException& e) {
                    // Nobody is left to answer a refusal; the listener has been told all the same.
                    common::logger::Log::debug("A listener refused closing an unsent directory handle: {}", e.what());
                }
            }
            files.freeHandle(std::span<const std::uint8_t>(*handle));
        }
    } catch (...) {
        if (answered()) throw;
        auto status = reportFailure(std::current_exception(), [&](const std::exception_ptr& error) {
            sftp.fireOpenDirectoryEvent(path, started, std::nullopt, error);
        });
        replyStatus(status.code, status.message);
    }
}

ReadDirectoryOperation::ReadDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                               std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ReadDirectoryOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    try {
        readRequestId();
        std::vector<std::uint8_t> handle = request().readBinaryString();
        auto record = sftp.directoryRecord(AbstractFileSystem::handleKey(handle));

        NameReply names = sftp.beginNameReply(requestId(), false, false);
        auto entries = fileSystem().readDirectory(handle, [&](const SftpFile& file) {
            if (names.tryAdd(file)) return true;
            // An entry that does not fit even alone can never be sent; the listing passes it over.
            if (names.count() == 0)
                throw platform::IOException("SFTP NAME response exceeds maximum packet size " +
                                            std::to_string(sftp.maximumSftpPacketSize()));
            return false;
        });
        if (entries.empty()) {
            replyStatus(SftpStatusException::SSH_FX_EOF, "There are no more files");
            return;
        }
        auto sent = replyNames(names);
        // A directory opened without a record (the filtered open) is listed all the same.
        if (sent && record) record->bytesWritten += *sent;
    } catch (...) {
        if (answered()) throw;
        auto status = requestFailureStatus(std::current_exception());
        replyStatus(status.code, status.message);
    }
}

MakeDirectoryOperation::MakeDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                               std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void MakeDirectoryOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    const std::int64_t started = sftp.clock().currentTimeMillis();
    std::string path;
    bool vetoable = false;  // the success event has been fired: its veto answers
    try {
        readRequestId();
        path = sftp.checkDefaultPath(sftp.readFilename(request()));
        std::optional<SftpFileAttributes> attributes;
        if (request().available() > 0) attributes = readAttributes();

        AbstractFileSystem& files = fileSystem();
        // Not following links: a dangling link is an existing name, and mkdir(2) refuses it
        // rather than creating the directory the link points at.
        const bool exists = files.fileExists(path, false);
        if (!exists && files.makeDirectory(path, attributes)) {
            vetoable = true;
            sftp.fireMakeDirectoryEvent(path, started, nullptr);
            replyStatus(SftpStatusException::SSH_FX_OK, "The operation completed sucessfully");
            return;
        }
        std::exception_ptr failure = exists ? std::make_exception_ptr(FileExistsException())
                                            : std::make_exception_ptr(platform::IOException("The operation failed."));
        vetoable = true;
        sftp.fireMakeDirectoryEvent(path, started, failure);
        replyStatus(exists ? SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS : SftpStatusException::SSH_FX_NO_SUCH_FILE,
                    "The operation failed");
    } catch (...) {
        if (answered()) throw;
        auto error = std::current_exception();
        if (vetoable) {
            // Only a veto gets here once an event went out; the directory made stays.
            auto status = statusFor(error);
            replyStatus(status.code, status.message);
            return;
        }
        std::optional<StatusReply> answer;
        if (isFileExists(error)) answer = StatusReply{SftpStatusException::SSH_FX_FAILURE, "File already exists"};
        auto status = reportFailure(
            error, [&](const std::exception_ptr& failure) { sftp.fireMakeDirectoryEvent(path, started, failure); },
            answer);
        replyStatus(status.code, status.message);
    }
}

}  // namespace common::sftp::server
