/*
 * Runs a Diffie-Hellman exchange in which the client asks for a prime size and the server picks
 * the group. A request passes through exchangeGroup, chooseGroupSize and prepareGroup, which posts
 * the group; the later INIT goes to doKex, which derives K, hashes, signs and replies. p_, g_, x_
 * and f_ carry the state from the first message to the second, so the request has to come first.
 * test measures which built-in primes work, and all instances share that result under a mutex.
 */
#include "server/components/DiffieHellmanGroupExchangeSha1JCE.h"

#include <exception>
#include <mutex>

#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/Digest.h"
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

// How many key pairs prepareGroup makes before giving up on an f outside 1 < f < p - 1.
constexpr int KEY_PAIR_TRIES = 3;

// A smallest of -1 means that nothing has been measured yet. Both ends are read and written under
// the mutex, so a reader can't see one new end beside one old one.
struct SupportedRange {
    std::mutex mutex;
    DiffieHellmanGroupExchangeSha1JCE::PrimeRange range{-1, -1};
};

SupportedRange& supportedRange() {
    // A function-local static is built once, on first use, even when several threads arrive
    // together.
    static SupportedRange range;
    return range;
}

// Keeps its own copies of p and g, so writing or logging it later does not depend on the exchange
// that posted it.
class GroupMessage : public brenlow::ssh::SshMessage {
public:
    GroupMessage(const BigInteger& p, const BigInteger& g) : p_(p), g_(g) {}
    void messageSent(std::uint64_t) override {
        if (Log::isDebugEnabled()) Log::debug("Sent SSH_MSG_KEY_DH_GEX_GROUP p={}, g={}", p_.toHex(), g_.toHex());
    }
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        // The order is fixed by the protocol: message number, then p, then g.
        buffer.write(SshKeyExchangeServer::SSH_MSG_KEX_DH_GEX_GROUP);
        buffer.writeBigInteger(p_);
        buffer.writeBigInteger(g_);
    }
    std::string getMessageName() const override { return "SSH_MSG_KEX_DH_GEX_GROUP"; }

private:
    const BigInteger p_;
    const BigInteger g_;
};

// Writes the SSH string form, length before bytes. The length keeps neighbouring fields apart:
// "ab" then "c" hashes differently from "a" then "bc".
void putString(common::ssh::components::Digest& digest, std::span<const std::uint8_t> bytes) {
    digest.putInt(static_cast<std::uint32_t>(bytes.size()));
    digest.putBytes(bytes);
}

// Views the text without copying it, so the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

DiffieHellmanGroupExchangeSha1JCE::DiffieHellmanGroupExchangeSha1JCE(
    std::string hashAlgorithm, common::ssh::components::SecurityLevel securityLevel, std::int32_t priority)
    : SshKeyExchangeServer(std::move(hashAlgorithm), securityLevel, priority) {}

DiffieHellmanGroupExchangeSha1JCE::PrimeRange DiffieHellmanGroupExchangeSha1JCE::getSupportedPrimeRange() {
    SupportedRange& shared = supportedRange();
    std::scoped_lock lock(shared.mutex);
    return shared.range;
}

// Setting {-1, -1} returns to the unmeasured state, and the next test measures again.
void DiffieHellmanGroupExchangeSha1JCE::setSupportedPrimeRangeForTesting(PrimeRange range) {
    SupportedRange& shared = supportedRange();
    std::scoped_lock lock(shared.mutex);
    shared.range = range;
}

void DiffieHellmanGroupExchangeSha1JCE::test() {
    try {
        // The digest is dropped at once; creating it shows that the hash algorithm is available.
        // This runs on each call, even when the range is already known.
        newDigest();
        SupportedRange& shared = supportedRange();
        // Held for the whole measurement so a concurrent first test waits for its result.
        std::scoped_lock lock(shared.mutex);
        if (shared.range.smallest != -1) return;
        PrimeRange measured{-1, -1};
        for (const BigInteger& prime : DiffieHellmanGroups::allDefaultGroups()) {
            try {
                // One real exponentiation per prime, with an exponent of the length an exchange
                // would use. A prime that throws is logged and skipped, and the loop goes on.
                const BigInteger x = DiffieHellmanArithmetic::randomExponent(
                    DiffieHellmanArithmetic::privateExponentBits(prime.bitLength()));
                DiffieHellmanArithmetic::publicValue(DiffieHellmanGroups::generator(), x, prime);
                // The first prime that works sets smallest and each later one moves largest, which
                // relies on the list being in ascending order. If 1024 failed and 2048 and 4096
                // worked, the range would be 2048 to 4096.
                if (measured.smallest == -1) measured.smallest = prime.bitLength();
                measured.largest = prime.bitLength();
            } catch (const std::exception& e) {
                Log::warn("DH prime size {} will not be supported because {}", prime.bitLength(), e.what());
            }
        }
        // The shared range is still unset here, so a later test tries again. The handler below
        // catches this exception too and rethrows it with the same text and the original as its
        // cause.
        if (measured.largest == -1)
            throw platform::IllegalStateException(
                "The diffie hellman algorithm does not appear to be configured correctly on this machine");
        shared.range = measured;
        Log::info("The supported DH prime range is {} to {} bits", measured.smallest, measured.largest);
    } catch (const std::exception& e) {
        throw platform::IllegalStateException(e.what(), std::current_exception());
    }
}

void DiffieHellmanGroupExchangeSha1JCE::init(brenlow::ssh::SshTransport& transport,
                                             const std::string& clientIdentification,
                                             const std::string& serverIdentification,
                                             std::span<const std::uint8_t> clientKexInit,
                                             std::span<const std::uint8_t> serverKexInit,
                                             std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
                                             std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey,
                                             bool firstPacketFollows, bool useFirstPacket) {
    // No key pair is made here, since the prime is unknown until the client's request arrives.
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit,
               std::move(hostPrivateKey), std::move(hostPublicKey), firstPacketFollows, useFirstPacket);
}

// Prefers the largest usable size not above min(n, cap), and otherwise takes the smallest one
// above it. With sizes 2048, 3072 and 4096, n = 3000 and a higher cap, the result is 2048; a min
// of 3000 rules that out and gives 3072. The cap lowers the target but excludes no size. The
// result is empty when no size passes the filters.
std::optional<int> DiffieHellmanGroupExchangeSha1JCE::chooseGroupSize(std::optional<std::uint32_t> min, std::uint32_t n,
                                                                      std::optional<std::uint32_t> max,
                                                                      std::uint32_t cap, std::int32_t floor,
                                                                      PrimeRange supported) {
    const std::uint32_t target = std::min(n, cap);
    std::optional<int> below;  // the largest fitting size not above the target
    std::optional<int> above;  // the smallest fitting size above it
    for (const BigInteger& prime : DiffieHellmanGroups::allDefaultGroups()) {
        const int bits = prime.bitLength();
        if (bits < floor) continue;
        // Not measured yet (no self-test ran): every built-in prime counts as usable.
        if (supported.largest != -1 && (bits < supported.smallest || bits > supported.largest)) continue;
        // A missing bound sets no limit; the old request form carries neither min nor max.
        if (min && static_cast<std::uint32_t>(bits) < *min) continue;
        if (max && static_cast<std::uint32_t>(bits) > *max) continue;
        // With the list ascending, below is overwritten until it holds the largest match, while
        // above keeps the first one it gets.
        if (static_cast<std::uint32_t>(bits) <= target)
            below = bits;
        else if (!above)
            above = bits;
    }
    return below ? below : above;
}

bool DiffieHellmanGroupExchangeSha1JCE::exchangeGroup(std::span<const std::uint8_t> payload) {
    // Comes before the message number is looked at, so a wrongly guessed packet is consumed
    // whatever its type.
    if (discardWrongGuess("message")) return true;
    // -1 equals no message number, so an empty payload falls through to false.
    const int id = payload.empty() ? -1 : payload[0];
    if (id != SSH_MSG_KEX_DH_GEX_REQUEST_OLD && id != SSH_MSG_KEX_DH_GEX_REQUEST) return false;
    acceptKeyExchangeMessage(payload);
    common::util::ByteArrayReader reader(payload.subspan(1));
    if (id == SSH_MSG_KEX_DH_GEX_REQUEST_OLD) {
        // Only n is on the wire here. minimum_ and maximum_ are left alone, and
        // calculateExchangeHash takes a missing bound as the sign of this request form.
        preferred_ = reader.readInt();
        Log::debug("Received SSH_MSG_KEY_DH_GEX_REQUEST_OLD n={}", preferred_);
    } else {
        // The three reads must stay in wire order: min, n, max.
        minimum_ = reader.readInt();
        preferred_ = reader.readInt();
        maximum_ = reader.readInt();
        Log::debug("Recieved SSH_MSG_KEY_DH_GEX_REQUEST min={} n={} max={}", *minimum_, preferred_, *maximum_);
    }
    const std::int32_t floor = transport().getContext().getMinDHGroupExchangeKeySize();
    const std::optional<int> size =
        chooseGroupSize(minimum_, preferred_, maximum_, sizeCap_, floor, getSupportedPrimeRange());
    if (!size)
        throw SshException("No Diffie-Hellman group fits the request min=" +
                               (minimum_ ? std::to_string(*minimum_) : std::string("none")) +
                               " n=" + std::to_string(preferred_) +
                               " max=" + (maximum_ ? std::to_string(*maximum_) : std::string("none")) +
                               " (the server's smallest group is " + std::to_string(floor) + " bits)",
                           SshException::KEY_EXCHANGE_FAILED);
    // The size was chosen from this same list, so a prime of that length is present.
    for (const BigInteger& prime : DiffieHellmanGroups::allDefaultGroups())
        if (prime.bitLength() == *size) p_ = prime;
    g_ = DiffieHellmanGroups::generator();
    if (id == SSH_MSG_KEX_DH_GEX_REQUEST)
        Log::debug("Selected {} bit prime and {} bit group", p_.bitLength(), g_.bitLength());
    prepareGroup();
    return true;
}

// Makes a pair for the chosen group and posts the group only once f_ has passed its check. x_ and
// f_ stay in members for doKex; f_ itself goes out with the reply, not with the group.
void DiffieHellmanGroupExchangeSha1JCE::prepareGroup() {
    for (int attempt = 0; attempt < KEY_PAIR_TRIES; ++attempt) {
        x_ = DiffieHellmanArithmetic::randomExponent(DiffieHellmanArithmetic::privateExponentBits(p_.bitLength()));
        f_ = DiffieHellmanArithmetic::publicValue(g_, x_, p_);
        if (DiffieHellmanGroups::verifyParameters(f_, p_)) {
            transport().postMessage(std::make_shared<GroupMessage>(p_, g_), true);
            return;
        }
    }
    throw SshException("Failed to generate key exchange value", SshException::KEY_EXCHANGE_FAILED);
}

bool DiffieHellmanGroupExchangeSha1JCE::processMessage(std::span<const std::uint8_t> payload) {
    // exchangeGroup gets each message first, because it also drops wrong guesses; an INIT comes
    // back as false and is handled below.
    if (exchangeGroup(payload)) return true;
    if (payload.empty() || payload[0] != SSH_MSG_KEX_DH_GEX_INIT) return false;
    acceptKeyExchangeMessage(payload);
    common::util::ByteArrayReader reader(payload.subspan(1));
    e_ = reader.readBigInteger();
    if (Log::isDebugEnabled()) Log::debug("Recieved SSH_MSG_KEY_DH_GEX_INIT e={}", e_.toHex());
    // A client value of 0, 1 or p - 1 (or outside the group) would pin K to a few known values.
    common::ssh::kex::PeerValueChecks::checkDiffieHellmanValue(e_, p_, "e");
    doKex();
    return true;
}

// The order matters: the hash covers K, the signature is made over the hash, and the reply follows
// both.
void DiffieHellmanGroupExchangeSha1JCE::doKex() {
    const BigInteger k = e_.modPow(x_, p_);
    x_ = BigInteger();  // only K is needed from here on
    secret_ = common::util::SecretBytes(k.toTwosComplement());
    // K is checked before it reaches the hash, the signature or the reply.
    common::ssh::kex::PeerValueChecks::checkDiffieHellmanSecret(secret_.span(), p_);
    calculateExchangeHash();
    signExchangeHash();
    common::util::ByteArrayWriter serverValue;
    serverValue.writeBigInteger(f_);
    postReply(SSH_MSG_KEX_DH_GEX_REPLY, "SSH_MSG_KEX_DH_GEX_REPLY", serverValue.toByteArray());
}

// The client computes the same hash from its own copy of these fields, so a change in their order
// or encoding would make its signature check fail.
void DiffieHellmanGroupExchangeSha1JCE::calculateExchangeHash() {
    auto digest = newDigest();
    if (minimum_ && maximum_) {
        exchangeHash_ = common::ssh::kex::ExchangeHash::groupExchange(*digest, hashInputs(), *minimum_, preferred_,
                                                                      *maximum_, p_, g_, e_, f_, secret_.span());
        return;
    }
    // After SSH_MSG_KEX_DH_GEX_REQUEST_OLD, n alone stands where min, n and max would (RFC 4419
    // section 5).
    putString(*digest, bytesOf(clientIdentification_));
    putString(*digest, bytesOf(serverIdentification_));
    putString(*digest, clientKexInit_);
    putString(*digest, serverKexInit_);
    putString(*digest, hostKey_);
    digest->putInt(preferred_);
    digest->putBigInteger(p_);
    digest->putBigInteger(g_);
    digest->putBigInteger(e_);
    digest->putBigInteger(f_);
    // secret_ already holds K in two's complement, so a length followed by these bytes is the
    // mpint encoding of K.
    putString(*digest, secret_.span());
    exchangeHash_ = digest->doFinal();
}

}  // namespace server::components
