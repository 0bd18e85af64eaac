/*
 * Holds what the client key exchanges share: the inputs kept at init, the message-order check, the
 * hash calculations and the host signature check. A subclass calls keepInputs first, which makes
 * the transport available for posting. It then passes each server message number through
 * acceptKeyExchangeMessage and fills in the host key, secret and public values or their
 * equivalents. The hash is calculated from those fields, and verifyHostKeySignature needs that
 * hash together with the host key and the signature.
 */
#include "client/components/SshKeyExchangeClient.h"

#include <algorithm>
#include <exception>

#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/Mpint.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace client::components {

namespace {

using common::ssh::SshException;
using Bytes = std::vector<std::uint8_t>;

// An algorithm message whose payload is fixed when it is posted.
class AlgorithmMessage : public brenlow::ssh::SshMessage {
public:
    AlgorithmMessage(std::string name, Bytes payload) : name_(std::move(name)), payload_(std::move(payload)) {}
    void messageSent(std::uint64_t) override { common::logger::Log::debug("Sent {}", name_); }
    // The payload is written as it stands, so it must already begin with the message number.
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(payload_); }
    std::string getMessageName() const override { return name_; }

private:
    const std::string name_;
    const Bytes payload_;
};

}  // namespace

// The caller gets its own copy, so wiping or dropping it leaves the secret held here intact.
common::util::SecretBytes SshKeyExchangeClient::getSecret() const {
    return common::util::SecretBytes::copyOf(secret_.span());
}

// Passing false does nothing, so this setter can raise the flag but not lower it; setSentNewKeys
// works the same way.
void SshKeyExchangeClient::setReceivedNewKeys(bool received) {
    if (received) receivedNewKeys_.store(true);
}

void SshKeyExchangeClient::setSentNewKeys(bool sent) {
    if (sent) sentNewKeys_.store(true);
}

std::vector<std::uint8_t> SshKeyExchangeClient::toMpintBody(std::span<const std::uint8_t> magnitude) {
    return common::ssh::kex::Mpint::toMpintBody(magnitude);
}

// The values are matched by position. Swapping the client and server entries would still compile
// but would give a different hash, and the host signature would no longer verify.
common::ssh::kex::ExchangeHash::Inputs SshKeyExchangeClient::hashInputs() const {
    return {clientIdentification_, serverIdentification_, clientKexInit_, serverKexInit_, hostKey_};
}

// Uses the connection's component manager once init has run and the shared instance before that,
// which lets test() run without a transport.
std::unique_ptr<common::ssh::components::Digest> SshKeyExchangeClient::newDigest() const {
    common::ssh::components::ComponentManager& manager = transport_ != nullptr
                                                             ? transport_->getContext().getComponentManager()
                                                             : common::ssh::components::ComponentManager::getInstance();
    return manager.supportedDigests().getInstance(hashAlgorithm_);
}

// The default, for exchanges whose public values are the numbers e and f; others override it or
// call calculatePublicValueHash, which takes the public values as byte strings.
void SshKeyExchangeClient::calculateExchangeHash() {
    auto digest = newDigest();
    exchangeHash_ = common::ssh::kex::ExchangeHash::classic(*digest, hashInputs(), e_, f_, secret_.span());
}

void SshKeyExchangeClient::calculatePublicValueHash(std::span<const std::uint8_t> clientPublic,
                                                    std::span<const std::uint8_t> serverPublic) {
    auto digest = newDigest();
    exchangeHash_ =
        common::ssh::kex::ExchangeHash::publicValues(*digest, hashInputs(), clientPublic, serverPublic, secret_.span());
}

bool SshKeyExchangeClient::acceptKeyExchangeMessage(std::span<const std::uint8_t> message) {
    if (message.empty()) return false;
    return acceptKeyExchangeMessage(static_cast<int>(message[0]));
}

// Returns false, with the phase unchanged, for a number outside the key-exchange range; returns
// true and advances the phase for the expected message; throws for any other. With
// "rsa2048-sha256", PUBKEY moves phase 0 to 1 and DONE moves it to 2, after which every number in
// the range is refused.
bool SshKeyExchangeClient::acceptKeyExchangeMessage(int messageNumber) {
    if (messageNumber < SSH_MSG_KEX_FIRST || messageNumber > SSH_MSG_KEX_LAST) return false;
    const std::string name = getAlgorithm();
    // Stays -1 once the exchange has had all its messages, and no number that passed the range
    // check equals it.
    int expected = -1;
    // The algorithm name selects the sequence. A name with neither "group-exchange" nor "rsa" in
    // it gets the single-reply sequence, so a new exchange with two server messages needs its own
    // branch here.
    if (name.find("group-exchange") != std::string::npos) {
        if (phase_ == 0)
            expected = SSH_MSG_KEX_DH_GEX_GROUP;
        else if (phase_ == 1)
            expected = SSH_MSG_KEX_DH_GEX_REPLY;
    } else if (name.find("rsa") != std::string::npos) {
        if (phase_ == 0)
            expected = SSH_MSG_KEXRSA_PUBKEY;
        else if (phase_ == 1)
            expected = SSH_MSG_KEXRSA_DONE;
    } else if (phase_ == 0) {
        expected = SSH_MSG_KEXDH_REPLY;
    }
    if (expected == messageNumber) {
        ++phase_;
        return true;
    }
    throw SshException("Unexpected key exchange message " + std::to_string(messageNumber) + " at client phase " +
                           std::to_string(phase_),
                       SshException::PROTOCOL_VIOLATION);
}

void SshKeyExchangeClient::keepInputs(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                                      const std::string& serverIdentification,
                                      std::span<const std::uint8_t> clientKexInit,
                                      std::span<const std::uint8_t> serverKexInit) {
    // The stored pointer doubles as the "initialised" mark, so an instance serves one exchange
    // only.
    if (transport_ != nullptr)
        throw SshException("The key exchange has already been initialised", SshException::ILLEGAL_USAGE);
    // Not owned: the transport must outlive its use by this object. The KEXINIT payloads arrive as
    // spans, which own nothing, so they are copied for the hash that is computed later.
    transport_ = &transport;
    clientIdentification_ = clientIdentification;
    serverIdentification_ = serverIdentification;
    clientKexInit_.assign(clientKexInit.begin(), clientKexInit.end());
    serverKexInit_.assign(serverKexInit.begin(), serverKexInit.end());
}

// Turns use before init into an ILLEGAL_USAGE error instead of a null dereference.
brenlow::ssh::SshTransport& SshKeyExchangeClient::transport() const {
    if (transport_ == nullptr)
        throw SshException("The key exchange has not been initialised", SshException::ILLEGAL_USAGE);
    return *transport_;
}

void SshKeyExchangeClient::postAlgorithmMessage(std::string name, std::vector<std::uint8_t> payload) {
    transport().postMessage(std::make_shared<AlgorithmMessage>(std::move(name), std::move(payload)), true);
}

// Returns normally only if the signature over exchangeHash_ verifies with the server's host key;
// unreadable data, a mismatch or a bad signature throws KEY_EXCHANGE_FAILED. signature_, hostKey_
// and exchangeHash_ must be set beforehand.
void SshKeyExchangeClient::verifyHostKeySignature() const {
    std::unique_ptr<common::ssh::components::SshPublicKey> key;
    std::string signatureAlgorithm;
    std::string blobAlgorithm;
    // Stays empty when the transport is not a TransportProtocol, and the comparison with the
    // negotiated name below then does not apply.
    std::string negotiated;
    if (auto* protocol = dynamic_cast<brenlow::ssh::TransportProtocol*>(transport_))
        negotiated = protocol->getPublicKeyAlgorithm();
    try {
        // Reads just the leading algorithm name; the whole blob, name included, is what
        // verifySignature receives later.
        common::util::ByteArrayReader signatureReader(signature_);
        signatureAlgorithm = signatureReader.readString();
        // A copy, because a certificate's blob is replaced below by the key it certifies, while
        // hostKey_ must stay as received for the hash.
        std::vector<std::uint8_t> keyBlob = hostKey_;
        common::util::ByteArrayReader keyReader(keyBlob);
        blobAlgorithm = keyReader.readString();
        if (common::ssh::components::jce::OpenSshCertificate::isCertificateAlgorithm(blobAlgorithm)) {
            // A host certificate signs with the key it certifies; whether its authority is
            // trusted is the host-key verification's question, not this one.
            auto certificate = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(hostKey_);
            auto* cert = dynamic_cast<const common::ssh::components::jce::OpenSshCertificate*>(certificate.get());
            if (!cert || !cert->getCertifiedKey())
                throw SshException("Not a certificate", SshException::KEY_EXCHANGE_FAILED);
            keyBlob = cert->getCertifiedKey()->getEncoded();
            common::util::ByteArrayReader certifiedReader(keyBlob);
            blobAlgorithm = certifiedReader.readString();
            // The certified key signs under its plain name, so the negotiated name loses its
            // certificate suffix before the comparison. A 32-character ed25519 certificate name
            // loses 21 characters and leaves "ssh-ed25519". The strict size test means the result
            // is never empty, which would switch the comparison off.
            constexpr std::string_view suffix = "-cert-v01@openssh.com";
            if (negotiated.size() > suffix.size() && negotiated.ends_with(suffix))
                negotiated.resize(negotiated.size() - suffix.size());
        }
        key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(signatureAlgorithm, keyBlob);
    } catch (const std::exception&) {
        throw SshException("The host key or its signature cannot be read", SshException::KEY_EXCHANGE_FAILED,
                           std::current_exception());
    }
    // The signature names the algorithm ("rsa-sha2-256" over an "ssh-rsa" blob), so the key is
    // made as that type; the blob must still be of the family the name belongs to, and the name
    // the one both sides agreed on, or a server could pick a weaker signature than negotiated.
    if (key->getEncodingAlgorithm() != blobAlgorithm)
        throw SshException("The host signature does not match the host key type", SshException::KEY_EXCHANGE_FAILED);
    // Either name may match. If "rsa-sha2-512" was negotiated, a signature labelled "rsa-sha2-256"
    // is refused unless the key itself reports "rsa-sha2-512" as its algorithm.
    if (!negotiated.empty() && negotiated != signatureAlgorithm && negotiated != key->getAlgorithm())
        throw SshException(
            "The host signature algorithm " + signatureAlgorithm + " is not the negotiated " + negotiated,
            SshException::KEY_EXCHANGE_FAILED);
    // Two failures are kept apart: an exception means the check could not be carried out and is
    // kept as the cause, while false means it ran and the signature did not match.
    bool valid = false;
    try {
        valid = key->verifySignature(signature_, exchangeHash_);
    } catch (const std::exception&) {
        throw SshException("The host signature cannot be verified", SshException::KEY_EXCHANGE_FAILED,
                           std::current_exception());
    }
    if (!valid) throw SshException("The host signature is invalid", SshException::KEY_EXCHANGE_FAILED);
}

}  // namespace client::components
