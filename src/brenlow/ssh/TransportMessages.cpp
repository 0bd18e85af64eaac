#include "brenlow/ssh/TransportMessages.h"

#include <algorithm>

#include "brenlow/ssh/Service.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/logger/Log.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SecureRandom.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::logger::Log;

void LocalIdentificationMessage::writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) {
    std::string line;
    {
        std::lock_guard lock(transport_.fieldsMutex_);
        line = transport_.localIdentification_;
    }
    buffer.write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

void LocalIdentificationMessage::messageSent(std::uint64_t) {
    if (Log::isDebugEnabled()) Log::debug("Sent local identification string {}", transport_.getLocalIdentification());
    transport_.localIdentificationSent_ = true;
    if (transport_.binaryProtocolStarted_.load() && transport_.canSendKeyExchangeInit())
        transport_.sendKeyExchangeInit();
}

void KexInitMessage::messageSent(std::uint64_t) {
    Log::debug("Sent SSH_MSG_KEX_INIT");
}

void NewKeysMessage::messageSent(std::uint64_t) {
    auto keyExchange = transport_.getKeyExchange();
    if (!keyExchange)
        throw common::ssh::SshException("SSH_MSG_NEWKEYS sent without a key exchange",
                                        common::ssh::SshException::INTERNAL_ERROR);
    {
        std::lock_guard lock(keyExchange->getLock());
        Log::debug("Sent SSH_MSG_NEWKEYS");
        transport_.keyExchangeState_.sentNewKeys();
        keyExchange->setSentNewKeys(true);
        transport_.onNewKeysSent();
    }
    transport_.processDeferredKexInit();
}

void DisconnectMessage::writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) {
    buffer.write(SSH_MSG_DISCONNECT);
    buffer.writeInt(static_cast<std::uint32_t>(reason_));
    buffer.writeString(description_, "UTF-8");
    buffer.writeInt(0);
}

void DisconnectMessage::messageSent(std::uint64_t) {
    if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_DISCONNECT reason={} {}", reason_, description_);
    if (closeAfterSending_) transport_.closeSocket(true);
}

IgnoreMessage::IgnoreMessage(TransportProtocol& transport)
    : transport_(transport), random_(common::ssh::components::ComponentManager::getInstance().getRND()) {}

IgnoreMessage::~IgnoreMessage() = default;

void IgnoreMessage::writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) {
    std::int32_t setting = transport_.getContext().getKeepAliveDataMaxLength();
    if (setting < 0) throw platform::IllegalArgumentException("KeepAliveDataMaxLength must not be negative");
    auto maximum = static_cast<std::uint32_t>(std::min(setting, MAXIMUM_DATA_LENGTH));
    // Only the length needs no secrecy; the data itself comes from the secure source.
    auto length = static_cast<std::uint32_t>(random_->nextInt()) % (maximum + 1);
    std::vector<std::uint8_t> data(maximum);
    random_->nextBytes(data);
    buffer.write(SSH_MSG_IGNORE);
    buffer.writeBinaryString(std::span(data).first(length));
}

void IgnoreMessage::messageSent(std::uint64_t) {
    if (!Log::isDebugEnabled()) return;
    auto service = transport_.getActiveService();
    if (service) Log::debug("Sent SSH_MSG_IGNORE {}", service->getIdleLog());
}

void UnimplementedMessage::writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) {
    buffer.write(SSH_MSG_UNIMPLEMENTED);
    buffer.writeInt(static_cast<std::uint32_t>(sequenceNo_ & 0xFFFFFFFFu));
}

void UnimplementedMessage::messageSent(std::uint64_t) {
    Log::debug("Sent SSH_MSG_UNIMPLEMENTED");
}

}  // namespace brenlow::ssh
