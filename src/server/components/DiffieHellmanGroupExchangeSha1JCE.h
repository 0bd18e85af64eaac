#pragma once
// The server side of the Diffie-Hellman group exchange of RFC 4419,
// "diffie-hellman-group-exchange-sha1" here and "-sha256" in DiffieHellmanGroupExchangeSha256JCE.
// The client asks for a prime size (SSH_MSG_KEX_DH_GEX_REQUEST with min, n and max, or the old
// SSH_MSG_KEX_DH_GEX_REQUEST_OLD with n alone); the server answers with a built-in MODP prime
// and g = 2 (SSH_MSG_KEX_DH_GEX_GROUP), then the client's SSH_MSG_KEX_DH_GEX_INIT gets the reply
// and NEWKEYS.
//
// The group: among the built-in primes that the provider handled at the self-test, are not
// below the context's MinDHGroupExchangeKeySize and lie within the client's [min, max] (RFC 4419
// section 3; an old-style request has no bounds), the largest not above n capped by the
// group-exchange size cap, else the smallest above it. When none fits the request is refused.
//
// Both costly steps (the server's key pair for the group, and K, H and the signature) run on
// the calling thread, which is the connection's ordered message processing: the INIT can then
// never overtake the group it belongs to, and every failure reaches the transport's one
// disconnect.
//
// Throws from processMessage: the phase check's SshException (reason 3); the reader's failure for
// a truncated message; SshException (KEY_EXCHANGE_FAILED) when no group fits the request or no
// valid f could be made; "Key exchange detected invalid e value ..." / "... k value" (reason 3)
// outside 1 < y < p - 1 (RFC 4253 section 8); the self-check's SshException (reason 61440).
//
// Secrets: the private exponent is cleared as soon as K is known; K wiped when the instance goes.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/BigInteger.h"
#include "server/components/SshKeyExchangeServer.h"

namespace server::components {

class DiffieHellmanGroupExchangeSha1JCE : public SshKeyExchangeServer {
public:
    static constexpr const char* NAME = "diffie-hellman-group-exchange-sha1";
    // The cap on the client's preferred size while no server context sets one.
    static constexpr std::uint32_t DEFAULT_GROUP_EXCHANGE_SIZE_CAP = 2048;

    // The bit sizes of the built-in primes the provider handled at the first self-test of the
    // process; {-1, -1} before it.
    struct PrimeRange {
        std::int32_t smallest;
        std::int32_t largest;
    };

    class DiffieHellmanGroupExchangeSha1JCEFactory : public SshKeyExchangeServerFactory {
    public:
        std::unique_ptr<brenlow::ssh::SshKeyExchange> create() const override {
            return std::make_unique<DiffieHellmanGroupExchangeSha1JCE>();
        }
        std::vector<std::string> getKeys() const override { return {NAME}; }
    };

    DiffieHellmanGroupExchangeSha1JCE()
        : DiffieHellmanGroupExchangeSha1JCE("SHA-1", common::ssh::components::SecurityLevel::WEAK, 1000) {}

    std::string getAlgorithm() const override { return NAME; }
    std::string getProvider() const override { return "OpenSSL"; }

    // Keeps the inputs; sends nothing and makes no key until the request arrives.
    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    // The two requests and the INIT; false for any other number.
    bool processMessage(std::span<const std::uint8_t> payload) override;
    // Checks the digest and, once per process, measures which built-in primes the arithmetic
    // handles; throws IllegalStateException with the failure as cause.
    void test() override;

    // Set before the request arrives; the server context passes its own cap here.
    void setGroupExchangeSizeCap(std::uint32_t bits) noexcept { sizeCap_ = bits; }

    const common::util::BigInteger& getPrime() const noexcept { return p_; }
    const common::util::BigInteger& getServerValue() const noexcept { return f_; }

    static PrimeRange getSupportedPrimeRange();
    // Replaces the measured range, for tests of a provider with fewer primes.
    static void setSupportedPrimeRangeForTesting(PrimeRange range);

    // The chosen prime's bit size for a request, from the built-in sizes; nullopt when none fits.
    // min and max absent mean an old-style request.
    static std::optional<int> chooseGroupSize(std::optional<std::uint32_t> min, std::uint32_t n,
                                              std::optional<std::uint32_t> max, std::uint32_t cap, std::int32_t floor,
                                              PrimeRange supported);

protected:
    DiffieHellmanGroupExchangeSha1JCE(std::string hashAlgorithm, common::ssh::components::SecurityLevel securityLevel,
                                      std::int32_t priority);

private:
    bool exchangeGroup(std::span<const std::uint8_t> payload);
    void prepareGroup();
    void doKex();
    void calculateExchangeHash();

    std::uint32_t sizeCap_ = DEFAULT_GROUP_EXCHANGE_SIZE_CAP;
    std::optional<std::uint32_t> minimum_;
    std::uint32_t preferred_ = 0;
    std::optional<std::uint32_t> maximum_;
    common::util::BigInteger p_;
    common::util::BigInteger g_;
    common::util::BigInteger x_;  // the private exponent; BIGNUMs are cleared when freed
    common::util::BigInteger e_;
    common::util::BigInteger f_;
};

}  // namespace server::components
