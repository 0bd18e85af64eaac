/*
 * Negotiates a Diffie-Hellman group with the server and then agrees a secret over it. init sends
 * the wanted prime sizes; processMessage handles GROUP, which brings p and g and is answered with
 * e, and then REPLY, which brings the host key, f and signature and leads to K, the exchange hash
 * and NEWKEYS. Sizes, p, g, x and e are kept between these calls, as each step builds on the one
 * before. A process-wide range of workable prime sizes, probed once under a mutex, limits both the
 * request and the prime accepted.
 */
#include "client/components/DiffieHellmanGroupExchange.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <optional>

#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/kex/DiffieHellmanArithmetic.h"
#include "common/ssh/kex/ExchangeHash.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace client::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::ssh::kex::DiffieHellmanArithmetic;
using common::ssh::kex::PeerValueChecks;
using common::util::BigInteger;

constexpr int MINIMUM_PRIME_BITS = 1024;
constexpr int MAXIMUM_ATTEMPTS = 3;

// What the process can compute, probed once; the failure text is kept so every later init fails
// the same way.
struct SupportedRange {
    std::mutex mutex;
    bool probed = false;
    // -1 means no prime has worked, both before the probe and after a total failure.
    std::int32_t minimum = -1;
    std::int32_t maximum = -1;
    std::optional<std::string> failure;
    std::function<void(const BigInteger&)> tryPrime;
};

SupportedRange& supportedRange() {
    static SupportedRange range;
    return range;
}

// The default probe: one key pair over the prime, as an exchange would make it.
void generateKeyPairOver(const BigInteger& p) {
    BigInteger x = DiffieHellmanArithmetic::randomExponent(DiffieHellmanArithmetic::privateExponentBits(p.bitLength()));
    BigInteger y = DiffieHellmanArithmetic::publicValue(DiffieHellmanGroups::generator(), x, p);
    if (!DiffieHellmanGroups::verifyParameters(y, p))
        throw platform::IllegalStateException("The generated DH value is out of range");
}

// Read on every choice, so a change takes effect for the next exchange.
bool bypassForced() {
    return platform::SystemProperties::getBoolean(DiffieHellmanGroupExchange::BYPASS_PROPERTY, false);
}

std::string messageOf(const std::exception& e) {
    const char* what = e.what();
    return (what == nullptr || *what == '\0') ? "null" : what;
}

// An algorithm message with its payload fixed when posted, logging once it is on the wire.
class GexMessage : public brenlow::ssh::SshMessage {
public:
    GexMessage(std::string name, std::string sentLog, std::vector<std::uint8_t> payload)
        : name_(std::move(name)), sentLog_(std::move(sentLog)), payload_(std::move(payload)) {}
    void messageSent(std::uint64_t) override { Log::debug(sentLog_); }
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override { buffer.write(payload_); }
    std::string getMessageName() const override { return name_; }

private:
    const std::string name_;
    const std::string sentLog_;
    const std::vector<std::uint8_t> payload_;
};

}  // namespace

DiffieHellmanGroupExchange::DiffieHellmanGroupExchange(std::string algorithmName, std::string hashAlgorithm,
                                                       std::int32_t priority,
                                                       common::ssh::components::SecurityLevel securityLevel)
    : SshKeyExchangeClient(std::move(hashAlgorithm), securityLevel, priority),
      algorithmName_(std::move(algorithmName)) {}

// Returns {-1, -1} until verifyDHPrimeThresholds has run a probe, and again after a reset.
std::pair<std::int32_t, std::int32_t> DiffieHellmanGroupExchange::getSupportedRange() {
    SupportedRange& range = supportedRange();
    std::scoped_lock lock(range.mutex);
    return {range.minimum, range.maximum};
}

// Clears the result for the whole process, so the next init probes again; an empty tryPrime brings
// back generateKeyPairOver.
void DiffieHellmanGroupExchange::resetSupportedRangeForTesting(std::function<void(const BigInteger&)> tryPrime) {
    SupportedRange& range = supportedRange();
    std::scoped_lock lock(range.mutex);
    range.probed = false;
    range.minimum = -1;
    range.maximum = -1;
    range.failure.reset();
    range.tryPrime = std::move(tryPrime);
}

void DiffieHellmanGroupExchange::verifyDHPrimeThresholds() {
    SupportedRange& range = supportedRange();
    // Held for the whole probe so a concurrent first exchange waits for its result.
    std::scoped_lock lock(range.mutex);
    if (!range.probed) {
        // Set before the work starts, so a failed probe is final too and is not repeated by later
        // exchanges.
        range.probed = true;
        const auto& tryPrime =
            range.tryPrime ? range.tryPrime : std::function<void(const BigInteger&)>(generateKeyPairOver);
        // Relies on primes in ascending order: the first success sets the minimum and the last the
        // maximum. If 1024 fails and 2048 and 3072 work, the range is 2048 to 3072. A size that
        // fails between two that work is logged but still falls inside the range.
        for (const BigInteger& prime : DiffieHellmanGroups::allDefaultGroups()) {
            try {
                tryPrime(prime);
                if (range.minimum == -1) range.minimum = prime.bitLength();
                range.maximum = prime.bitLength();
            } catch (const std::exception& e) {
                Log::warn("DH prime size {} will not be supported because {}", prime.bitLength(), messageOf(e));
            }
        }
        // A maximum below 2048 bits counts as failure even though some primes worked: 1536 makes
        // init throw, while 2048 passes.
        if (range.maximum == -1)
            range.failure = "The diffie hellman algorithm does not appear to be configured correctly on this machine";
        else if (range.maximum < 2048)
            range.failure = "The maximum supported DH prime is " + std::to_string(range.maximum) +
                            " bits which is smaller than this algorithm requires";
        else
            Log::info("The supported DH prime range is {} to {} bits", range.minimum, range.maximum);
    }
    // Outside the probe block, so callers after the first also get the stored failure.
    if (range.failure) throw platform::IllegalStateException(*range.failure);
}

// Checks group 14 alone and leaves the shared range untouched; provider_ is set only if the pair
// was made.
void DiffieHellmanGroupExchange::test() {
    // Creating the arithmetic cannot fail short of the library missing; a key pair proves it runs.
    try {
        generateKeyPairOver(DiffieHellmanGroups::group14());
    } catch (const std::exception& e) {
        throw platform::IOException(messageOf(e));
    }
    provider_ = "OpenSSL";
}

void DiffieHellmanGroupExchange::maybeLog(const char* label, std::uint32_t value) {
    Log::debug("{} size is {}", label, value);
}

void DiffieHellmanGroupExchange::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                                      const std::string& serverIdentification,
                                      std::span<const std::uint8_t> clientKexInit,
                                      std::span<const std::uint8_t> serverKexInit,
                                      std::shared_ptr<common::ssh::components::SshPrivateKey>,
                                      std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit);
    provider_ = "OpenSSL";
    // Must precede the size calculation: with a maximum of -1, clamp would turn all three sizes
    // into 0.
    verifyDHPrimeThresholds();

    // The sizes are fixed here rather than when the request is written, so GROUP is always
    // checked against exactly what went out.
    const std::int32_t supportedMax = getSupportedRange().second;
    brenlow::ssh::SshContext& context = transport.getContext();
    auto clamp = [](std::int32_t v) { return static_cast<std::uint32_t>(std::max<std::int32_t>(v, 0)); };
    // The 1024-bit floor is applied before the supported maximum. With a maximum of 8192, a
    // configured minimum of 512 goes out as 1024; with a maximum of 3072, a configured 4096 goes
    // out as 3072.
    min_ = clamp(std::min(supportedMax, std::max(MINIMUM_PRIME_BITS, context.getMinDHGroupExchangeKeySize())));
    n_ = clamp(std::min(supportedMax, context.getPreferredDHGroupExchangeKeySize()));
    max_ = clamp(std::min(supportedMax, context.getMaxDHGroupExchangeKeySize()));
    maybeLog("Minimum DH prime", min_);
    maybeLog("Preferred DH prime", n_);
    maybeLog("Maximum DH prime", max_);

    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_KEX_DH_GEX_REQUEST);
    writer.writeInt(min_);
    writer.writeInt(n_);
    writer.writeInt(max_);
    transport.postMessage(std::make_shared<GexMessage>("SSH_MSG_KEX_DH_GEX_REQUEST", "Sent SSH_MSG_KEY_DH_GEX_REQUEST",
                                                       writer.toByteArray()),
                          true);
}

// A 2048-bit prime leaves remainder 0 and takes the exponent size chosen by privateExponentBits; a
// 2050-bit prime leaves 2 and takes the full-length exponent of calculateE. The bypass property
// forces the second path whatever the size.
bool DiffieHellmanGroupExchange::useOwnArithmetic(const BigInteger& p) {
    return bypassForced() || p.bitLength() % 64 != 0;
}

// The two callers differ only in exponentBits and share this loop. e is accepted from 1 to p - 1
// inclusive; after three rejected draws the transport is disconnected before the exception is
// thrown. exchangeGroup catches that exception and throws its own CRYPTO_PROVIDER_FAILURE instead.
void DiffieHellmanGroupExchange::computeE(int exponentBits) {
    const BigInteger pMinusOne = p_.subtract(BigInteger::one());
    for (int attempt = 0; attempt < MAXIMUM_ATTEMPTS; ++attempt) {
        x_ = DiffieHellmanArithmetic::randomExponent(exponentBits);
        e_ = DiffieHellmanArithmetic::publicValue(g_, x_, p_);
        if (e_.compare(BigInteger::one()) >= 0 && e_.compare(pMinusOne) <= 0) return;
    }
    transport().disconnect(SshException::PROTOCOL_VIOLATION, std::string("Failed to generate key exchange value"));
    throw SshException("Key exchange failed to generate e value", SshException::INTERNAL_ERROR);
}

void DiffieHellmanGroupExchange::calculateE() {
    if (bypassForced())
        Log::debug("Performing DH e parameter calculation manually because it has been forced by system configuration");
    else
        Log::debug("Performing DH e parameter calculation manually because P bit length is not multiple of 64 [{}]",
                   p_.bitLength());
    // A full-length exponent: a prime of unusual size may not be a safe prime of a known strength.
    const BigInteger q = p_.subtract(BigInteger::one());
    // For an odd p, p - 1 has the same bit length, so a 2050-bit prime gives an exponent size of
    // 2049 bits; the max keeps the count at 1 or more.
    const int bits = std::max(1, q.bitLength() - 1);
    computeE(bits);
}

void DiffieHellmanGroupExchange::calculateEwithJCE() {
    computeE(DiffieHellmanArithmetic::privateExponentBits(p_.bitLength()));
}

// Needs f_ already checked by processReply. x_ is cleared as soon as K exists, so a second call
// could not give the same secret.
void DiffieHellmanGroupExchange::calculateK() {
    BigInteger k = f_.modPow(x_, p_);
    x_ = BigInteger();
    secret_ = common::util::SecretBytes(k.toTwosComplement());
}

// Answers GROUP with INIT. False means another message and unchanged state; a rejected group
// throws after p_ and g_ have already been overwritten.
bool DiffieHellmanGroupExchange::exchangeGroup(std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload[0] != SSH_MSG_KEX_DH_GEX_GROUP) return false;
    acceptKeyExchangeMessage(SSH_MSG_KEX_DH_GEX_GROUP);
    common::util::ByteArrayReader reader(payload.subspan(1));
    p_ = reader.readBigInteger();
    g_ = reader.readBigInteger();
    Log::debug("Received {} bit DH prime with group {}", p_.bitLength(), g_.toHex());

    const std::int32_t supportedMax = getSupportedRange().second;
    // Tested before the modular arithmetic, whose cost grows with the size of p.
    if (p_.bitLength() > supportedMax)
        throw SshException("Server sent a prime larger than our configuration can handle! p=" +
                               std::to_string(p_.bitLength()) + ", max=" + std::to_string(supportedMax),
                           SshException::INTERNAL_ERROR);
    if (g_.compare(BigInteger::one()) <= 0)
        throw SshException("Invalid DH g value [" + g_.toHex() + "]", SshException::PROTOCOL_VIOLATION);
    // The wider type holds both the int floor and the unsigned min_ without a sign change. A
    // request for at least 2048 bits refuses a 1536-bit prime here, though that is above the 1024
    // floor.
    if (p_.bitLength() < std::max<std::int64_t>(MINIMUM_PRIME_BITS, min_))
        throw SshException("Minimum DH p value not provided [" + std::to_string(p_.bitLength()) + "]",
                           SshException::PROTOCOL_VIOLATION);
    // A negative or even "prime" would make the arithmetic below meaningless.
    if (p_.isNegative() || p_.mod(BigInteger::fromInt64(2)).isZero())
        throw SshException("Invalid DH p value", SshException::PROTOCOL_VIOLATION);
    try {
        if (useOwnArithmetic(p_))
            calculateE();
        else
            calculateEwithJCE();
    } catch (const std::exception&) {
        throw SshException("Failed to generate DH value", SshException::CRYPTO_PROVIDER_FAILURE);
    }
    common::util::ByteArrayWriter writer;
    writer.write(SSH_MSG_KEX_DH_GEX_INIT);
    writer.writeBigInteger(e_);
    transport().postMessage(
        std::make_shared<GexMessage>("SSH_MSG_KEX_DH_GEX_INIT", "Sent SSH_MSG_KEXDH_INIT", writer.toByteArray()), true);
    return true;
}

// GROUP is tried first and its exceptions pass through as they are; failures inside processReply
// are wrapped, with the original as cause.
bool DiffieHellmanGroupExchange::processMessage(std::span<const std::uint8_t> payload) {
    if (exchangeGroup(payload)) return true;
    if (payload.empty() || payload[0] != SSH_MSG_KEX_DH_GEX_REPLY) return false;
    acceptKeyExchangeMessage(payload);
    try {
        processReply(payload);
    } catch (const std::exception&) {
        throw SshException("Failed to read SSH_MSG_KEXDH_REPLY from message buffer", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
    return true;
}

// The order is fixed: f is checked before it is used with x, K before it goes into the hash, and
// NEWKEYS is sent last, so a failed check stops the switch to new keys.
void DiffieHellmanGroupExchange::processReply(std::span<const std::uint8_t> payload) {
    common::util::ByteArrayReader reader(payload.subspan(1));
    hostKey_ = reader.readBinaryString();
    f_ = reader.readBigInteger();
    signature_ = reader.readBinaryString();
    // Public values only; x_ and K are left out of the log.
    if (Log::isLevelEnabled(common::logger::Level::TRACE)) {
        Log::trace("P: {}", p_.toHex());
        Log::trace("G: {}", g_.toHex());
        Log::trace("F: {}", f_.toHex());
        Log::trace("E: {}", e_.toHex());
    }
    Log::debug("Verifying server DH parameters");
    PeerValueChecks::checkDiffieHellmanValue(f_, p_, "f");
    Log::debug("Verified DH parameters. Performing DH calculations");
    calculateK();
    Log::debug("Verifying calculated DH parameters");
    PeerValueChecks::checkDiffieHellmanSecret(secret_.span(), p_);
    Log::debug("Calculating exchange hash");
    calculateExchangeHash();
    Log::debug("Completed key exchange calculations");
    transport().sendNewKeys();
}

void DiffieHellmanGroupExchange::calculateExchangeHash() {
    std::unique_ptr<common::ssh::components::Digest> digest = newDigest();
    // The requested sizes and the received p and g are hashed too, so min_, n_ and max_ must be
    // the numbers the request carried; a difference from what the server hashed gives another H,
    // and its signature no longer matches.
    exchangeHash_ = common::ssh::kex::ExchangeHash::groupExchange(*digest, hashInputs(), min_, n_, max_, p_, g_, e_, f_,
                                                                  secret_.span());
}

}  // namespace client::components
