// Defines FileSystemOperation (construction, queue space, doTask, request reading, reply helpers, fileSystem access).
#include "common/sftp/server/FileSystemOperation.h"

#include <functional>
#include <string>
#include <utility>

#include "common/files/PathCheckScope.h"
#include "common/logger/Log.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/NameReply.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Channel.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::logger::Log;

FileSystemOperation::FileSystemOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                         std::optional<std::vector<std::uint8_t>> message)
    : ConnectionAwareTask(subsystem ? subsystem->getConnection() : nullptr),
      subsystem_(std::move(subsystem)),
      message_(std::move(message)) {}

FileSystemOperation::~FileSystemOperation() = default;

std::int32_t FileSystemOperation::reserveQueueSpace() {
    const auto size = static_cast<std::int32_t>(message_ ? message_->size() : 0);
    auto& operations = subsystem_->queuedOperations();
    auto& bytes = subsystem_->queuedBytes();
    if (operations.fetch_add(1) + 1 <= MAXIMUM_QUEUED_OPERATIONS) {
        if (bytes.fetch_add(size) + size <= MAXIMUM_QUEUED_BYTES) {
            reservedBytes_ = size;
            reserved_ = true;
            return size;
        }
        bytes.fetch_sub(size);
    }
    operations.fetch_sub(1);
    if (message_) {
        try {
            subsystem_->onFreeMessage(*message_);
        } catch (...) {
            // The channel refused the window back; it is on its way down and the caller closes it.
            Log::debug("Could not give back the window of a refused SFTP request", std::current_exception());
        }
        reader_.reset();
        message_.reset();
    }
    return -1;
}

void FileSystemOperation::releaseQueueSpace() {
    if (!reserved_.exchange(false)) return;
    subsystem_->queuedOperations().fetch_sub(1);
    subsystem_->queuedBytes().fetch_sub(reservedBytes_);
    reservedBytes_ = 0;
}

void FileSystemOperation::doTask() {
    const SftpSubsystemOperation op = getOp();
    auto channel = subsystem_->sessionChannel();
    if (message_ && (!channel || channel->isClosed())) {
        // Queued before its channel closed: nobody is left to answer, so nothing is done.
        Log::debug("Dropping an SFTP request queued before its channel closed");
        releaseQueueSpace();
        reader_.reset();
        message_.reset();
        return;
    }
    // A wrapper's failure never changes the request's outcome.
    auto tellWrappers = [&](bool start) {
        if (!channel) return;
        for (const auto& wrapper : subsystem_->wrappers()) {
            try {
                if (start)
                    wrapper->onStart(*channel, op);
                else
                    wrapper->onEnd(*channel, op);
            } catch (...) {
                Log::error("An SFTP operation wrapper failed", std::current_exception());
            }
        }
    };

    tellWrappers(true);
    std::exception_ptr failure;
    try {
        // One request is one unit for the file layer: the checks of its paths serve all its calls.
        common::files::PathCheckScope checks;
        doOperation();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Log::error("Connection task failed with an error", failure);
        setLastError(failure);
        // Every request gets exactly one reply, even when its handling broke down.
        if (!answered_ && message_) {
            try {
                std::string text = failureText(failure);
                replyStatus(common::sftp::SftpStatusException::SSH_FX_FAILURE, text);
            } catch (...) {
                Log::error("Could not answer a failed SFTP request", std::current_exception());
            }
        }
    }
    releaseQueueSpace();
    tellWrappers(false);
    if (message_) {
        try {
            subsystem_->onFreeMessage(*message_);
        } catch (...) {
            // The channel is going away; its window no longer matters.
            Log::debug("Could not give back the window of an SFTP request", std::current_exception());
        }
        reader_.reset();
        message_.reset();
    }
    fileSystem_.reset();
}

common::util::ByteArrayReader& FileSystemOperation::request() {
    if (!reader_) {
        if (!message_) throw platform::IllegalStateException();
        std::span<const std::uint8_t> bytes(*message_);
        reader_.emplace(bytes.empty() ? bytes : bytes.subspan(1));
    }
    return *reader_;
}

std::uint32_t FileSystemOperation::readRequestId() {
    requestId_ = request().readInt();
    return requestId_;
}

common::sftp::SftpFileAttributes FileSystemOperation::readAttributes() {
    try {
        return common::sftp::SftpFileAttributesBuilder::ofRequest(request(), subsystem_->getVersion(),
                                                                  subsystem_->getCharsetEncoding())
            .build();
    } catch (const platform::IOException& e) {
        throw common::sftp::SftpStatusException(common::sftp::SftpStatusException::SSH_FX_BAD_MESSAGE,
                                                std::string("Malformed attributes: ") + e.what());
    }
}

bool FileSystemOperation::replyStatus(std::int32_t code, std::string_view message) {
    answered_ = true;
    return subsystem_->sendStatusMessage(requestId_, code, message);
}

bool FileSystemOperation::replyHandle(std::span<const std::uint8_t> handle) {
    answered_ = true;
    return sent([&] { subsystem_->sendHandleMessage(requestId_, handle); });
}

bool FileSystemOperation::replyAttributes(const common::sftp::SftpFileAttributes& attributes) {
    answered_ = true;
    return sent([&] { subsystem_->sendAttributesMessage(requestId_, attributes); });
}

std::optional<std::int32_t> FileSystemOperation::replyNames(NameReply& names) {
    answered_ = true;
    std::int32_t size = 0;
    if (!sent([&] { size = subsystem_->sendNameReply(names); })) return std::nullopt;
    return size;
}

bool FileSystemOperation::replyRaw(common::util::Packet packet) {
    answered_ = true;
    return sent([&] { subsystem_->sendMessage(std::move(packet)); });
}

bool FileSystemOperation::sent(const std::function<void()>& send) {
    try {
        send();
        return true;
    } catch (...) {
        // A reply that did not go out leaves the session unusable: the client waits for it.
        Log::debug("Failed to send an SFTP reply; closing the channel", std::current_exception());
    }
    if (auto channel = subsystem_->sessionChannel()) {
        try {
            channel->close(false);
        } catch (...) {
            Log::debug("Closing the channel after a failed reply failed", std::current_exception());
        }
    }
    return false;
}

std::string FileSystemOperation::failureText(const std::exception_ptr& failure) {
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    // The text of an unexpected failure may hold anything the request did; keep it short and
    // printable.
    return escapeForLog(message);
}

AbstractFileSystem& FileSystemOperation::fileSystem() const {
    return *sharedFileSystem();
}

std::shared_ptr<AbstractFileSystem> FileSystemOperation::sharedFileSystem() const {
    // Held for the rest of the operation, so a clean-up on the other queue cannot pull the file
    // system from under a reference handed out here.
    if (!fileSystem_) fileSystem_ = subsystem_->getFileSystem();
    if (!fileSystem_) throw platform::IllegalStateException("The SFTP file system is not initialized");
    return fileSystem_;
}

}  // namespace common::sftp::server
