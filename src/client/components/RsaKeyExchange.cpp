/*
 * Runs the client side of an RSA key exchange as two server messages. The first brings the host
 * key and a transient RSA key; the client answers with a random secret encrypted to that key. The
 * second brings the signature, after which the exchange hash is computed and the transport is told
 * to send its new keys. The first step leaves the transient key, ciphertext and secret in fields
 * that the hash reads in the second, so the order matters, and the base class's phase counter
 * enforces it.
 */
#include "client/components/RsaKeyExchange.h"

#include <openssl/evp.h>

#include <exception>

#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/components/jce/SshRsaPublicKey.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"

namespace client::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::jce::JCEProvider;

class KexrsaSecretMessage : public brenlow::ssh::SshMessage {
public:
    explicit KexrsaSecretMessage(std::vector<std::uint8_t> ciphertext) : ciphertext_(std::move(ciphertext)) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_KEXRSA_SECRET"); }
    // The message number goes first, then the ciphertext as a length-prefixed string.
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SshKeyExchangeClient::SSH_MSG_KEXRSA_SECRET);
        buffer.writeBinaryString(ciphertext_);
    }
    std::string getMessageName() const override { return "SSH_MSG_KEXRSA_SECRET"; }

private:
    const std::vector<std::uint8_t> ciphertext_;
};

}  // namespace

RsaKeyExchange::RsaKeyExchange(std::string algorithmName, std::string hashAlgorithm, std::int32_t priority,
                               common::ssh::components::SecurityLevel securityLevel, std::size_t secretLength,
                               std::string transformation, std::string oaepDigest)
    : SshKeyExchangeClient(std::move(hashAlgorithm), securityLevel, priority),
      algorithmName_(std::move(algorithmName)),
      secretLength_(secretLength),
      transformation_(std::move(transformation)),
      oaepDigest_(std::move(oaepDigest)) {}

// Works on an instance that was never initialised, because newDigest() then falls back to the
// shared component manager. Any failure comes out as IllegalStateException with the original
// exception as its cause.
void RsaKeyExchange::test() {
    try {
        std::unique_ptr<common::ssh::components::Digest> digest = newDigest();
        (void)digest;
        // OpenSSL's names differ from the ones used here: "SHA-1" maps to "SHA1", and every other
        // value is probed as "SHA2-256", which fits the two digests the RSA subclasses pass. The
        // fetched object is only a probe and is freed at once.
        EVP_MD* md = EVP_MD_fetch(nullptr, oaepDigest_ == "SHA-1" ? "SHA1" : "SHA2-256", nullptr);
        if (md == nullptr) throw platform::IllegalStateException("EVP_MD_fetch failed for " + oaepDigest_);
        EVP_MD_free(md);
    } catch (const std::exception& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
}

// The host key parameters and first-packet flags are left unnamed because this exchange does not
// use them. A second call throws from keepInputs.
void RsaKeyExchange::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                          const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                          std::span<const std::uint8_t> serverKexInit,
                          std::shared_ptr<common::ssh::components::SshPrivateKey>,
                          std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit);
}

bool RsaKeyExchange::processMessage(std::span<const std::uint8_t> payload) {
    // An empty payload becomes -1, which matches neither message and so ends in the disconnect
    // below. A match therefore also proves that payload.subspan(1) is valid in the handlers.
    const int id = payload.empty() ? -1 : payload[0];
    if (id == SSH_MSG_KEXRSA_PUBKEY) {
        // Called outside the try so that a message out of order keeps its own PROTOCOL_VIOLATION
        // error and is not turned into the INTERNAL_ERROR below.
        acceptKeyExchangeMessage(SSH_MSG_KEXRSA_PUBKEY);
        try {
            processPublicKey(payload);
        } catch (const std::exception&) {
            throw SshException("Failed to write SSH_MSG_KEXRSA_SECRET to message buffer", SshException::INTERNAL_ERROR);
        }
        return true;
    }
    if (id == SSH_MSG_KEXRSA_DONE) {
        acceptKeyExchangeMessage(SSH_MSG_KEXRSA_DONE);
        Log::debug("Received SSH_MSG_KEXRSA_DONE");
        processDone(payload);
        return true;
    }
    // The peer is told before the throw, since nothing after the throw would run.
    transport().disconnect(SshException::PROTOCOL_VIOLATION, std::string("Key exchange failed"));
    throw SshException("Key exchange failed [id=" + std::to_string(id) + "]", SshException::INTERNAL_ERROR);
}

void RsaKeyExchange::processPublicKey(std::span<const std::uint8_t> payload) {
    common::util::ByteArrayReader reader(payload.subspan(1));
    hostKey_ = reader.readBinaryString();
    transientKey_ = reader.readBinaryString();
    auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(transientKey_);
    // A null key fails this cast too, so key can be dereferenced further down.
    if (dynamic_cast<common::ssh::components::jce::SshRsaPublicKey*>(key.get()) == nullptr)
        throw platform::IllegalArgumentException("The transient key is not an RSA key");

    // RFC 4432 wants 0 <= K < 2^(KLEN - 2*HLEN - 49): random bytes with the top bit cleared keep
    // K non-negative, and K goes out as its minimal mpint so the server reads the same number.
    common::util::SecretBytes random(secretLength_);
    common::ssh::components::jce::JCEComponentManager::getSecureRandom().nextBytes(random.span());
    // For example, a first byte of 0xFF becomes 0x7F, so a full-length secret needs no extra zero
    // byte in front and stays within secretLength_.
    random.span()[0] &= 0x7F;
    // The same body goes into the plaintext and later into the hash, so both sides hash identical
    // bytes.
    secret_ = common::util::SecretBytes(toMpintBody(random.span()));
    common::util::SecretBytes plaintext(4 + secret_.size());
    {
        // The plaintext is a big-endian 32-bit length followed by the secret: 80 bytes give the
        // prefix 00 00 00 50. The size is taken after encoding, as leading zero bytes can make the
        // body shorter than secretLength_.
        const auto n = static_cast<std::uint32_t>(secret_.size());
        auto out = plaintext.span();
        out[0] = static_cast<std::uint8_t>(n >> 24);
        out[1] = static_cast<std::uint8_t>(n >> 16);
        out[2] = static_cast<std::uint8_t>(n >> 8);
        out[3] = static_cast<std::uint8_t>(n);
        std::copy(secret_.span().begin(), secret_.span().end(), out.begin() + 4);
    }

    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->getJCEPublicKey(), nullptr));
    if (!ctx) throw platform::IllegalArgumentException("EVP_PKEY_CTX_new_from_pkey failed");
    JCEProvider::initRSAOAEP(ctx.get(), transformation_, JCEProvider::RsaMode::ENCRYPT, oaepDigest_, oaepDigest_);
    std::size_t length = 0;
    // With a null output buffer, OpenSSL only reports the largest size the ciphertext can have;
    // the second call encrypts and sets the actual length, hence the resize.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plaintext.span().data(), plaintext.size()) != 1)
        throw platform::IllegalArgumentException("EVP_PKEY_encrypt failed");
    std::vector<std::uint8_t> ciphertext(length);
    if (EVP_PKEY_encrypt(ctx.get(), ciphertext.data(), &length, plaintext.span().data(), plaintext.size()) != 1)
        throw platform::IllegalArgumentException("EVP_PKEY_encrypt failed");
    ciphertext.resize(length);
    // Copied before the move below, because the hash must cover exactly the ciphertext that was
    // sent.
    encryptedSecret_ = ciphertext;
    Log::debug("Sending SSH_MSG_KEXRSA_SECRET");
    transport().postMessage(std::make_shared<KexrsaSecretMessage>(std::move(ciphertext)), true);
}

void RsaKeyExchange::processDone(std::span<const std::uint8_t> payload) {
    try {
        common::util::ByteArrayReader reader(payload.subspan(1));
        signature_ = reader.readBinaryString();
    } catch (const platform::IOException&) {
        Log::log(common::logger::Level::ERROR, "Key exchange failed", std::current_exception(), {});
        throw SshException("Failed to read SSH_MSG_KEXRSA_DONE", SshException::INTERNAL_ERROR);
    }
    // The hash comes first so that exchangeHash_ and secret_ are both set when the transport is
    // asked to send its new keys.
    calculateExchangeHash();
    transport().sendNewKeys();
}

// Replaces the base version, which hashes e and f: here the transient key and the encrypted secret
// take their place. Both server messages must have been read.
void RsaKeyExchange::calculateExchangeHash() {
    std::unique_ptr<common::ssh::components::Digest> digest = newDigest();
    exchangeHash_ =
        common::ssh::kex::ExchangeHash::rsa(*digest, hashInputs(), transientKey_, encryptedSecret_, secret_.span());
}

}  // namespace client::components
