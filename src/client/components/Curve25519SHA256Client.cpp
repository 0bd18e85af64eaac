/*
 * Runs the client half of an X25519 key exchange. init stores the inputs, makes the key pair and
 * posts the public value; processMessage reads the server's reply, has agree derive the secret,
 * computes the exchange hash and then sends NEWKEYS. The key pair stays in members between the two
 * calls, so init must come first.
 */
#include "client/components/Curve25519SHA256Client.h"

#include <exception>

#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/jce/Curve25519.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace client::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::jce::Curve25519;

constexpr std::int32_t PRIORITY = 5000;

}  // namespace

Curve25519SHA256Client::Curve25519SHA256Client(std::string algorithm)
    : SshKeyExchangeClient("SHA-256", common::ssh::components::SecurityLevel::PARANOID, PRIORITY),
      algorithm_(std::move(algorithm)) {}

void Curve25519SHA256Client::initCrypto() {
    privateKey_ = common::util::SecretBytes(KEY_SIZE);
    common::ssh::components::jce::JCEProvider::getSecureRandom().nextBytes(privateKey_.span());
    clientPublic_.assign(KEY_SIZE, 0);
    Curve25519::keygen(clientPublic_, privateKey_.span());
}

void Curve25519SHA256Client::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                                  const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                                  std::span<const std::uint8_t> serverKexInit,
                                  std::shared_ptr<common::ssh::components::SshPrivateKey>,
                                  std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit);
    initCrypto();
    common::util::ByteArrayWriter message;
    message.write(SSH_MSG_KEX_ECDH_INIT);
    message.writeBinaryString(clientPublic_);
    postAlgorithmMessage("SSH_MSG_KEX_ECDH_INIT", message.toByteArray());
}

void Curve25519SHA256Client::agree() {
    // Checked before the scalar is used, so a value of the wrong length does not reach the curve
    // arithmetic.
    common::ssh::kex::PeerValueChecks::checkX25519PublicValue(serverPublic_, "server");
    // The scalar is empty before init and again after an agreement, so one key pair serves one
    // reply.
    if (privateKey_.empty())
        throw SshException("The key exchange has not been initialised", SshException::ILLEGAL_USAGE);
    common::util::SecretBytes shared(KEY_SIZE);
    Curve25519::curve(shared.span(), privateKey_.span(), serverPublic_);
    privateKey_ = common::util::SecretBytes();  // only K is needed from here on
    // A low-order server value can force a result that does not depend on our scalar, so the
    // result is checked before it becomes secret_.
    common::ssh::kex::PeerValueChecks::checkX25519Secret(shared.span());
    // An SSH mpint is signed and has no needless leading zeros: 32 bytes starting with 0x80 get a
    // zero byte in front and become 33, while 32 starting with 0x00 0x7f become 31.
    secret_ = common::util::SecretBytes(toMpintBody(shared.span()));
}

bool Curve25519SHA256Client::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEX_ECDH_REPLY) return false;
    // Stays outside the try, so a reply out of turn keeps its own reason instead of being wrapped
    // as INTERNAL_ERROR.
    acceptKeyExchangeMessage(payload);
    try {
        common::util::ByteArrayReader reader(payload.subspan(1));
        hostKey_ = reader.readBinaryString();
        serverPublic_ = reader.readBinaryString();
        signature_ = reader.readBinaryString();
        agree();
        // The hash covers the secret and both public values, so it has to follow agree.
        calculateExchangeHash();
        transport().sendNewKeys();
    } catch (const std::exception&) {
        Log::error("Key exchange failed", std::current_exception());
        throw SshException("Failed to process key exchange", SshException::INTERNAL_ERROR, std::current_exception());
    }
    return true;
}

}  // namespace client::components
