#pragma once
// The base of every SFTP request operation: a task bound to the subsystem's connection that
// holds one request, reads its fields, calls the file system and answers through the subsystem.
//
// Every request gets exactly one reply: the reply helpers below mark the request answered (also
// when the send failed), and doTask answers SSH_FX_FAILURE for a doOperation that raised without
// having answered (id 0xFFFFFFFF when it had not read the id yet). Operations hold the subsystem
// by std::shared_ptr, so a queued operation keeps it alive past a clean-up on the other queue.
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/server/SftpSubsystemOperation.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/Packet.h"

namespace common::sftp::server {

class AbstractFileSystem;
class NameReply;
class SftpSubsystem;

class FileSystemOperation : public common::ssh::ConnectionAwareTask {
public:
    // Request id of a reply to a request whose id could not be read.
    static constexpr std::uint32_t UNKNOWN_REQUEST_ID = 0xFFFFFFFF;
    // Queue limits: operations holding queue space, and their request bytes.
    static constexpr std::int32_t MAXIMUM_QUEUED_OPERATIONS = 256;
    static constexpr std::int32_t MAXIMUM_QUEUED_BYTES = 16777216;

    // `message` is the whole request, first byte the type; none for InitOperation. The
    // connection is the subsystem's; throws platform::IllegalArgumentException when it has none.
    FileSystemOperation(std::shared_ptr<SftpSubsystem> subsystem, std::optional<std::vector<std::uint8_t>> message);
    ~FileSystemOperation() override;

    // Called by the subsystem before it runs or queues the operation: adds 1 and the message
    // length to the subsystem's counters. Returns the bytes reserved, or -1 when a limit would
    // be passed: then nothing stays added, the message's window space is given back
    // (Subsystem::onFreeMessage) and the message is dropped; the caller closes the channel.
    std::int32_t reserveQueueSpace();
    // Gives the reservation back; a second call, or one without a reservation, does nothing.
    void releaseQueueSpace();

    virtual SftpSubsystemOperation getOp() const = 0;

protected:
    // Runs the wrappers' onStart, doOperation, the catch-all reply, the wrappers' onEnd, gives
    // the message's window space back and releases the queue space. Never throws.
    void doTask() final;
    // The request handling of one kind. May throw anything: doTask answers for it.
    virtual void doOperation() = 0;

    // The request's fields, positioned after the type byte. Throws platform::IllegalStateException
    // without a message.
    common::util::ByteArrayReader& request();
    // Reads the uint32 request id and remembers it for the catch-all reply. Throws
    // platform::EOFException when the request is cut short.
    std::uint32_t readRequestId();
    // The request's ATTRS record, read strictly. Throws common::sftp::SftpStatusException
    // SSH_FX_BAD_MESSAGE when the record is malformed (a flagged field cut short, a time out of
    // range), so nothing is applied from it.
    common::sftp::SftpFileAttributes readAttributes();
    // The id read so far, UNKNOWN_REQUEST_ID before readRequestId().
    std::uint32_t requestId() const noexcept { return requestId_; }

    // The only ways to answer; each marks the request answered and returns whether the send
    // succeeded (a failed send has already closed the channel: stop, fire no success event).
    bool replyStatus(std::int32_t code, std::string_view message);
    bool replyHandle(std::span<const std::uint8_t> handle);
    bool replyAttributes(const common::sftp::SftpFileAttributes& attributes);
    // The reply's packet length when sent, none when the send failed.
    std::optional<std::int32_t> replyNames(NameReply& names);
    // A reply the operation framed itself (DATA, an extension's own reply).
    bool replyRaw(common::util::Packet packet);
    // Lets an extension that answered by itself mark the request answered.
    void markAnswered() noexcept { answered_ = true; }
    bool answered() const noexcept { return answered_; }

    SftpSubsystem& subsystem() const noexcept { return *subsystem_; }
    const std::shared_ptr<SftpSubsystem>& sharedSubsystem() const noexcept { return subsystem_; }
    // The session's file system. Throws platform::IllegalStateException before INIT made it.
    AbstractFileSystem& fileSystem() const;
    std::shared_ptr<AbstractFileSystem> sharedFileSystem() const;
    // The raw request, null without one (or once dropped).
    const std::vector<std::uint8_t>* message() const noexcept { return message_ ? &*message_ : nullptr; }

private:
    // Runs one reply send; a failure is logged, closes the channel and gives false.
    bool sent(const std::function<void()>& send);
    // The status text of a failure nothing handled: its message, escaped and capped.
    static std::string failureText(const std::exception_ptr& failure);

    std::shared_ptr<SftpSubsystem> subsystem_;
    std::optional<std::vector<std::uint8_t>> message_;
    std::optional<common::util::ByteArrayReader> reader_;
    std::uint32_t requestId_ = UNKNOWN_REQUEST_ID;
    bool answered_ = false;
    std::atomic<bool> reserved_{false};
    std::int32_t reservedBytes_ = 0;
    mutable std::shared_ptr<AbstractFileSystem> fileSystem_;  // taken on first use, dropped at the end
};

}  // namespace common::sftp::server
