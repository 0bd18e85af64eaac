/*
 * Runs the client half of a Diffie-Hellman exchange over a prime fixed at construction. init keeps
 * the identification strings and KEXINIT payloads, draws the key pair and posts e; processMessage
 * later takes the server's host key, f and signature, derives K and the exchange hash, and sends
 * NEWKEYS. The private exponent links the two calls: it is made in init, used once for K and then
 * overwritten, so each reply needs its own init before it.
 */
#include "client/components/DiffieHellmanGroup.h"

#include <exception>

#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/kex/DiffieHellmanArithmetic.h"
#include "common/ssh/kex/PeerValueChecks.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace client::components {

namespace {

using common::logger::Log;
using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::ssh::kex::DiffieHellmanArithmetic;
using common::util::BigInteger;

class KexdhInitMessage : public brenlow::ssh::SshMessage {
public:
    // The two's complement form keeps a leading zero byte when the top bit is set, so the value
    // reads as a positive mpint: 0x80 becomes 00 80.
    explicit KexdhInitMessage(const BigInteger& e) : e_(e.toTwosComplement()) {}
    void messageSent(std::uint64_t) override { Log::debug("Sent SSH_MSG_KEXDH_INIT"); }
    void writeMessageIntoBuffer(common::util::ByteArrayWriter& buffer) override {
        buffer.write(SshKeyExchangeClient::SSH_MSG_KEXDH_INIT);
        buffer.writeBinaryString(e_);
    }
    std::string getMessageName() const override { return "SSH_MSG_KEXDH_INIT"; }

private:
    const std::vector<std::uint8_t> e_;
};

std::string messageOf(const std::exception& e) {
    const char* what = e.what();
    return (what == nullptr || *what == '\0') ? "null" : what;
}

}  // namespace

DiffieHellmanGroup::DiffieHellmanGroup(const common::ssh::kex::FixedDiffieHellmanGroups::Group& group)
    : SshKeyExchangeClient(std::string(group.hashAlgorithm), group.securityLevel, group.priority),
      algorithmName_(group.name),
      prime_(group.prime()) {}

void DiffieHellmanGroup::initCrypto() {
    x_ = DiffieHellmanArithmetic::randomExponent(DiffieHellmanArithmetic::privateExponentBits(prime_.bitLength()));
    e_ = DiffieHellmanArithmetic::publicValue(DiffieHellmanGroups::generator(), x_, prime_);
    provider_ = "OpenSSL";
}

void DiffieHellmanGroup::test() {
    initCrypto();
}

void DiffieHellmanGroup::init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
                              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
                              std::span<const std::uint8_t> serverKexInit,
                              std::shared_ptr<common::ssh::components::SshPrivateKey>,
                              std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) {
    keepInputs(transport, clientIdentification, serverIdentification, clientKexInit, serverKexInit);
    // Only key generation is wrapped as an IOException; a failure in keepInputs or postMessage
    // leaves init unchanged.
    try {
        initCrypto();
    } catch (const std::exception& e) {
        throw platform::IOException("Failed to generate DH value: " + messageOf(e));
    }
    transport.postMessage(std::make_shared<KexdhInitMessage>(e_), true);
}

bool DiffieHellmanGroup::processMessage(std::span<const std::uint8_t> payload) {
    // Another message number, or an empty payload, returns false with no state changed.
    if (payload.empty() || payload[0] != SSH_MSG_KEXDH_REPLY) return false;
    // Outside the try block, so an exception from this check is not wrapped as a read failure.
    acceptKeyExchangeMessage(SSH_MSG_KEXDH_REPLY);
    try {
        common::util::ByteArrayReader reader(payload.subspan(1));
        hostKey_ = reader.readBinaryString();
        f_ = reader.readBigInteger();
        signature_ = reader.readBinaryString();
        if (Log::isDebugEnabled()) {
            Log::debug("Received f: {}", f_.toHex());
            auto key = common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(hostKey_);
            Log::debug("Host key: {}", key->getAlgorithm() + " " + key->getFingerprint());
            Log::debug("Signature: {}", common::util::Utils::bytesToHex(signature_));
        }
        // A peer value of 0, 1 or p - 1 (or outside the group) would pin K to a few known values.
        common::ssh::kex::PeerValueChecks::checkDiffieHellmanValue(f_, prime_, "f");
        // K = f^x mod p, which equals the server's result because both sides reach g^(xy). With p
        // = 23, g = 2, x = 3 and a server exponent of 5: e = 8, f = 32 mod 23 = 9, and K = 729 mod
        // 23 = 16, the same as 8^5 mod 23.
        BigInteger k = f_.modPow(x_, prime_);
        x_ = BigInteger();
        secret_ = common::util::SecretBytes(k.toTwosComplement());
        // The hash takes in K, so it follows secret_; NEWKEYS goes last, once the checks and
        // calculations have succeeded.
        calculateExchangeHash();
        transport().sendNewKeys();
    } catch (const std::exception&) {
        throw SshException("Failed to read SSH_MSG_KEXDH_REPLY from message buffer", SshException::INTERNAL_ERROR,
                           std::current_exception());
    }
    return true;
}

}  // namespace client::components
