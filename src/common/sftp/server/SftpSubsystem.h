#pragma once
// The SFTP server subsystem of one session channel: negotiates the version on SSH_FXP_INIT,
// turns each later request into an operation (RequestOperations.h) run on the connection's
// "Subsystem.queue.in" (or queued on "Subsystem.queue" with the property
// "tolvane.additionalSFTPIncomingQueue"), writes the replies and fires the session's events.
//
// Owned by std::shared_ptr (the base requires it); operations hold it the same way, so it
// outlives a clean-up that runs while an operation is queued. Any thread may call the reply and
// event methods. Locks: the three record tables and the file-system pointer are each guarded by
// a mutex of their own; none is held while the file layer, the event service or sendMessage()
// runs.
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/FileTime.h"
#include "common/sftp/SftpFile.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/server/NameReply.h"
#include "common/sftp/server/SftpOperationWrapper.h"
#include "common/sftp/server/TransferEvent.h"
#include "common/ssh/ProtocolContext.h"
#include "common/ssh/Subsystem.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Clock.h"

namespace common::events {
class Event;
}

namespace common::policy {
class FileSystemPolicy;
}

namespace common::sftp::server {

class AbstractFileSystem;

class SftpSubsystem : public common::ssh::Subsystem {
public:
    // The lowest version negotiated, whatever a client offers.
    static constexpr std::int32_t MINIMUM_VERSION = 3;
    // Open directory records at most; OPENDIR beyond it answers SSH_FX_QUOTA_EXCEEDED.
    static constexpr std::size_t MAXIMUM_OPEN_DIRECTORIES = 50;
    // SFTP message types (draft-ietf-secsh-filexfer-02 §3, -13 §4).
    static constexpr int SSH_FXP_INIT = 1;
    static constexpr int SSH_FXP_VERSION = 2;
    static constexpr int SSH_FXP_STATUS = 101;
    static constexpr int SSH_FXP_HANDLE = 102;
    static constexpr int SSH_FXP_DATA = 103;
    static constexpr int SSH_FXP_NAME = 104;
    static constexpr int SSH_FXP_ATTRS = 105;
    static constexpr int SSH_FXP_EXTENDED = 200;
    static constexpr int SSH_FXP_EXTENDED_REPLY = 201;

    SftpSubsystem();
    ~SftpSubsystem() override;
    // The process-wide id of "Subsystem.queue", where operations go in the queued mode.
    static int sftpQueue();

    // ---- Start-up, dispatch of incoming messages, clean-up.
    // Subsystem::init first, then takes the context's FileSystemPolicy and adds the
    // exit-status hook to the channel. Throws common::permissions::PermissionDeniedException
    // (the factory's failure as cause) when the policy has no usable file factory.
    void init(const std::shared_ptr<common::ssh::Channel>& session, common::ssh::ProtocolContext& context) override;
    // Dispatches one message (type byte first): INIT inline, types 3–20 and 200 to their
    // operation, anything else to UnsupportedOperation. Gives the window back for INIT itself;
    // operations do it when they end.
    void onMessageReceived(std::vector<std::uint8_t> message) override;
    // For a FileSystemOperation reserves queue space first; on -1 closes the channel (orderly)
    // and drops the task. Then as Subsystem::executeOperation.
    void executeOperation(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override;
    // Once: STOPPING event with the open handle lists, cleanupOpenFiles(), closeFilesystem(),
    // STOPPED event.
    void cleanupSubsystem() override;
    void onSubsystemFree() override;
    // SSH_FXP_INIT: version = min(client's, policy ceiling), then the VERSION reply (the file
    // system already exists: init() ran the InitOperation). A later INIT negotiates again; one
    // too short to carry a version is taken as version 3.
    void onInitialize(std::span<const std::uint8_t> message);
    // Fires the close event of every open file and directory record (as failed, with
    // SshException "The connection has closed") and empties the tables.
    void cleanupOpenFiles();

    // ---- State the operations use.
    // The negotiated version; 0 before INIT.
    std::int32_t getVersion() const noexcept { return version_.load(); }
    const std::string& getCharsetEncoding() const noexcept { return charsetEncoding_; }
    // Whether file names travel as the bytes they are: with UTF-8, the default, a name that is
    // not valid UTF-8 must still name the same file both ways, so nothing is decoded.
    bool namesAreBytes() const noexcept;
    // A file name of a request, in the session's character set (its bytes, when namesAreBytes).
    std::string readFilename(common::util::ByteArrayReader& reader) const;
    // The context's policy once init() ran; a default policy before.
    common::policy::FileSystemPolicy& getPolicy() const noexcept { return *policy_; }
    // Null before the InitOperation ran or after clean-up.
    std::shared_ptr<AbstractFileSystem> getFileSystem() const;
    void setFileSystem(std::shared_ptr<AbstractFileSystem> fileSystem);
    std::atomic<std::int32_t>& queuedOperations() noexcept { return queuedOperations_; }
    std::atomic<std::int32_t>& queuedBytes() noexcept { return queuedBytes_; }
    // Null once the channel is gone.
    std::shared_ptr<common::ssh::Channel> sessionChannel() const;
    // The largest reply packet, length prefix included (the context's maximum packet length when
    // init() ran).
    std::int32_t maximumSftpPacketSize() const;
    const std::vector<std::shared_ptr<SftpOperationWrapper>>& wrappers() const noexcept { return wrappers_; }
    // Wall clock for event dates and the long-name date rule; the system clock unless a test
    // sets another.
    const platform::Clock& clock() const noexcept;
    void setClock(std::shared_ptr<const platform::Clock> clock);

    // ---- Replies to the client. Ids are the request's uint32.
    // SSH_FXP_STATUS; version < 3 without message and language. Logs the text escaped. A failed
    // send closes the channel (orderly) and returns false; never throws beyond std::bad_alloc.
    bool sendStatusMessage(std::uint32_t requestId, std::int32_t code, std::string_view message);
    // SSH_FXP_HANDLE / SSH_FXP_ATTRS. Throw platform::IOException when the send fails.
    void sendHandleMessage(std::uint32_t requestId, std::span<const std::uint8_t> handle);
    void sendAttributesMessage(std::uint32_t requestId, const common::sftp::SftpFileAttributes& attributes);
    // SSH_FXP_NAME of the entries; returns the packet's size (length field included). Throws
    // platform::IOException "SFTP NAME response exceeds maximum packet size <max>" before
    // sending when it would not fit, and the send's failure.
    std::int32_t sendFilenameMessage(std::uint32_t requestId, std::span<const common::sftp::SftpFile> files,
                                     bool realPath, bool absolute);
    // An empty NAME reply sized for this session, for filling entry by entry; the long name is
    // the path when `realPath`, the name the absolute path when `absolute`.
    NameReply beginNameReply(std::uint32_t requestId, bool realPath, bool absolute) const;
    // Sends a filled NameReply; returns the packet's size. Throws platform::IOException when the
    // send fails.
    std::int32_t sendNameReply(NameReply& reply);
    // The long name of an entry (versions below 4).
    std::string formatLongnameInContext(const common::sftp::SftpFileAttributes& attributes,
                                        std::string_view name) const;
    // The long name's date column; "" for an absent time.
    std::string getModTimeStringInContext(const std::optional<common::sftp::FileTime>& time) const;
    // The path, or the file system's default path when it is empty.
    std::string checkDefaultPath(std::string_view path);

    // ---- Events of the operations. `started` is ms on clock(); `error` null on success. Each fire method
    // delivers through fireEvent and passes a veto (SftpStatusEventException) to the caller. None
    // builds its event when nothing would take it (EventServiceImplementation::wouldDeliver).
    // Adds "CONNECTION", lets the file system populate the event, delivers it to the
    // process-wide event service. Throws only a listener's veto.
    void fireEvent(common::events::Event& event);
    void fireMakeDirectoryEvent(std::string_view path, std::int64_t started, std::exception_ptr error);
    void fireRmDirEvent(std::string_view path, std::int64_t started, std::exception_ptr error);
    void fireRenameFileEvent(std::string_view oldPath, std::string_view newPath, std::int64_t started,
                             std::exception_ptr error);
    void fireRemoveFileEvent(std::string_view path, std::int64_t started, std::exception_ptr error);
    void fireSymlinkEvent(std::string_view path, std::string_view target, std::int64_t started,
                          std::exception_ptr error);
    void fireSetStatEvent(std::string_view path, const std::optional<common::sftp::SftpFileAttributes>& oldAttributes,
                          const std::optional<common::sftp::SftpFileAttributes>& newAttributes, std::int64_t started,
                          std::exception_ptr error);
    void fireStatEvent(std::string_view path, const std::optional<common::sftp::SftpFileAttributes>& attributes,
                       std::int64_t started, std::exception_ptr error);
    void fireOpenDirectoryEvent(std::string_view path, std::int64_t started,
                                const std::optional<std::vector<std::uint8_t>>& handle, std::exception_ptr error);
    void fireOpenInitEvent(const common::util::UnsignedInteger32& flags,
                           const std::optional<common::sftp::SftpFileAttributes>& attributes, std::string_view path,
                           std::int64_t started, std::exception_ptr error);
    void fireOpenFileEvent(const common::util::UnsignedInteger32& flags,
                           const std::optional<common::sftp::SftpFileAttributes>& attributes, std::string_view path,
                           std::int64_t started, const std::optional<std::vector<std::uint8_t>>& handle,
                           std::exception_ptr error);
    // Files the record of a newly opened file under its key, and the key in the per-context set.
    void addTransferEvent(std::shared_ptr<TransferEvent> record);
    // Close of a handle's bookkeeping: takes its file or directory record out and fires its
    // close event; an unknown handle does nothing (a second close fires nothing).
    void fireCloseFileEvent(std::span<const std::uint8_t> handle, std::exception_ptr error);
    // Builds and delivers the close event of a record already taken out of its table.
    void fireCloseFileEvent(const std::shared_ptr<TransferEvent>& record, std::exception_ptr error);
    // Null when the key names no open file / directory record.
    std::shared_ptr<TransferEvent> fileRecord(std::string_view key) const;
    std::shared_ptr<TransferEvent> directoryRecord(std::string_view key) const;
    void addDirectoryRecord(std::shared_ptr<TransferEvent> record);
    // Takes a directory record out (a vetoed or unsent OPENDIR); null when there is none.
    std::shared_ptr<TransferEvent> removeDirectoryRecord(std::string_view key);
    std::size_t directoryRecordCount() const;
    // Open file handles counted against FileSystemPolicy::getMaxConcurrentTransfers.
    std::size_t openTransfersInContext() const;

private:
    // Whether an event fired now would be taken by anyone (the event service's rule), so that
    // the fire methods build none that nobody hears.
    bool eventsWanted() const;
    // Answers a request that is not run with a status, after giving its window back.
    void refuseMessage(std::span<const std::uint8_t> message, std::uint32_t requestId, std::int32_t code,
                       std::string_view text);
    // Fires the failed close of a record filed after clean-up took the tables.
    void closeLateRecord(const std::shared_ptr<TransferEvent>& record);

    std::weak_ptr<common::ssh::Channel> channel_;
    common::ssh::ProtocolContext* context_ = nullptr;
    // Set by init().
    std::uint32_t replyLimit_ = common::ssh::ProtocolContext::DEFAULT_MAXIMUM_PACKET_LENGTH;
    std::shared_ptr<common::policy::FileSystemPolicy> policy_;
    std::string charsetEncoding_ = "UTF-8";
    std::atomic<std::int32_t> version_{0};
    std::atomic<bool> initialized_{false};
    std::atomic<bool> cleanedUp_{false};
    std::int64_t startedAt_ = 0;  // ms, set by init()

    mutable std::mutex fileSystemMutex_;
    std::shared_ptr<AbstractFileSystem> fileSystem_;  // guarded by fileSystemMutex_

    std::atomic<std::int32_t> queuedOperations_{0};
    std::atomic<std::int32_t> queuedBytes_{0};
    std::vector<std::shared_ptr<SftpOperationWrapper>> wrappers_;
    std::shared_ptr<const platform::Clock> clock_;  // null: the system clock

    mutable std::mutex recordsMutex_;
    std::map<std::string, std::shared_ptr<TransferEvent>, std::less<>> openFiles_;        // guarded by recordsMutex_
    std::map<std::string, std::shared_ptr<TransferEvent>, std::less<>> openDirectories_;  // guarded by recordsMutex_
    std::set<std::string, std::less<>> handlesInContext_;                                 // guarded by recordsMutex_
    // Set when clean-up takes the records; a record filed later (an open that finished on the
    // operation queue meanwhile) is closed at once instead. Guarded by recordsMutex_.
    bool recordsClosed_ = false;
};

}  // namespace common::sftp::server
