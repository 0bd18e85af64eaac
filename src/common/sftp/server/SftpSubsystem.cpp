// Defines SftpSubsystem construction, init, dispatch (onMessageReceived, onInitialize, executeOperation), clean-up
// (cleanupSubsystem, onSubsystemFree, cleanupOpenFiles) and its state accessors (getFileSystem,
// setFileSystem, sessionChannel, maximumSftpPacketSize, clock, setClock, sftpQueue).
#include "common/sftp/server/SftpSubsystem.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventException.h"
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FileSystemOperation.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/ServerIdentity.h"
#include "common/ssh/Channel.h"
#include "common/ssh/Connection.h"
#include "common/ssh/ExecutorOperationQueues.h"
#include "common/ssh/ProtocolContext.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Packet.h"
#include "platform/Errors.h"

namespace common::sftp::server {
namespace {

using common::events::Event;
using common::events::EventCodes;
using common::logger::Log;

// Events name the session's subsystem as their source.
std::shared_ptr<SftpSubsystem> sourceOf(SftpSubsystem& subsystem) {
    return std::static_pointer_cast<SftpSubsystem>(subsystem.shared_from_this());
}

// The version a client is taken to speak when its INIT is too short to carry one.
constexpr std::int32_t SHORT_INIT_VERSION = 3;

// The request kinds of the dispatch table, by message type (draft-ietf-secsh-filexfer-02 §3).
const char* requestName(int type) {
    switch (type) {
        case 3:
            return "OPEN";
        case 4:
            return "CLOSE";
        case 5:
            return "READ";
        case 6:
            return "WRITE";
        case 7:
            return "LSTAT";
        case 8:
            return "FSTAT";
        case 9:
            return "SETSTAT";
        case 10:
            return "FSETSTAT";
        case 11:
            return "OPENDIR";
        case 12:
            return "READDIR";
        case 13:
            return "REMOVE";
        case 14:
            return "MKDIR";
        case 15:
            return "RMDIR";
        case 16:
            return "REALPATH";
        case 17:
            return "STAT";
        case 18:
            return "RENAME";
        case 19:
            return "READLINK";
        case 20:
            return "SYMLINK";
        case 21:
            return "LINK";
        case 200:
            return "EXTENDED";
        default:
            return nullptr;
    }
}

std::shared_ptr<FileSystemOperation> operationFor(int type, const std::shared_ptr<SftpSubsystem>& self,
                                                  std::vector<std::uint8_t> message) {
    switch (type) {
        case 3:
            return std::make_shared<OpenFileOperation>(self, std::move(message));
        case 4:
            return std::make_shared<CloseFileOperation>(self, std::move(message));
        case 5:
            return std::make_shared<ReadFileOperation>(self, std::move(message));
        case 6:
            return std::make_shared<WriteFileOperation>(self, std::move(message));
        case 7:
            return std::make_shared<LStatOperation>(self, std::move(message));
        case 8:
            return std::make_shared<FStatOperation>(self, std::move(message));
        case 9:
            return std::make_shared<SetStatOperation>(self, std::move(message));
        case 10:
            return std::make_shared<SetFStatOperation>(self, std::move(message));
        case 11:
            return std::make_shared<OpenDirectoryOperation>(self, std::move(message));
        case 12:
            return std::make_shared<ReadDirectoryOperation>(self, std::move(message));
        case 13:
            return std::make_shared<RemoveFileOperation>(self, std::move(message));
        case 14:
            return std::make_shared<MakeDirectoryOperation>(self, std::move(message));
        case 15:
            return std::make_shared<RemoveDirectoryOperation>(self, std::move(message));
        case 16:
            return std::make_shared<RealPathOperation>(self, std::move(message));
        case 17:
            return std::make_shared<StatOperation>(self, std::move(message));
        case 18:
            return std::make_shared<RenameFileOperation>(self, std::move(message));
        case 19:
            return std::make_shared<ReadlinkOperation>(self, std::move(message));
        case 20:
            return std::make_shared<SymlinkOperation>(self, std::move(message));
        case 21:
            return std::make_shared<LinkOperation>(self, std::move(message));
        case 200:
            return std::make_shared<ExtendedOperation>(self, std::move(message));
        default:
            return std::make_shared<UnsupportedOperation>(self, std::move(message));
    }
}

}  // namespace

SftpSubsystem::SftpSubsystem()
    : common::ssh::Subsystem("sftp"), policy_(std::make_shared<common::policy::FileSystemPolicy>()) {
    sftpQueue();  // the queue name is registered when the class is first used
}

SftpSubsystem::~SftpSubsystem() = default;

int SftpSubsystem::sftpQueue() {
    static const int id = common::ssh::ExecutorOperationQueues::generateUniqueQueue("Subsystem.queue");
    return id;
}

void SftpSubsystem::init(const std::shared_ptr<common::ssh::Channel>& session, common::ssh::ProtocolContext& context) {
    common::ssh::Subsystem::init(session, context);
    channel_ = session;
    context_ = &context;
    // Taken once, as the base takes it for its own limit: read per request it costs a lock.
    replyLimit_ = context.getMaximumPacketLength();
    policy_ = context.getPolicy<common::policy::FileSystemPolicy>();
    charsetEncoding_ = policy_->getSFTPCharsetEncoding();
    startedAt_ = clock().currentTimeMillis();

    try {
        auto connection = session->getConnection();
        if (!connection) throw platform::IOException("The session channel has no connection");
        const auto& factory = policy_->getFileFactory();
        if (!factory) throw common::permissions::PermissionDeniedException("Invalid file system configuration");
        // Only makes sure that the connection has a factory before any request arrives; the file
        // system asks for it again (it is cached per connection).
        factory->getFileFactory(*connection);

        // From here on the session counts as started: a failing InitOperation closes the channel,
        // and the clean-up that follows must report the session's end.
        initialized_ = true;
        auto self = std::static_pointer_cast<SftpSubsystem>(shared_from_this());
        executeOperation(incomingQueue(), std::make_shared<InitOperation>(self));
        session->addEventListener(std::make_shared<ExitStatusOnClose>());
    } catch (const std::exception& e) {
        throw common::permissions::PermissionDeniedException(e.what(), std::current_exception());
    }
}

void SftpSubsystem::onMessageReceived(std::vector<std::uint8_t> message) {
    if (message.empty()) return;  // the framing never hands over an empty message
    int type = message[0];
    if (type == SSH_FXP_INIT) {
        Log::debug("Processing SSH_FXP_INIT");
        onInitialize(message);
        return;
    }
    if (const char* name = requestName(type)) {
        Log::debug("Processing SSH_FXP_{}", name);
    } else {
        // No extension factory announces message types of its own, so nothing takes these.
        Log::debug("Processing Unsupported Message id={}", type);
    }
    // The request id, read before the message moves, for an answer the operation cannot give.
    const std::uint32_t requestId = message.size() >= 5 ? common::util::ByteArrayReader::readInt(message, 1)
                                                        : FileSystemOperation::UNKNOWN_REQUEST_ID;
    if (version_.load() == 0) {
        // Nothing is served before the version is agreed: the reply's form depends on it.
        Log::warn("SSH_FXP_{} received before SSH_FXP_INIT; refused", requestName(type) ? requestName(type) : "?");
        refuseMessage(message, requestId, common::sftp::SftpStatusException::SSH_FX_FAILURE,
                      "SSH_FXP_INIT has not been received");
        return;
    }
    std::exception_ptr failure;
    try {
        auto self = std::static_pointer_cast<SftpSubsystem>(shared_from_this());
        auto operation = operationFor(type, self, std::move(message));
        executeOperation(sftpQueue(), std::move(operation));
    } catch (const platform::IOException&) {
        throw;  // the channel is going; the framing's task runner cleans the subsystem up
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) return;
    // A running operation answers for itself and never throws, so this request was not run; the
    // client would otherwise wait for a reply that never comes.
    Log::error("An SFTP request could not be processed", failure);
    sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_FAILURE,
                      "The request could not be processed");
}

void SftpSubsystem::refuseMessage(std::span<const std::uint8_t> message, std::uint32_t requestId, std::int32_t code,
                                  std::string_view text) {
    try {
        onFreeMessage(message);
    } catch (const std::exception&) {
        // The channel refused the window back; it is on its way down, and the reply fails too.
        Log::debug("Could not give back the window of a refused SFTP request", std::current_exception());
    }
    sendStatusMessage(requestId, code, text);
}

void SftpSubsystem::executeOperation(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) {
    if (auto* operation = dynamic_cast<FileSystemOperation*>(task.get())) {
        if (operation->reserveQueueSpace() < 0) {
            // Past the queued mode's limits the session ends; the request is dropped unanswered
            // (its window space was already given back).
            if (auto session = sessionChannel()) session->close(false);
            return;
        }
    }
    common::ssh::Subsystem::executeOperation(queueId, std::move(task));
}

void SftpSubsystem::onInitialize(std::span<const std::uint8_t> message) {
    // Settled with the window however the negotiation ends.
    struct FreeMessage {
        SftpSubsystem& subsystem;
        std::span<const std::uint8_t> message;
        ~FreeMessage() {
            try {
                subsystem.onFreeMessage(message);
            } catch (const std::exception&) {
                // The channel refused the window space back; it is going away, and the
                // negotiation's own outcome must not be hidden by this.
                Log::debug("Could not give back the window of SSH_FXP_INIT", std::current_exception());
            }
        }
    } freeMessage{*this, message};

    std::int32_t clientVersion;
    if (message.size() < 5) {
        // INIT has no request id, so VERSION is the only possible answer: take the version that
        // every client understands rather than leave the client waiting.
        clientVersion = SHORT_INIT_VERSION;
        Log::warn("SSH_FXP_INIT of {} bytes carries no version; answering as version {}", message.size(),
                  SHORT_INIT_VERSION);
    } else {
        clientVersion = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(message[1]) << 24) | (static_cast<std::uint32_t>(message[2]) << 16) |
            (static_cast<std::uint32_t>(message[3]) << 8) | static_cast<std::uint32_t>(message[4]));
    }

    auto policy = context_ ? context_->getPolicy<common::policy::FileSystemPolicy>() : policy_;
    std::int32_t ceiling = policy->getSftpVersion();
    // Below 3 no client of today speaks, and a version past ours is ours: the reply carries what
    // both sides will use.
    // The version word is unsigned on the wire: a huge one offers everything we have.
    const auto offered = static_cast<std::uint32_t>(clientVersion);
    std::int32_t negotiated =
        std::max(MINIMUM_VERSION, offered < static_cast<std::uint32_t>(std::max(ceiling, 0)) ? clientVersion : ceiling);
    version_ = negotiated;

    auto vendor = ServerIdentity::vendorIdData();
    // A disabled extension is not announced: a client would only be refused when it used it.
    std::vector<std::pair<std::string, std::string>> announced;
    std::size_t announcedBytes = 0;
    for (const auto& factory : policy->getSFTPExtensionFactories()) {
        for (auto& pair : factory->getAnnouncedExtensions()) {
            if (policy->isSFTPExtensionDisabled(pair.first)) continue;
            announcedBytes += 8 + pair.first.size() + pair.second.size();
            announced.push_back(std::move(pair));
        }
    }
    common::util::Packet packet(64 + vendor.size() + announcedBytes);
    packet.write(static_cast<std::uint8_t>(SSH_FXP_VERSION));
    packet.writeInt(negotiated);
    packet.writeString(negotiated >= 4 ? "newline" : "newline@vandyke.com", "UTF8");
    packet.writeString(ServerIdentity::lineSeparator(), "UTF8");
    packet.writeString("vendor-id", "UTF8");
    packet.writeBinaryString(vendor);
    for (const auto& [name, data] : announced) {
        packet.writeString(name, "UTF8");
        packet.writeString(data, "UTF8");
    }
    sendMessage(std::move(packet));

    Log::debug("Negotiated SFTP version {} [server={} client={}]", negotiated, ceiling, clientVersion);
}

void SftpSubsystem::cleanupSubsystem() {
    if (cleanedUp_.load()) return;
    if (!initialized_.load()) {
        // init() refused the session: nothing was started, so there is no end to report.
        cleanedUp_ = true;
        return;
    }
    Log::debug("Cleaning up SFTP subsystem");
    std::int64_t started = clock().currentTimeMillis();

    std::vector<std::vector<std::uint8_t>> fileHandles;
    std::vector<std::vector<std::uint8_t>> directoryHandles;
    {
        std::lock_guard lock(recordsMutex_);
        for (const auto& [key, record] : openFiles_)
            fileHandles.push_back(record->handle);
        for (const auto& [key, record] : openDirectories_)
            directoryHandles.push_back(record->handle);
    }
    try {
        Event stopping(sourceOf(*this), EventCodes::EVENT_SFTP_SESSION_STOPPING, true);
        stopping.addAttribute(EventCodes::ATTRIBUTE_OPEN_FILE_HANDLES, std::move(fileHandles));
        stopping.addAttribute(EventCodes::ATTRIBUTE_OPEN_DIRECTORY_HANDLES, std::move(directoryHandles));
        fireEvent(stopping);
    } catch (const std::exception&) {
        // A veto cannot stop a session that has already ended; the records must still close.
        Log::debug("A listener refused the end of the SFTP session", std::current_exception());
    }

    cleanupOpenFiles();

    if (auto fileSystem = getFileSystem()) fileSystem->closeFilesystem();
    cleanedUp_ = true;

    try {
        Event stopped(sourceOf(*this), EventCodes::EVENT_SFTP_SESSION_STOPPED, true);
        stopped.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, started);
        stopped.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, clock().currentTimeMillis());
        fireEvent(stopped);
    } catch (const std::exception&) {
        // As for the stopping event: nothing is left to refuse.
        Log::debug("A listener refused the stopped SFTP session", std::current_exception());
    }
}

void SftpSubsystem::onSubsystemFree() {}

void SftpSubsystem::cleanupOpenFiles() {
    auto closed = std::make_exception_ptr(
        common::ssh::SshException("The connection has closed", common::ssh::SshException::CONNECTION_LOST));

    std::map<std::string, std::shared_ptr<TransferEvent>, std::less<>> files;
    std::map<std::string, std::shared_ptr<TransferEvent>, std::less<>> directories;
    {
        std::lock_guard lock(recordsMutex_);
        files.swap(openFiles_);
        directories.swap(openDirectories_);
        recordsClosed_ = true;
    }
    auto closeRecord = [&](const std::shared_ptr<TransferEvent>& record) {
        record->failed = true;
        try {
            fireCloseFileEvent(record, closed);
        } catch (const common::events::EventException&) {
            // A veto (the zero-length rule among them) has no request left to answer, and the
            // other records must still be closed.
            Log::debug("A close event was refused while the SFTP session ended", std::current_exception());
        }
    };
    for (const auto& [key, record] : files) {
        closeRecord(record);
        std::lock_guard lock(recordsMutex_);
        handlesInContext_.erase(key);
    }
    for (const auto& [key, record] : directories)
        closeRecord(record);
}

std::shared_ptr<AbstractFileSystem> SftpSubsystem::getFileSystem() const {
    std::lock_guard lock(fileSystemMutex_);
    return fileSystem_;
}

void SftpSubsystem::setFileSystem(std::shared_ptr<AbstractFileSystem> fileSystem) {
    std::lock_guard lock(fileSystemMutex_);
    fileSystem_ = std::move(fileSystem);
}

std::shared_ptr<common::ssh::Channel> SftpSubsystem::sessionChannel() const {
    return channel_.lock();
}

std::int32_t SftpSubsystem::maximumSftpPacketSize() const {
    return static_cast<std::int32_t>(std::min<std::uint32_t>(replyLimit_, 0x7FFFFFFF));
}

const platform::Clock& SftpSubsystem::clock() const noexcept {
    return clock_ ? *clock_ : platform::systemClock();
}

void SftpSubsystem::setClock(std::shared_ptr<const platform::Clock> clock) {
    clock_ = std::move(clock);
}

}  // namespace common::sftp::server
