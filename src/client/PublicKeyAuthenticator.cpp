/*
 * Drives public-key login as a small state machine over signing_ and key_. authenticate resets the
 * state, setupNextKey picks a key and its signature algorithm, and doPublicKeyAuth posts a
 * request: an offer while signing_ is false, a signed one when it is true. processMessage then
 * moves the state on by the server's answer, either signing for the same key or going on to the
 * next. The transport is held weakly, so the steps that need it later lock it first and throw an
 * I/O error once it has gone.
 */
#include "client/PublicKeyAuthenticator.h"

#include <exception>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "client/AuthenticationMessage.h"
#include "client/TransportProtocolClient.h"
#include "common/logger/Log.h"
#include "common/policy/SignaturePolicy.h"
#include "common/publickey/InvalidPassphraseException.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/SshKeyFingerprint.h"
#include "common/ssh/components/jce/OpenSshRsaCertificate.h"
#include "common/ssh/components/jce/OpenSshRsaSha256Certificate.h"
#include "common/ssh/components/jce/OpenSshRsaSha512Certificate.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKeySHA256.h"
#include "common/ssh/components/jce/Ssh2RsaPublicKeySHA512.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace client {
namespace {

using common::logger::Log;
using common::ssh::components::SshPublicKey;
namespace jce = common::ssh::components::jce;

constexpr std::uint8_t SSH_MSG_USERAUTH_FAILURE = 51;

std::string openSshText(const SshPublicKey& key) {
    try {
        return common::publickey::SshKeyUtils::getOpenSSHFormattedKey(key);
    } catch (const std::exception&) {
        // Only for a log line: a key that cannot be shown is still offered.
        return key.getAlgorithm();
    }
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High half first: the byte 0x4f gives '4' and then 'f'.
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

}  // namespace

// Used for both the signed data and the request, so the two carry the same name and blob. The name
// comes from the key object, so changing signingAlgorithm_ alone would not change it.
void PublicKeyAuthenticator::writePublicKey(common::util::ByteArrayWriter& writer, const SshPublicKey& key) {
    writer.writeString(key.getAlgorithm(), "UTF-8");
    writer.writeBinaryString(key.getEncoded());
}

void PublicKeyAuthenticator::authenticate(TransportProtocolClient& transport, const std::string& username) {
    onStartAuthentication(transport.getSshConnection());
    transport_ = std::static_pointer_cast<TransportProtocolClient>(transport.shared_from_this());
    username_ = username;
    // An earlier attempt on this object may have ended while signing; the first request must be an
    // unsigned offer.
    signing_ = false;
    if (hasCredentialsRemaining()) {
        setupNextKey();
        doPublicKeyAuth();
    } else {
        Log::debug("No more credentials");
        done(false);
    }
}

// Takes keys until one fits the signature algorithms in the transport's policy, or until the last
// one, which is kept even when it does not fit. Exceptions from getNextKey pass through, and
// processMessage does not catch them either.
void PublicKeyAuthenticator::setupNextKey() {
    auto transport = transport_.lock();
    if (!transport) throw platform::IOException("The connection has gone");
    for (;;) {
        key_ = getNextKey();
        if (!key_) throw platform::IOException("No public key to offer");
        signingAlgorithm_ = key_->getSigningAlgorithm();

        auto policy = transport->getSignaturePolicy();
        const auto& supported =
            policy ? policy->getSupportedSignatures() : common::policy::SignaturePolicy::SignatureSet{};
        bool accept = true;
        // With an empty set there is nothing to choose by, so the key is kept as it came. With a
        // list, only RSA keys and certificates of at least 1024 bits are checked; others are
        // accepted whether or not their algorithm is listed.
        if (!supported.empty()) {
            auto* certificate = dynamic_cast<const jce::OpenSshRsaCertificate*>(key_.get());
            auto* rsa = dynamic_cast<const jce::SshRsaPublicKey*>(key_.get());
            if (certificate && key_->getBitLength() >= MINIMUM_RSA_UPGRADE_BITS) {
                // Any RSA certificate, including one already moved to rsa-sha2, is read again
                // from its blob as the type the server takes.
                std::shared_ptr<SshPublicKey> upgraded;
                if (supported.contains("rsa-sha2-512")) {
                    signingAlgorithm_ = "rsa-sha2-512";
                    upgraded = std::make_shared<jce::OpenSshRsaSha512Certificate>();
                } else if (supported.contains("rsa-sha2-256")) {
                    signingAlgorithm_ = "rsa-sha2-256";
                    upgraded = std::make_shared<jce::OpenSshRsaSha256Certificate>();
                }
                if (upgraded) {
                    // Reads the blob from the old object, so this must come before key_ is
                    // replaced.
                    upgraded->init(key_->getEncoded());
                    key_ = std::move(upgraded);
                    Log::debug("Upgrading certificate {} to use {} signature", key_->getAlgorithm(), signingAlgorithm_);
                } else {
                    accept = false;
                }
            } else if (rsa && !certificate && key_->getBitLength() >= MINIMUM_RSA_UPGRADE_BITS) {
                // The stronger hash wins when both are listed. With "ssh-rsa" and "rsa-sha2-256"
                // listed, a 2048-bit key takes the second branch; with only "ssh-ed25519" listed
                // it is passed over if another key remains.
                if (supported.contains("rsa-sha2-512")) {
                    signingAlgorithm_ = "rsa-sha2-512";
                    key_ = std::make_shared<jce::Ssh2RsaPublicKeySHA512>(key_->getJCEPublicKey());
                } else if (supported.contains("rsa-sha2-256")) {
                    signingAlgorithm_ = "rsa-sha2-256";
                    key_ = std::make_shared<jce::Ssh2RsaPublicKeySHA256>(key_->getJCEPublicKey());
                } else {
                    accept = false;
                }
                if (accept) Log::debug("Upgrading key {} to use {} signature", key_->getAlgorithm(), signingAlgorithm_);
            }
        }
        if (accept) {
            if (Log::isDebugEnabled()) Log::debug("Authenticating with {}", openSshText(*key_));
            return;
        }
        if (Log::isDebugEnabled())
            Log::debug("Server does not support {} signature for key {}", signingAlgorithm_, openSshText(*key_));
        // The last key is still offered: the server may take it after all.
        if (!hasCredentialsRemaining()) return;
    }
}

// Builds the bytes the signature covers: the session identifier, which ties it to this connection,
// then the request's fields up to the signature. The server checks against the same bytes, so
// order and encoding must match what is sent.
std::vector<std::uint8_t> PublicKeyAuthenticator::generateSignatureData() {
    auto transport = transport_.lock();
    if (!transport) throw platform::IOException("The connection has gone");
    common::util::ByteArrayWriter data(512);
    data.writeBinaryString(transport->getSessionIdentifier());
    data.write(AuthenticationMessage::SSH_MSG_USERAUTH_REQUEST);
    data.writeString(username_, "UTF-8");
    data.writeString(AuthenticationMessage::CONNECTION_SERVICE, "UTF-8");
    data.writeString(NAME, "UTF-8");
    // Written as true even when the caller is making an unsigned offer, which ignores this result.
    data.writeBoolean(true);
    writePublicKey(data, *key_);
    return data.toByteArray();
}

std::vector<std::uint8_t> PublicKeyAuthenticator::generateAuthenticationRequest(
    std::span<const std::uint8_t> signatureData) {
    common::util::ByteArrayWriter request(1024);
    request.writeBoolean(signing_);
    if (!signing_) {
        Log::debug("Verifying key {}", key_->getAlgorithm());
        if (Log::isDebugEnabled()) Log::debug("Encoded key{}{}", "\n", hex(key_->getEncoded()));
    }
    writePublicKey(request, *key_);
    if (signing_) {
        Log::debug("Signing authentication request with {}", signingAlgorithm_);
        // Reached only with signing_ set, so an offer does not touch the private key.
        const auto& pair = getAuthenticatingKey();
        request.writeBinaryString(pair.sign(*key_, signingAlgorithm_, signatureData));
    }
    return request.toByteArray();
}

// Logs the three kinds of failure caught here and hands them to failure(), so callers learn of
// them from the attempt's state; other exceptions pass through.
void PublicKeyAuthenticator::doPublicKeyAuth() {
    try {
        auto transport = transport_.lock();
        if (!transport) throw platform::IOException("The connection has gone");
        auto signatureData = generateSignatureData();
        auto fields = generateAuthenticationRequest(signatureData);
        transport->postMessage(std::make_shared<AuthenticationMessage>(
            username_, AuthenticationMessage::CONNECTION_SERVICE, NAME, common::util::SecretBytes(std::move(fields))));
    } catch (const platform::IOException&) {
        Log::error("Public key operation failed", std::current_exception());
        failure();
    } catch (const common::ssh::SshException&) {
        Log::error("Public key operation failed", std::current_exception());
        failure();
    } catch (const common::publickey::InvalidPassphraseException&) {
        Log::error("Public key operation failed", std::current_exception());
        failure();
    }
}

// Returns true when the message has been dealt with here and false to leave it to the protocol
// client. With keys A and B, a FAILURE for A's offer brings B's offer, PK_OK then brings B's
// signed request, and a FAILURE without partial success after that ends the attempt.
bool PublicKeyAuthenticator::processMessage(common::util::ByteArrayReader& reader) {
    switch (reader.read()) {
        case SSH_MSG_USERAUTH_FAILURE: {
            // A partial success answering a signed request is a method that worked: the
            // protocol client records it rather than this trying further keys.
            reader.readString();
            // The string before this flag has to be read past to reach it; only the value 1 counts
            // as partial success.
            const bool partial = reader.read() == 1;
            if (signing_ && partial) return false;
            if (hasCredentialsRemaining()) {
                setupNextKey();
                // Cleared before the request is built, or the new key would be sent signed without
                // having been offered.
                signing_ = false;
                doPublicKeyAuth();
                // A request that could not be made leaves the FAILURE to the protocol client.
                return !isDone();
            }
            Log::debug("No more credentials");
            done(false);
            return false;
        }
        case SSH_MSG_USERAUTH_PK_OK:
            Log::debug("Received SSH_MSG_USERAUTH_PK_OK");
            if (Log::isDebugEnabled())
                Log::debug("Server accepts {} {}", key_ ? key_->getAlgorithm() : std::string("(none)"),
                           key_ ? common::ssh::components::SshKeyFingerprint::getFingerprint(*key_) : std::string());
            // Without a key in hand there is nothing to sign for, so the message is left
            // unhandled.
            if (!key_) return false;
            signing_ = true;
            doPublicKeyAuth();
            return true;
        default:
            return false;
    }
}

}  // namespace client
