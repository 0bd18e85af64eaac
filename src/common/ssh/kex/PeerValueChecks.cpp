#include "common/ssh/kex/PeerValueChecks.h"

#include <openssl/evp.h>

#include <exception>
#include <string>

#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/jce/Curve25519.h"
#include "common/ssh/components/jce/ECUtils.h"
#include "common/ssh/components/jce/JCEProvider.h"

namespace common::ssh::kex {

namespace {

using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::ssh::components::jce::ECUtils;
using common::ssh::components::jce::JCEProvider;

}  // namespace

void PeerValueChecks::checkDiffieHellmanValue(const common::util::BigInteger& y, const common::util::BigInteger& p,
                                              std::string_view name) {
    if (!DiffieHellmanGroups::verifyParameters(y, p))
        throw SshException("Key exchange detected invalid " + std::string(name) + " value " + y.toHex(),
                           SshException::PROTOCOL_VIOLATION);
}

void PeerValueChecks::checkDiffieHellmanSecret(std::span<const std::uint8_t> k, const common::util::BigInteger& p) {
    if (!DiffieHellmanGroups::verifyParameters(k, p))
        throw SshException("Key exchange detected invalid k value", SshException::PROTOCOL_VIOLATION);
}

void PeerValueChecks::checkX25519PublicValue(std::span<const std::uint8_t> value, std::string_view peer) {
    if (value.size() != common::ssh::components::jce::Curve25519::KEY_SIZE)
        throw SshException("The " + std::string(peer) + "'s curve25519 public value is " +
                               std::to_string(value.size()) + " bytes, not 32",
                           SshException::KEY_EXCHANGE_FAILED);
}

void PeerValueChecks::checkX25519Secret(std::span<const std::uint8_t> sharedSecret) {
    // OR every byte rather than stop at the first non-zero one, so the time says nothing of K.
    std::uint8_t any = 0;
    for (std::uint8_t b : sharedSecret)
        any |= b;
    if (any == 0) throw SshException("The curve25519 shared secret is zero", SshException::KEY_EXCHANGE_FAILED);
}

void PeerValueChecks::checkRsaSecret(std::span<const std::uint8_t> secretMpintBody, int modulusBits, int hashBytes) {
    const long limitBits = static_cast<long>(modulusBits) - 2L * hashBytes - 49;
    // A set top bit would make the mpint negative; leading zero bytes do not add to the length.
    bool negative = !secretMpintBody.empty() && (secretMpintBody[0] & 0x80) != 0;
    std::size_t first = 0;
    while (first < secretMpintBody.size() && secretMpintBody[first] == 0)
        ++first;
    long bits = 0;
    if (first < secretMpintBody.size()) {
        bits = static_cast<long>(secretMpintBody.size() - first - 1) * 8;
        for (std::uint8_t top = secretMpintBody[first]; top != 0; top >>= 1)
            ++bits;
    }
    if (negative || limitBits <= 0 || bits > limitBits)
        throw SshException("The RSA key exchange secret is out of range", SshException::KEY_EXCHANGE_FAILED);
}

common::util::EvpPkeyPtr PeerValueChecks::checkEcPoint(std::span<const std::uint8_t> point, std::string_view curveName,
                                                       std::string_view peer) {
    // The decoder would also take a compressed point; only the uncompressed form belongs to the
    // exchange (RFC 5656 section 4).
    if (!ECUtils::fromByteArray(point, *ECUtils::getNamedCurve(curveName)))
        throw SshException(
            "The " + std::string(peer) + "'s point is not an uncompressed point of " + std::string(curveName),
            SshException::KEY_EXCHANGE_FAILED);
    const std::string invalid =
        "The " + std::string(peer) + "'s point is not a valid point of " + std::string(curveName);
    common::util::EvpPkeyPtr key;
    try {
        // The provider's decoder already refuses most points off the curve.
        key = ECUtils::decodeKey(point, curveName);
    } catch (const std::exception&) {
        throw SshException(invalid, SshException::KEY_EXCHANGE_FAILED, std::current_exception());
    }
    const auto source = JCEProvider::sourceFor("ECDH");
    common::util::EvpPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), source.propertyQuery()));
    if (!check) throw SshException("EVP_PKEY_CTX_new_from_pkey failed", SshException::KEY_EXCHANGE_FAILED);
    if (EVP_PKEY_public_check(check.get()) != 1) throw SshException(invalid, SshException::KEY_EXCHANGE_FAILED);
    return key;
}

}  // namespace common::ssh::kex
