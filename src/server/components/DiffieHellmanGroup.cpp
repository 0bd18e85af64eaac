/*
 * Runs a one-round Diffie-Hellman exchange over a prime that is set at construction. init stores
 * the negotiation inputs and makes the pair x_ and f_; processMessage then takes the client's e,
 * derives K from it with x_, hashes, signs and posts the reply. The steps hand values on through
 * members, so init has to come before processMessage. A pair serves one agreement, because x_ is
 * cleared once K exists.
 */
#include "server/components/DiffieHellmanGroup.h"

#include <exception>

#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/kex/DiffieHellmanArithmetic.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace server::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::ssh::kex::DiffieHellmanArithmetic;
using common::util::BigInteger;

// An empty or null text becomes "null", so init would report "Failed to generate DH value: null"
// rather than end at the colon.
std::string messageOf(const std::exception& e) {
    const char* what = e.what();
    return (what == nullptr || *what == '\0') ? "null" : what;
}

}  // namespace

DiffieHellmanGroup::DiffieHellmanGroup(const common::ssh::kex::FixedDiffieHellmanGroups::Group& group)
    : SshKeyExchangeServer(std::string(group.hashAlgorithm), group.securityLevel, group.priority),
      algorithmName_(group.name),
      prime_(group.prime()) {}

// f = g^x mod p, with the length of x derived from the length of p. A second call replaces the
// pair; provider_ is set last, so a first call that throws leaves it "".
void DiffieHellmanGroup::makeKeyPair() {
    x_ = DiffieHellmanArithmetic::randomExponent(DiffieHellmanArithmetic::privateExponentBits(prime_.bitLength()));
    f_ = DiffieHellmanArithmetic::publicValue(DiffieHellmanGroups::generator(), x_, prime_);
    provider_ = "OpenSSL";
}

void DiffieHellmanGroup::test() {
    makeKeyPair();
}

void DiffieHellmanGroup::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                              std::span<const std::uint8_t> serverKexInit,
                              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey,
                              bool firstPacketFollows, bool useFirstPacket) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit,
               std::move(hostPrivateKey), std::move(hostPublicKey), firstPacketFollows, useFirstPacket);
    try {
        makeKeyPair();
    } catch (const std::exception& e) {
        throw platform::IOException("Failed to generate DH value: " + messageOf(e), std::current_exception());
    }
}

// Needs e_, f_ and secret_ in place, so it runs only after the agreement.
void DiffieHellmanGroup::calculateExchangeHash() {
    auto digest = newDigest();
    exchangeHash_ = common::ssh::kex::ExchangeHash::classic(*digest, hashInputs(), e_, f_, secret_.span());
}

bool DiffieHellmanGroup::processMessage(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEXDH_INIT) return false;
    validateKeyExchangeMessage(SSH_MSG_KEXDH_INIT);
    // A discarded guess counts as handled. Neither e_ nor x_ has changed, so the client's next
    // INIT can still use the pair from init.
    if (discardWrongGuess("SSH_MSG_KEXDH_INIT")) return true;
    acceptKeyExchangeMessage(payload);
    common::util::ByteArrayReader reader(payload.subspan(1));
    e_ = reader.readBigInteger();
    if (Log::isDebugEnabled()) Log::debug("Received SSH_MSG_KEXDH_INIT e={}", e_.toHex());
    // A client value of 0, 1 or p - 1 (or outside the group) would pin K to a few known values.
    common::ssh::kex::PeerValueChecks::checkDiffieHellmanValue(e_, prime_, "e");
    try {
        // With toy numbers p = 23, g = 2, x = 6 and a client exponent of 3: f = 18, e = 8, and
        // both 8^6 and 18^3 mod 23 give K = 13.
        BigInteger k = e_.modPow(x_, prime_);
        x_ = BigInteger();  // only K is needed from here on
        // Two's complement puts a zero byte before a set top bit: 128 becomes 00 80, the form an
        // SSH mpint needs.
        secret_ = common::util::SecretBytes(k.toTwosComplement());
    } catch (const std::exception& e) {
        throw SshException(messageOf(e), SshException::INTERNAL_ERROR, std::current_exception());
    }
    calculateExchangeHash();
    signExchangeHash();
    common::util::ByteArrayWriter serverValue;
    serverValue.writeBigInteger(f_);
    postReply(SSH_MSG_KEXDH_REPLY, "SSH_MSG_KEXDH_REPLY", serverValue.toByteArray());
    return true;
}

}  // namespace server::components
