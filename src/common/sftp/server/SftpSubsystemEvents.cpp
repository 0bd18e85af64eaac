// Defines SftpSubsystem events and record tables: fireEvent, the fire*Event methods, addTransferEvent, both
// fireCloseFileEvent, fileRecord, directoryRecord, addDirectoryRecord, removeDirectoryRecord, directoryRecordCount,
// openTransfersInContext.
#include <exception>
#include <string>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventException.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Connection.h"
#include "common/ssh/ProtocolContext.h"
#include "common/ssh/SshException.h"

namespace common::sftp::server {
namespace {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;

// Events name the session's subsystem as their source.
std::shared_ptr<SftpSubsystem> sourceOf(SftpSubsystem& subsystem) {
    return std::static_pointer_cast<SftpSubsystem>(subsystem.shared_from_this());
}

// The open-flag bits that decide the kind of an open (draft-ietf-secsh-filexfer-02 §6.3).
constexpr std::uint32_t FXF_READ = 0x01;
constexpr std::uint32_t FXF_WRITE = 0x02;
constexpr std::uint32_t FXF_APPEND = 0x04;

enum class OpenKind { DOWNLOAD, UPLOAD, ACCESS };

OpenKind openKind(std::uint32_t flags) {
    bool read = (flags & FXF_READ) != 0;
    bool write = (flags & (FXF_WRITE | FXF_APPEND)) != 0;
    if (read && !write) return OpenKind::DOWNLOAD;
    if (!read && write) return OpenKind::UPLOAD;
    return OpenKind::ACCESS;
}

}  // namespace

bool SftpSubsystem::eventsWanted() const {
    if (common::events::EventServiceImplementation::getInstance().wouldDeliver(getConnection().get())) return true;
    // populateEvent names the file system's connection, which outlives a channel that has gone.
    auto fileSystem = getFileSystem();
    return fileSystem && fileSystem->getConnection() && fileSystem->getConnection()->hasEventListeners();
}

void SftpSubsystem::fireEvent(common::events::Event& event) {
    if (!event.hasAttribute(EventCodes::ATTRIBUTE_CONNECTION)) {
        if (auto connection = getConnection()) event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection);
    }
    if (auto fileSystem = getFileSystem()) fileSystem->populateEvent(event);
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

namespace {

// The attributes every simple event carries.
void addTimes(Event& event, std::int64_t started, std::int64_t finished) {
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, started);
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, finished);
}

}  // namespace

void SftpSubsystem::fireMakeDirectoryEvent(std::string_view path, std::int64_t started, std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_DIRECTORY_CREATED, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireRmDirEvent(std::string_view path, std::int64_t started, std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_DIRECTORY_DELETED, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireRenameFileEvent(std::string_view oldPath, std::string_view newPath, std::int64_t started,
                                        std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_FILE_RENAMED, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(oldPath));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NEW_NAME, std::string(newPath));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireRemoveFileEvent(std::string_view path, std::int64_t started, std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_FILE_DELETED, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireSymlinkEvent(std::string_view path, std::string_view target, std::int64_t started,
                                     std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_SYMLINK_CREATED, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_TARGET, std::string(target));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireSetStatEvent(std::string_view path,
                                     const std::optional<common::sftp::SftpFileAttributes>& oldAttributes,
                                     const std::optional<common::sftp::SftpFileAttributes>& newAttributes,
                                     std::int64_t started, std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_SET_ATTRIBUTES, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    if (oldAttributes) event.addAttribute(EventCodes::ATTRIBUTE_OLD_ATTRIBUTES, *oldAttributes);
    if (newAttributes) event.addAttribute(EventCodes::ATTRIBUTE_NEW_ATRTIBUTES, *newAttributes);
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireStatEvent(std::string_view path,
                                  const std::optional<common::sftp::SftpFileAttributes>& attributes,
                                  std::int64_t started, std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_GET_ATTRIBUTES, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    if (attributes) event.addAttribute(EventCodes::ATTRIBUTE_ATRTIBUTES, *attributes);
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireOpenDirectoryEvent(std::string_view path, std::int64_t started,
                                           const std::optional<std::vector<std::uint8_t>>& handle,
                                           std::exception_ptr error) {
    if (!eventsWanted()) return;
    Event event(sourceOf(*this), EventCodes::EVENT_SFTP_DIRECTORY_OPENED, std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_BYTES_TRANSFERED, std::int64_t{0});
    if (handle) event.addAttribute(EventCodes::ATTRIBUTE_HANDLE, *handle);
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireOpenInitEvent(const common::util::UnsignedInteger32& flags,
                                      const std::optional<common::sftp::SftpFileAttributes>& attributes,
                                      std::string_view path, std::int64_t started, std::exception_ptr error) {
    if (!eventsWanted()) return;
    OpenKind kind = openKind(static_cast<std::uint32_t>(flags.longValue()));
    std::int32_t code = kind == OpenKind::DOWNLOAD ? EventCodes::EVENT_SFTP_FILE_DOWNLOAD_INIT
                        : kind == OpenKind::UPLOAD ? EventCodes::EVENT_SFTP_FILE_UPLOAD_INIT
                                                   : EventCodes::EVENT_SFTP_FILE_ACCESS_INIT;
    Event event(sourceOf(*this), code, std::move(error));
    if (kind == OpenKind::UPLOAD && attributes) event.addAttribute(EventCodes::ATTRIBUTE_NEW_ATRTIBUTES, *attributes);
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::fireOpenFileEvent(const common::util::UnsignedInteger32& flags,
                                      const std::optional<common::sftp::SftpFileAttributes>& attributes,
                                      std::string_view path, std::int64_t started,
                                      const std::optional<std::vector<std::uint8_t>>& handle,
                                      std::exception_ptr error) {
    if (!eventsWanted()) return;
    OpenKind kind = openKind(static_cast<std::uint32_t>(flags.longValue()));
    std::int32_t code = kind == OpenKind::DOWNLOAD ? EventCodes::EVENT_SFTP_FILE_DOWNLOAD_STARTED
                        : kind == OpenKind::UPLOAD ? EventCodes::EVENT_SFTP_FILE_UPLOAD_STARTED
                                                   : EventCodes::EVENT_SFTP_FILE_ACCESS_STARTED;
    Event event(sourceOf(*this), code, std::move(error));
    if (kind == OpenKind::UPLOAD && attributes) event.addAttribute(EventCodes::ATTRIBUTE_NEW_ATRTIBUTES, *attributes);
    if (handle) event.addAttribute(EventCodes::ATTRIBUTE_HANDLE, *handle);
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, std::string(path));
    addTimes(event, started, clock().currentTimeMillis());
    fireEvent(event);
}

void SftpSubsystem::addTransferEvent(std::shared_ptr<TransferEvent> record) {
    if (!record) return;
    if (record->directory) {
        addDirectoryRecord(std::move(record));
        return;
    }
    std::size_t open;
    {
        std::lock_guard lock(recordsMutex_);
        if (!recordsClosed_) {
            handlesInContext_.insert(record->key);
            openFiles_.insert_or_assign(record->key, record);
            open = handlesInContext_.size();
        } else {
            open = 0;
        }
    }
    if (open == 0) {
        closeLateRecord(record);
        return;
    }
    Log::debug("There are now {} file(s) open in the current context", open);
}

void SftpSubsystem::fireCloseFileEvent(std::span<const std::uint8_t> handle, std::exception_ptr error) {
    std::string key = AbstractFileSystem::handleToString(handle);
    std::shared_ptr<TransferEvent> file;
    std::shared_ptr<TransferEvent> directory;
    {
        std::lock_guard lock(recordsMutex_);
        if (auto it = openFiles_.find(key); it != openFiles_.end()) {
            file = std::move(it->second);
            openFiles_.erase(it);
        } else if (auto dir = openDirectories_.find(key); dir != openDirectories_.end()) {
            directory = std::move(dir->second);
            openDirectories_.erase(dir);
        }
    }
    if (directory) {
        fireCloseFileEvent(directory, std::move(error));
        return;
    }
    if (!file) return;  // never filed, or closed already

    // The key leaves the per-context set even when the close is refused: the handle is gone
    // either way and must not count against the transfer limit any more.
    struct LeaveContext {
        SftpSubsystem& subsystem;
        const std::string& key;
        ~LeaveContext() {
            std::size_t open;
            {
                std::lock_guard lock(subsystem.recordsMutex_);
                subsystem.handlesInContext_.erase(key);
                open = subsystem.handlesInContext_.size();
            }
            Log::debug("There are now {} file(s) open in the current context", open);
        }
    } leaveContext{*this, key};
    fireCloseFileEvent(file, std::move(error));
}

void SftpSubsystem::fireCloseFileEvent(const std::shared_ptr<TransferEvent>& record, std::exception_ptr error) {
    if (!record) return;
    if (error) record->failed = true;
    // Unheard, the events are not built; the empty-upload rule below holds all the same.
    const bool wanted = eventsWanted();
    auto source = sourceOf(*this);

    auto withCommon = [&](Event& event) {
        event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, record->path);
        event.addAttribute(EventCodes::ATTRIBUTE_HANDLE, record->handle);
        addTimes(event, record->started, clock().currentTimeMillis());
    };

    if (record->directory) {
        if (!wanted) return;
        Event event(source, EventCodes::EVENT_SFTP_DIR, error);
        event.addAttribute(EventCodes::ATTRIBUTE_BYTES_TRANSFERED, record->bytesWritten.load());
        withCommon(event);
        fireEvent(event);
        return;
    }

    std::int64_t read = record->bytesRead.load();
    std::int64_t written = record->bytesWritten.load();
    OpenKind kind = openKind(static_cast<std::uint32_t>(record->flags.longValue()));

    auto both = [&](std::int32_t code) {
        if (!wanted) return;
        Event event(source, code, error);
        event.addAttribute(EventCodes::ATTRIBUTE_BYTES_READ, read);
        event.addAttribute(EventCodes::ATTRIBUTE_BYTES_WRITTEN, written);
        withCommon(event);
        fireEvent(event);
    };
    auto transferred = [&](std::int32_t code, std::int64_t count) {
        if (!wanted) return;
        Event event(source, code, error);
        event.addAttribute(EventCodes::ATTRIBUTE_BYTES_TRANSFERED, count);
        withCommon(event);
        fireEvent(event);
    };

    if (written >= 1 && read < 1) {
        transferred(EventCodes::EVENT_SFTP_FILE_UPLOAD_COMPLETE, written);
    } else if (read >= 1 && written < 1) {
        transferred(EventCodes::EVENT_SFTP_FILE_DOWNLOAD_COMPLETE, read);
    } else if (read >= 1 && written >= 1) {
        both(EventCodes::EVENT_SFTP_FILE_ACCESS_COMPLETE);
    } else if (kind == OpenKind::DOWNLOAD) {
        transferred(EventCodes::EVENT_SFTP_FILE_DOWNLOAD_COMPLETE, read);
    } else if (kind == OpenKind::ACCESS) {
        both(EventCodes::EVENT_SFTP_FILE_ACCESS_COMPLETE);
    } else {
        // An upload that wrote nothing.
        auto context = context_;
        bool allowed =
            !context || context->getPolicy<common::policy::FileSystemPolicy>()->isAllowZeroLengthFileUpload();
        if (allowed || record->existed) {
            both(EventCodes::EVENT_SFTP_FILE_TOUCHED);
            return;
        }
        auto fileSystem = record->fileSystem ? record->fileSystem : getFileSystem();
        if (fileSystem) {
            try {
                fileSystem->removeFile(record->path);
            } catch (const std::exception&) {
                // The refusal below stands whether or not the empty file could be removed.
                if (Log::isDebugEnabled())
                    Log::debug("Could not remove the refused empty upload {}", std::current_exception(),
                               escapeForLog(record->path));
            }
        }
        both(EventCodes::EVENT_SFTP_FILE_TOUCHED);
        throw common::sftp::SftpStatusEventException(common::sftp::SftpStatusException::SSH_FX_FAILURE,
                                                     "Zero length file is not allowed");
    }
}

std::shared_ptr<TransferEvent> SftpSubsystem::fileRecord(std::string_view key) const {
    std::lock_guard lock(recordsMutex_);
    auto it = openFiles_.find(key);
    return it == openFiles_.end() ? nullptr : it->second;
}

std::shared_ptr<TransferEvent> SftpSubsystem::directoryRecord(std::string_view key) const {
    std::lock_guard lock(recordsMutex_);
    auto it = openDirectories_.find(key);
    return it == openDirectories_.end() ? nullptr : it->second;
}

void SftpSubsystem::addDirectoryRecord(std::shared_ptr<TransferEvent> record) {
    if (!record) return;
    {
        std::lock_guard lock(recordsMutex_);
        if (!recordsClosed_) {
            openDirectories_.insert_or_assign(record->key, std::move(record));
            return;
        }
    }
    closeLateRecord(record);
}

void SftpSubsystem::closeLateRecord(const std::shared_ptr<TransferEvent>& record) {
    // The session ended while the open was under way: the record gets the close the clean-up
    // would have given it.
    record->failed = true;
    try {
        fireCloseFileEvent(record, std::make_exception_ptr(common::ssh::SshException(
                                       "The connection has closed", common::ssh::SshException::CONNECTION_LOST)));
    } catch (const common::events::EventException&) {
        Log::debug("A close event was refused after the SFTP session ended", std::current_exception());
    }
}

std::shared_ptr<TransferEvent> SftpSubsystem::removeDirectoryRecord(std::string_view key) {
    std::lock_guard lock(recordsMutex_);
    auto it = openDirectories_.find(key);
    if (it == openDirectories_.end()) return nullptr;
    auto record = std::move(it->second);
    openDirectories_.erase(it);
    return record;
}

std::size_t SftpSubsystem::directoryRecordCount() const {
    std::lock_guard lock(recordsMutex_);
    return openDirectories_.size();
}

std::size_t SftpSubsystem::openTransfersInContext() const {
    std::lock_guard lock(recordsMutex_);
    return handlesInContext_.size();
}

}  // namespace common::sftp::server
