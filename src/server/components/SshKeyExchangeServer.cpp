#include "server/components/SshKeyExchangeServer.h"

#include <exception>

#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace server::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;

// The reply of a single-reply exchange, framed when it is posted.
class ReplyMessage : public brenlow::ssh::SshMessage {
public:
    ReplyMessage(brenlow::ssh::SshTransport& transport, std::string name, std::vector<std::uint8_t> payload)
        : transport_(transport), name_(std::move(name)), payload_(std::move(payload)) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent {}", name_); }
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        try {
            buffer.write(payload_);
        } catch (const platform::IOException&) {
            // The transport's disconnect is the one report of this failure; the message counts
            // as written so the writer does not report it a second time.
            transport_.disconnect(brenlow::ssh::SshTransport::KEY_EXCHANGE_FAILED,
                                  std::string("Could not read host key"));
        }
    }
    std::string getMessageName() const override { return name_; }

private:
    brenlow::ssh::SshTransport& transport_;
    const std::string name_;
    const std::vector<std::uint8_t> payload_;
};

}  // namespace

common::util::SecretBytes SshKeyExchangeServer::getSecret() const {
    return common::util::SecretBytes::copyOf(secret_.span());
}

void SshKeyExchangeServer::setReceivedNewKeys(bool received) {
    if (received) receivedNewKeys_.store(true);
}

void SshKeyExchangeServer::setSentNewKeys(bool sent) {
    if (sent) sentNewKeys_.store(true);
}

bool SshKeyExchangeServer::acceptKeyExchangeMessage(std::span<const std::uint8_t> message) {
    if (message.empty()) return false;
    if (!validateKeyExchangeMessage(static_cast<int>(message[0]))) return false;
    ++phase_;
    return true;
}

bool SshKeyExchangeServer::validateKeyExchangeMessage(int messageNumber) const {
    if (messageNumber < SSH_MSG_KEX_FIRST || messageNumber > SSH_MSG_KEX_LAST) return false;
    const std::string name = getAlgorithm();
    bool expected = false;
    if (name.find("group-exchange") != std::string::npos) {
        if (phase_ == 0)
            expected = messageNumber == SSH_MSG_KEX_DH_GEX_REQUEST_OLD || messageNumber == SSH_MSG_KEX_DH_GEX_REQUEST;
        else if (phase_ == 1)
            expected = messageNumber == SSH_MSG_KEX_DH_GEX_INIT;
    } else if (name.find("rsa") != std::string::npos) {
        expected = phase_ == 0 && messageNumber == SSH_MSG_KEXRSA_SECRET;
    } else {
        expected = phase_ == 0 && messageNumber == SSH_MSG_KEXDH_INIT;
    }
    if (expected) return true;
    throw SshException("Unexpected key exchange message " + std::to_string(messageNumber) + " at server phase " +
                           std::to_string(phase_),
                       SshException::PROTOCOL_VIOLATION);
}

void SshKeyExchangeServer::keepInputs(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                                      const std::string& serverIdentification,
                                      std::span<const std::uint8_t> clientKexInit,
                                      std::span<const std::uint8_t> serverKexInit,
                                      std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                                      std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey,
                                      bool firstPacketFollows, bool guessRight) {
    if (transport_ != nullptr)
        throw SshException("The key exchange has already been initialised", SshException::ILLEGAL_USAGE);
    if (!hostPrivateKey || !hostPublicKey)
        throw SshException("A server key exchange needs the host key pair", SshException::ILLEGAL_USAGE);
    try {
        hostKey_ = hostPublicKey->getEncoded();
    } catch (const SshException& e) {
        throw common::ssh::SshIOException(e);
    }
    transport_ = &transport;
    clientIdentification_ = clientIdentification;
    serverIdentification_ = serverIdentification;
    clientKexInit_.assign(clientKexInit.begin(), clientKexInit.end());
    serverKexInit_.assign(serverKexInit.begin(), serverKexInit.end());
    hostPrivateKey_ = std::move(hostPrivateKey);
    hostPublicKey_ = std::move(hostPublicKey);
    firstPacketFollows_ = firstPacketFollows;
    guessRight_ = guessRight;
}

brenlow::ssh::SshTransport& SshKeyExchangeServer::transport() const {
    if (transport_ == nullptr)
        throw SshException("The key exchange has not been initialised", SshException::ILLEGAL_USAGE);
    return *transport_;
}

bool SshKeyExchangeServer::discardWrongGuess(std::string_view initMessageName) {
    if (!firstPacketFollows_ || guessRight_) return false;
    Log::debug(
        "Client attempted to guess the kex in use but we determined it was wrong so we're waiting for another {}",
        std::string(initMessageName));
    firstPacketFollows_ = false;
    return true;
}

void SshKeyExchangeServer::signExchangeHash() {
    if (!hostPrivateKey_ || !hostPublicKey_)
        throw SshException("The key exchange has not been initialised", SshException::ILLEGAL_USAGE);
    const std::string algorithm = hostPublicKey_->getSigningAlgorithm();
    for (int attempt = 0;; ++attempt) {
        std::vector<std::uint8_t> signature = hostPrivateKey_->sign(exchangeHash_, algorithm);
        Log::debug("Verifying signature output to mitigate passive SSH key compromise vulnerability");
        if (hostPublicKey_->verifySignature(signature, exchangeHash_)) {
            signature_ = std::move(signature);
            return;
        }
        if (attempt >= SIGNATURE_RETRIES)
            throw SshException("Detected invalid signautre from private key!",
                               SshException::HOST_KEY_SELF_CHECK_FAILED);
        Log::debug("Detected invalid signature output from {} implementation", algorithm);
    }
}

void SshKeyExchangeServer::postReply(std::uint8_t number, std::string name, std::span<const std::uint8_t> middle) {
    common::util::ByteArrayWriter signatureBlob;
    signatureBlob.writeString(hostPublicKey_->getSigningAlgorithm());
    signatureBlob.writeBinaryString(signature_);
    common::util::ByteArrayWriter reply;
    reply.write(number);
    reply.writeBinaryString(hostKey_);
    reply.write(middle);
    reply.writeBinaryString(signatureBlob.toByteArray());
    brenlow::ssh::SshTransport& t = transport();
    t.postMessage(std::make_shared<ReplyMessage>(t, std::move(name), reply.toByteArray()), true);
    t.sendNewKeys();
}

common::ssh::kex::ExchangeHash::Inputs SshKeyExchangeServer::hashInputs() const {
    return {clientIdentification_, serverIdentification_, clientKexInit_, serverKexInit_, hostKey_};
}

std::unique_ptr<common::ssh::components::Digest> SshKeyExchangeServer::newDigest() const {
    common::ssh::components::ComponentManager& manager = transport_ != nullptr
                                                             ? transport_->getContext().getComponentManager()
                                                             : common::ssh::components::ComponentManager::getInstance();
    return manager.supportedDigests().getInstance(hashAlgorithm_);
}

}  // namespace server::components
