#include "server/components/Curve25519SHA256LibSshServer.h"

#include <exception>

#include "common/ssh/SshException.h"
#include "common/ssh/components/jce/Curve25519.h"
#include "common/ssh/components/jce/JCEProvider.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/Mpint.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace server::components {

namespace {

using common::ssh::SshException;
using common::ssh::components::jce::Curve25519;
using common::ssh::kex::PeerValueChecks;

}  // namespace

Curve25519SHA256LibSshServer::Curve25519SHA256LibSshServer(std::string algorithm, std::int32_t priority)
    : SshKeyExchangeServer("SHA-256", common::ssh::components::SecurityLevel::PARANOID, priority),
      algorithm_(std::move(algorithm)) {}

void Curve25519SHA256LibSshServer::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                                        const std::string& serverIdentification,
                                        std::span<const std::uint8_t> clientKexInit,
                                        std::span<const std::uint8_t> serverKexInit,
                                        std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                                        std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey,
                                        bool firstPacketFollows, bool useFirstPacket) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit,
               std::move(hostPrivateKey), std::move(hostPublicKey), firstPacketFollows, useFirstPacket);
}

void Curve25519SHA256LibSshServer::makeKeyPair() {
    privateKey_ = common::util::SecretBytes(KEY_SIZE);
    common::ssh::components::jce::JCEProvider::getSecureRandom().nextBytes(privateKey_.span());
    serverPublic_.assign(KEY_SIZE, 0);
    Curve25519::keygen(serverPublic_, privateKey_.span());
}

void Curve25519SHA256LibSshServer::agree() {
    // X25519 itself would read only the first 32 bytes; RFC 8731 section 3 wants exactly 32.
    PeerValueChecks::checkX25519PublicValue(clientPublic_, "client");
    common::util::SecretBytes shared(KEY_SIZE);
    Curve25519::curve(shared.span(), privateKey_.span(), clientPublic_);
    privateKey_ = common::util::SecretBytes();  // only K is needed from here on
    PeerValueChecks::checkX25519Secret(shared.span());
    secret_ = common::util::SecretBytes(common::ssh::kex::Mpint::toMpintBody(shared.span()));
}

void Curve25519SHA256LibSshServer::calculateExchangeHash() {
    auto digest = newDigest();
    exchangeHash_ = common::ssh::kex::ExchangeHash::publicValues(*digest, hashInputs(), clientPublic_, serverPublic_,
                                                                 secret_.span());
}

bool Curve25519SHA256LibSshServer::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEX_ECDH_INIT) return false;
    validateKeyExchangeMessage(SSH_MSG_KEX_ECDH_INIT);
    if (discardWrongGuess("SSH_MSG_KEX_ECDH_INIT")) return true;
    acceptKeyExchangeMessage(payload);
    try {
        makeKeyPair();
        common::util::ByteArrayReader reader(payload.subspan(1));
        clientPublic_ = reader.readBinaryString();
        agree();
    } catch (const SshException& e) {
        // The peer-value checks already carry reason 9 and say what was wrong.
        if (e.getReason() == SshException::KEY_EXCHANGE_FAILED) throw;
        throw SshException(std::current_exception(), SshException::KEY_EXCHANGE_FAILED);
    } catch (const std::exception&) {
        throw SshException(std::current_exception(), SshException::KEY_EXCHANGE_FAILED);
    }
    calculateExchangeHash();
    signExchangeHash();
    common::util::ByteArrayWriter serverPublic;
    serverPublic.writeBinaryString(serverPublic_);
    postReply(SSH_MSG_KEX_ECDH_REPLY, "SSH_MSG_KEX_ECDH_REPLY", serverPublic.toByteArray());
    return true;
}

}  // namespace server::components
