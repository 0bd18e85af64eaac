// Defines OpenFileOperation, ReadFileOperation, WriteFileOperation, CloseFileOperation.
#include <algorithm>
#include <any>
#include <optional>
#include <string>
#include <vector>

#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/SftpLimits.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/OpenFlags.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Channel.h"
#include "common/ssh/Connection.h"
#include "common/util/Packet.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::logger::Log;
using common::sftp::SftpStatusEventException;
using common::sftp::SftpStatusException;
using common::util::UnsignedInteger32;
using common::util::UnsignedInteger64;

namespace {

// The connection property that counts the bytes written on the connection against its quota.
constexpr std::string_view UPLOAD_QUOTA_PROPERTY = "uploadQuota";
// The bytes of an SSH_FXP_DATA packet besides the data: length, type, id and data length.
constexpr std::int32_t DATA_REPLY_OVERHEAD = 13;

// Reads request fields. A request that ends before its fields does not mean the end of a file:
// it is answered as the failure it is, never as SSH_FX_EOF.
template <typename F>
void readingRequest(F&& read) {
    try {
        read();
    } catch (const platform::EOFException&) {
        throw platform::IOException("The request is too short", std::current_exception());
    }
}

void markFailed(const std::shared_ptr<TransferEvent>& record, std::exception_ptr failure) {
    if (!record) return;
    record->failed = true;
    std::lock_guard lock(record->failureMutex);
    record->failure = std::move(failure);
}

// A DATA reply whose data the file is read into in place, so the bytes are never copied.
class DataReply : public common::util::Packet {
public:
    DataReply(std::uint32_t requestId, std::int32_t length)
        : Packet(static_cast<std::size_t>(length) + DATA_REPLY_OVERHEAD - 4),
          length_(static_cast<std::size_t>(length)) {
        write(static_cast<std::uint8_t>(SftpSubsystem::SSH_FXP_DATA));
        writeInt(requestId);
        lengthAt_ = size();
        writeInt(0);
    }
    // Where the read puts its bytes: left unzeroed, as most reads fill far less than the most
    // they may, and only what the read filled becomes part of the reply.
    std::span<std::uint8_t> data() { return spaceAfterEnd(length_); }
    // Ends the message after `count` bytes of data.
    void finishData(std::int64_t count) {
        advance(static_cast<std::size_t>(count));
        std::size_t end = setPosition(lengthAt_);
        writeInt(count);
        setPosition(end);
    }

private:
    std::size_t length_ = 0;
    std::size_t lengthAt_ = 0;
};

}  // namespace

// ---- SSH_FXP_OPEN

OpenFileOperation::OpenFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void OpenFileOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    const std::int64_t started = sftp.clock().currentTimeMillis();
    const std::int32_t version = sftp.getVersion();
    const std::string& charset = sftp.getCharsetEncoding();

    std::string requested;
    std::optional<UnsignedInteger32> desiredAccess;
    UnsignedInteger32 pflags(0);
    std::optional<common::sftp::SftpFileAttributes> attributes;
    try {
        readingRequest([&] {
            readRequestId();
            requested = sftp.readFilename(request());
            if (version >= 5) desiredAccess = request().readUINT32();
            pflags = request().readUINT32();
            // A request that ends before its record is taken as one without attributes.
            attributes = request().available() > 0
                             ? readAttributes()
                             : common::sftp::SftpFileAttributesBuilder::of(request(), version, charset).build();
        });
    } catch (const SftpStatusException& e) {
        replyStatus(e.getStatus(), e.what());
        return;
    } catch (const std::exception& e) {
        replyStatus(SftpStatusException::SSH_FX_FAILURE, e.what());
        return;
    }

    // The file layer opens with version 3 flags only; a version 5/6 open is translated, so it
    // carries no desired-access word any more.
    UnsignedInteger32 flags = pflags;
    std::string path;
    try {
        if (desiredAccess) flags = OpenFlags::fromV5(*desiredAccess, pflags);
        path = sftp.checkDefaultPath(requested);
    } catch (...) {
        StatusReply status = statusFor(std::current_exception());
        replyStatus(status.code, status.message);
        return;
    }

    const std::int32_t limit = sftp.getPolicy().getMaxConcurrentTransfers();
    if (limit >= 0 && sftp.openTransfersInContext() >= static_cast<std::size_t>(limit)) {
        static constexpr std::string_view refusal = "Maximum concurrent transfers exceeded for the current context";
        try {
            sftp.fireOpenInitEvent(
                flags, attributes, path, started,
                std::make_exception_ptr(common::permissions::PermissionDeniedException(std::string(refusal))));
        } catch (const SftpStatusEventException& veto) {
            replyStatus(veto.getStatus(), veto.what());
            return;
        }
        replyStatus(SftpStatusException::SSH_FX_PERMISSION_DENIED, refusal);
        return;
    }

    std::optional<std::vector<std::uint8_t>> handle;
    std::shared_ptr<TransferEvent> record;
    // Undoes an open whose handle the client will never learn of.
    auto forget = [&] {
        if (!handle) return;
        try {
            fileSystem().closeFile(*handle);
        } catch (...) {
            Log::debug("Could not close a file whose open was not completed", std::current_exception());
        }
        fileSystem().freeHandle(std::span<const std::uint8_t>(*handle));
    };
    try {
        sftp.fireOpenInitEvent(flags, attributes, path, started, nullptr);
        // Whether the file was there before, learned from the path the open resolves anyway.
        bool existed = false;
        handle = fileSystem().openFile(path, flags, std::nullopt, *attributes, &existed);
        sftp.fireOpenFileEvent(flags, attributes, path, started, handle, nullptr);

        record = std::make_shared<TransferEvent>();
        record->handle = *handle;
        record->key = AbstractFileSystem::handleToString(*handle);
        record->path = path;
        record->fileSystem = sharedFileSystem();
        record->flags = flags;
        record->attributes = attributes;
        record->started = sftp.clock().currentTimeMillis();
        record->existed = existed;
        sftp.addTransferEvent(record);
    } catch (const SftpStatusEventException& veto) {
        forget();
        replyStatus(veto.getStatus(), veto.what());
        return;
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        StatusReply status = statusFor(failure);
        if (record) {
            // Registered but not answered: retire it like a close would.
            try {
                sftp.fireCloseFileEvent(*handle, failure);
            } catch (...) {
                Log::debug("Could not retire the record of a failed open", std::current_exception());
            }
        }
        forget();
        try {
            sftp.fireOpenFileEvent(flags, attributes, path, started, std::nullopt, failure);
        } catch (const SftpStatusEventException& veto) {
            replyStatus(veto.getStatus(), veto.what());
            return;
        }
        replyStatus(status.code, status.message);
        return;
    }

    if (!replyHandle(*handle)) {
        // The client never got the handle: nothing may stay open or counted for it.
        try {
            sftp.fireCloseFileEvent(*handle, std::make_exception_ptr(platform::IOException("The handle was not sent")));
        } catch (...) {
            Log::debug("Could not retire the record of an unsent handle", std::current_exception());
        }
        forget();
    }
}

// ---- SSH_FXP_READ

ReadFileOperation::ReadFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ReadFileOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    std::vector<std::uint8_t> handle;
    UnsignedInteger64 offset = UnsignedInteger64::fromUint64(0);
    std::int64_t requested = 0;
    std::shared_ptr<TransferEvent> record;
    try {
        readingRequest([&] {
            readRequestId();
            handle = request().readBinaryString();
        });
        record = sftp.fileRecord(AbstractFileSystem::handleKey(handle));
        readingRequest([&] {
            offset = request().readUINT64();
            requested = request().readInt();
        });

        // A reply may not outgrow the packet limit: longer reads are cut to what fits (a short
        // read is legal, the client asks again for the rest), and the buffer is sized by that.
        const std::int32_t packetLimit = sftp.maximumSftpPacketSize();
        const std::int64_t fits =
            std::max<std::int64_t>(1, static_cast<std::int64_t>(packetLimit) - DATA_REPLY_OVERHEAD);
        const std::int32_t length =
            common::sftp::SftpLimits::checkedDataLength("SFTP READ", std::min(requested, fits), packetLimit);

        DataReply reply(requestId(), length);
        if (Log::isDebugEnabled()) {
            auto channel = sftp.sessionChannel();
            auto window = [](const std::optional<std::uint32_t>& space) {
                return space ? std::to_string(*space) : std::string("unknown");
            };
            Log::debug("Remote client wants {} bytes from file at offset {} localwindow={} remotewindow={}", requested,
                       offset.value(), channel ? window(channel->localWindowSpace()) : "unknown",
                       channel ? window(channel->remoteWindowSpace()) : "unknown");
        }
        std::int64_t count = fileSystem().readFile(handle, offset, reply.data());
        if (count < 0) {
            Log::debug("Got EOF from filesystem");
            replyStatus(SftpStatusException::SSH_FX_EOF, "File is EOF");
            return;
        }
        Log::debug("Read {} bytes from filesystem", count);
        reply.finishData(count);
        if (replyRaw(std::move(reply)) && record) record->bytesRead += count;
    } catch (...) {
        if (answered()) throw;
        std::exception_ptr failure = std::current_exception();
        StatusReply status = statusFor(failure);
        if (status.code != SftpStatusException::SSH_FX_EOF) markFailed(record, failure);
        replyStatus(status.code, status.message);
    }
}

// ---- SSH_FXP_WRITE

WriteFileOperation::WriteFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void WriteFileOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    std::vector<std::uint8_t> handle;
    UnsignedInteger64 offset = UnsignedInteger64::fromUint64(0);
    std::int64_t declared = 0;
    std::shared_ptr<TransferEvent> record;
    try {
        readingRequest([&] {
            readRequestId();
            handle = request().readBinaryString();
        });
        record = sftp.fileRecord(AbstractFileSystem::handleKey(handle));
        readingRequest([&] {
            offset = request().readUINT64();
            declared = request().readInt();
        });

        const std::size_t available = request().available();
        const auto remaining = static_cast<std::int32_t>(std::min<std::size_t>(available, INT32_MAX));
        const std::int32_t length = common::sftp::SftpLimits::checkedWriteLength(
            declared, remaining, sftp.maximumSftpPacketSize() - DATA_REPLY_OVERHEAD);

        // Only bytes actually written count against the quota, so a refused or failed write
        // costs the user nothing.
        const auto quota = sftp.getPolicy().getConnectionUploadQuota();
        std::int64_t used = 0;
        if (quota) {
            std::any stored = getConnection()->getProperty(UPLOAD_QUOTA_PROPERTY);
            if (const auto* count = std::any_cast<std::int64_t>(&stored)) used = *count;
            if (used + length > *quota) {
                replyStatus(SftpStatusException::SSH_FX_QUOTA_EXCEEDED, "User upload quota exceeded");
                return;
            }
        }

        // The data stays in the request: the reader's position counts from after the type byte.
        std::span<const std::uint8_t> data =
            std::span<const std::uint8_t>(*message()).subspan(1 + request().getPosition(), length);
        fileSystem().writeFile(handle, offset, data);
        if (quota) getConnection()->setProperty(UPLOAD_QUOTA_PROPERTY, used + length);
        if (record) record->bytesWritten += length;
        replyStatus(SftpStatusException::SSH_FX_OK, "The write completed successfully");
    } catch (...) {
        if (answered()) throw;
        std::exception_ptr failure = std::current_exception();
        StatusReply status = statusFor(failure);
        bool veto = false;
        try {
            throw;
        } catch (const SftpStatusEventException&) {
            veto = true;
        } catch (...) {
        }
        if (!veto) markFailed(record, failure);
        replyStatus(status.code, status.message);
    }
}

// ---- SSH_FXP_CLOSE

CloseFileOperation::CloseFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void CloseFileOperation::doOperation() {
    SftpSubsystem& sftp = subsystem();
    std::optional<std::vector<std::uint8_t>> handle;
    try {
        readingRequest([&] {
            readRequestId();
            handle = request().readBinaryString();
        });
        fileSystem().closeFile(*handle);
        sftp.fireCloseFileEvent(*handle, nullptr);
        replyStatus(SftpStatusException::SSH_FX_OK, "The operation completed");
    } catch (const SftpStatusEventException& veto) {
        replyStatus(veto.getStatus(), veto.what());
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        std::string message = statusFor(failure).message;
        bool vetoed = false;
        if (handle) {
            try {
                sftp.fireCloseFileEvent(*handle, failure);
            } catch (const SftpStatusEventException& veto) {
                vetoed = true;
                replyStatus(veto.getStatus(), veto.what());
            }
        }
        if (!vetoed) replyStatus(SftpStatusException::SSH_FX_FAILURE, message);
    }
    // Whatever happened, the handle is finished with.
    if (handle) {
        if (auto fs = sftp.getFileSystem()) fs->freeHandle(std::span<const std::uint8_t>(*handle));
    }
}

}  // namespace common::sftp::server
