#include "server/components/RsaKeyExchange.h"

#include <openssl/evp.h>

#include <exception>

#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "common/util/SecretBytes.h"
#include "platform/Errors.h"

namespace server::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::jce::JCEProvider;

// K_S and K_T are encoded when the message is written, as the transport frames it.
class KexrsaPubkeyMessage : public brenlow::ssh::SshMessage {
public:
    KexrsaPubkeyMessage(brenlow::ssh::SshTransport& transport,
                        std::shared_ptr<common::ssh::components::SshPublicKey> hostKey,
                        std::shared_ptr<common::ssh::components::SshPublicKey> transientKey)
        : transport_(transport), hostKey_(std::move(hostKey)), transientKey_(std::move(transientKey)) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_KEXRSA_PUBKEY"); }
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        std::vector<std::uint8_t> hostKey;
        std::vector<std::uint8_t> transientKey;
        try {
            hostKey = hostKey_->getEncoded();
            transientKey = transientKey_->getEncoded();
        } catch (const SshException&) {
            // The transport's disconnect is the one report of this failure; the message counts
            // as written so the writer does not report it a second time.
            transport_.disconnect(brenlow::ssh::SshTransport::KEY_EXCHANGE_FAILED,
                                  std::string("Could not send transient key"));
            return;
        }
        buffer.write(SshKeyExchangeServer::SSH_MSG_KEXRSA_PUBKEY);
        buffer.writeBinaryString(hostKey);
        buffer.writeBinaryString(transientKey);
    }
    std::string getMessageName() const override { return "SSH_MSG_KEXRSA_PUBKEY"; }

private:
    brenlow::ssh::SshTransport& transport_;
    const std::shared_ptr<common::ssh::components::SshPublicKey> hostKey_;
    const std::shared_ptr<common::ssh::components::SshPublicKey> transientKey_;
};

class KexrsaDoneMessage : public brenlow::ssh::SshMessage {
public:
    KexrsaDoneMessage(brenlow::ssh::SshTransport& transport, std::vector<std::uint8_t> signatureBlob)
        : transport_(transport), signatureBlob_(std::move(signatureBlob)) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_KEXRSA_DONE"); }
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        try {
            buffer.write(SshKeyExchangeServer::SSH_MSG_KEXRSA_DONE);
            buffer.writeBinaryString(signatureBlob_);
        } catch (const platform::IOException&) {
            // As for the reply of the single-reply exchanges: one disconnect, counted as written.
            transport_.disconnect(brenlow::ssh::SshTransport::KEY_EXCHANGE_FAILED,
                                  std::string("Could not read host key"));
        }
    }
    std::string getMessageName() const override { return "SSH_MSG_KEXRSA_DONE"; }

private:
    brenlow::ssh::SshTransport& transport_;
    const std::vector<std::uint8_t> signatureBlob_;
};

}  // namespace

RsaKeyExchange::RsaKeyExchange(std::string algorithmName, std::string hashAlgorithm, std::int32_t priority,
                               common::ssh::components::SecurityLevel securityLevel, int modulusBits,
                               std::string transformation, int oaepHashBytes)
    : SshKeyExchangeServer(std::move(hashAlgorithm), securityLevel, priority),
      algorithmName_(std::move(algorithmName)),
      modulusBits_(modulusBits),
      transformation_(std::move(transformation)),
      oaepHashBytes_(oaepHashBytes) {}

void RsaKeyExchange::initCrypto() {
    transientKeyPair_ =
        common::ssh::components::jce::JCEComponentManager::getDefaultInstance().generateRsaKeyPair(modulusBits_, 2);
    // Proves the OAEP parameters are available before the key goes out.
    common::util::EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, transientKeyPair_.getPrivateKey()->getJCEPrivateKey(), nullptr));
    if (!ctx) throw platform::IllegalStateException("EVP_PKEY_CTX_new_from_pkey failed");
    JCEProvider::initRSAOAEP(ctx.get(), transformation_, JCEProvider::RsaMode::DECRYPT, getHashAlgorithm(),
                             getHashAlgorithm());
}

void RsaKeyExchange::test() {
    try {
        newDigest();
        initCrypto();
    } catch (const std::exception& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
}

void RsaKeyExchange::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                          const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                          std::span<const std::uint8_t> serverKexInit,
                          std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                          std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
                          bool useFirstPacket) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit,
               std::move(hostPrivateKey), std::move(hostPublicKey), firstPacketFollows, useFirstPacket);
    try {
        initCrypto();
        transientKey_ = transientKeyPair_.getPublicKey()->getEncoded();
    } catch (const std::exception&) {
        // The provider's own failure stays attached as the cause, for the transport's debug log.
        throw platform::IOException("JCE does not support " + algorithmName_ + " key exchange",
                                    std::current_exception());
    }
    transport.postMessage(
        std::make_shared<KexrsaPubkeyMessage>(transport, this->hostPublicKey(), transientKeyPair_.getPublicKey()),
        true);
}

std::vector<std::uint8_t> RsaKeyExchange::decryptSecret() const {
    common::util::EvpPkeyCtxPtr ctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, transientKeyPair_.getPrivateKey()->getJCEPrivateKey(), nullptr));
    if (!ctx) throw platform::IllegalStateException("EVP_PKEY_CTX_new_from_pkey failed");
    JCEProvider::initRSAOAEP(ctx.get(), transformation_, JCEProvider::RsaMode::DECRYPT, getHashAlgorithm(),
                             getHashAlgorithm());
    std::size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, encryptedSecret_.data(), encryptedSecret_.size()) != 1)
        throw platform::IllegalArgumentException("EVP_PKEY_decrypt failed");
    common::util::SecretBytes plaintext(length);
    if (EVP_PKEY_decrypt(ctx.get(), plaintext.span().data(), &length, encryptedSecret_.data(),
                         encryptedSecret_.size()) != 1)
        throw platform::IllegalArgumentException("EVP_PKEY_decrypt failed");
    common::util::ByteArrayReader reader(plaintext.span().first(length));
    // Re-encoded in its minimal form, so a K sent with extra leading zero bytes enters H as the
    // number it is; zero's mpint has an empty body (RFC 4251 section 5).
    const common::util::BigInteger k = reader.readBigInteger();
    return k.isZero() ? std::vector<std::uint8_t>() : k.toTwosComplement();
}

void RsaKeyExchange::calculateExchangeHash() {
    auto digest = newDigest();
    exchangeHash_ =
        common::ssh::kex::ExchangeHash::rsa(*digest, hashInputs(), transientKey_, encryptedSecret_, secret_.span());
}

bool RsaKeyExchange::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEXRSA_SECRET) return false;
    acceptKeyExchangeMessage(payload);
    Log::debug("Processing SSH_MSG_KEXRSA_SECRET");
    common::util::ByteArrayReader reader(payload.subspan(1));
    encryptedSecret_ = reader.readBinaryString();
    try {
        secret_ = common::util::SecretBytes(decryptSecret());
    } catch (const std::exception&) {
        throw SshException("Could not decrypt secret", SshException::KEY_EXCHANGE_FAILED, std::current_exception());
    }
    // A K outside the range RFC 4432 section 4 gives would not be the client's random choice.
    common::ssh::kex::PeerValueChecks::checkRsaSecret(secret_.span(), modulusBits_, oaepHashBytes_);
    calculateExchangeHash();
    signExchangeHash();
    common::util::ByteArrayWriter signatureBlob;
    signatureBlob.writeString(hostPublicKey()->getSigningAlgorithm());
    signatureBlob.writeBinaryString(signature_);
    brenlow::ssh::SshTransport& t = transport();
    t.postMessage(std::make_shared<KexrsaDoneMessage>(t, signatureBlob.toByteArray()), true);
    t.sendNewKeys();
    return true;
}

}  // namespace server::components
