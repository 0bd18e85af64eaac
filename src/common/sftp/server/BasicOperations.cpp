// Owns: InitOperation, UnsupportedOperation, ExtendedOperation, ExtendedMessageOperation, ExitStatusOnClose,
// ownerIdText, groupIdText.
#include <string>
#include <vector>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/logger/Log.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/RequestOperations.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpServerExtension.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Channel.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::events::EventCodes;
using common::logger::Log;
using common::sftp::SftpStatusException;

namespace {

// The type byte as the log and status texts show it: a signed 8-bit number.
std::string typeText(const std::vector<std::uint8_t>* message) {
    if (!message || message->empty()) return "0";
    return std::to_string(static_cast<std::int8_t>((*message)[0]));
}

// A message nobody serves. One cut before its id is answered like every other cut request: as a
// failure, with the id that stands for one that could not be read.
template <typename Reply, typename ReadId>
void answerUnexpectedMessage(const std::string& type, ReadId&& readId, Reply&& reply) {
    try {
        readId();
    } catch (...) {
        Log::error("Failed to read message id", std::current_exception());
        reply(SftpStatusException::SSH_FX_FAILURE, "The request is too short");
        return;
    }
    reply(SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Unexpected message id " + type);
}

void closeChannel(SftpSubsystem& subsystem) {
    if (auto channel = subsystem.sessionChannel()) channel->close(false);
}

}  // namespace

InitOperation::InitOperation(std::shared_ptr<SftpSubsystem> subsystem)
    : FileSystemOperation(std::move(subsystem), std::nullopt) {}

void InitOperation::doOperation() {
    try {
        auto fileSystem = std::make_shared<AbstractFileSystem>(getConnection(), subsystem().getContext(), "sftp");
        subsystem().setFileSystem(fileSystem);
        common::events::Event event(sharedSubsystem(), EventCodes::EVENT_SFTP_SESSION_STARTED, true);
        event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, getConnection());
        subsystem().fireEvent(event);
    } catch (...) {
        Log::debug("An SFTP initialization error occurred", std::current_exception());
        closeChannel(subsystem());
    }
}

UnsupportedOperation::UnsupportedOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void UnsupportedOperation::doOperation() {
    const std::string type = typeText(message());
    Log::debug("Unsupported SFTP message received [id={}]", type);
    answerUnexpectedMessage(
        type, [&] { readRequestId(); }, [&](std::int32_t code, std::string_view text) { replyStatus(code, text); });
}

ExtendedOperation::ExtendedOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ExtendedOperation::doOperation() {
    try {
        readRequestId();
        std::string name = request().readString();
        auto extension = std::dynamic_pointer_cast<SftpServerExtension>(subsystem().getPolicy().getSFTPExtension(name));
        if (!extension) {
            Log::debug("No SFTP extension serves {}", escapeForLog(name));
            replyStatus(SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Extensions not currently supported");
            return;
        }
        extension->processMessage(request(), requestId(), subsystem());
        markAnswered();
    } catch (const platform::IOException& e) {
        Log::debug("SFTP extension request failed", std::current_exception());
        replyStatus(SftpStatusException::SSH_FX_FAILURE, e.what());
    }
}

ExtendedMessageOperation::ExtendedMessageOperation(std::shared_ptr<SftpSubsystem> subsystem,
                                                   std::vector<std::uint8_t> message)
    : FileSystemOperation(std::move(subsystem), std::move(message)) {}

void ExtendedMessageOperation::doOperation() {
    // No extension factory claims message types yet, so there is nobody to pass this to.
    answerUnexpectedMessage(
        typeText(message()), [&] { readRequestId(); },
        [&](std::int32_t code, std::string_view text) { replyStatus(code, text); });
}

void ExitStatusOnClose::onChannelClosing(common::ssh::Channel& channel) {
    if (channel.isLocalCloseSent() || sent_.exchange(true)) return;
    try {
        channel.sendChannelRequest("exit-status", false, std::vector<std::uint8_t>{0, 0, 0, 0});
    } catch (...) {
        // The channel is closing anyway; the peer just misses the status.
        Log::debug("Could not send exit-status on the closing SFTP channel", std::current_exception());
    }
}

std::string ownerIdText(std::int32_t uid) {
    return std::to_string(uid);
}

std::string groupIdText(std::int32_t gid) {
    return std::to_string(gid);
}

}  // namespace common::sftp::server
