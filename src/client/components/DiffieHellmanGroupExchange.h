#pragma once
// Diffie-Hellman group exchange (RFC 4419), client side. The client asks for a prime within the
// context's size range clamped to what this process can compute, checks the group the server
// picks (size within bounds, g > 1), and checks f and K (1 < v < p - 1) before computing H over
// the request sizes and the group as well as the classic values.
//
// Threads: init and processMessage run on the connection's reading task, one at a time. The
// supported prime range is process-wide: probed once under a lock, its two values published
// together, and the outcome (failure included) kept for the life of the process.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "client/components/SshKeyExchangeClient.h"
#include "common/util/BigInteger.h"

namespace client::components {

class DiffieHellmanGroupExchange : public SshKeyExchangeClient {
public:
    // The property (environment variable) that forces the exchange's own full-length exponent.
    static constexpr const char* BYPASS_PROPERTY = "tolvane.dhBypassJCE";

    std::string getAlgorithm() const override { return algorithmName_; }
    // "" until init or test has set up the arithmetic.
    std::string getProvider() const override { return provider_; }

    void init(brenlow::ssh::SshTransport& transport, const std::string& clientIdentification,
              const std::string& serverIdentification, std::span<const std::uint8_t> clientKexInit,
              std::span<const std::uint8_t> serverKexInit,
              std::shared_ptr<common::ssh::components::SshPrivateKey> hostPrivateKey,
              std::shared_ptr<common::ssh::components::SshPublicKey> hostPublicKey, bool firstPacketFollows,
              bool useFirstPacket) override;
    bool processMessage(std::span<const std::uint8_t> payload) override;
    void test() override;
    void calculateExchangeHash() override;

    // The values sent in the request, for the exchange hash; zero before init.
    std::uint32_t getMinimum() const noexcept { return min_; }
    std::uint32_t getPreferred() const noexcept { return n_; }
    std::uint32_t getMaximum() const noexcept { return max_; }
    const common::util::BigInteger& getP() const noexcept { return p_; }
    const common::util::BigInteger& getG() const noexcept { return g_; }

    // The probe result: {-1, -1} before it has run.
    static std::pair<std::int32_t, std::int32_t> getSupportedRange();
    // Tests only: forget the probe's outcome and probe with `tryPrime` (which throws for a prime
    // this process cannot use) from now on; an empty function restores the real probe.
    static void resetSupportedRangeForTesting(std::function<void(const common::util::BigInteger&)> tryPrime);

protected:
    DiffieHellmanGroupExchange(std::string algorithmName, std::string hashAlgorithm, std::int32_t priority,
                               common::ssh::components::SecurityLevel securityLevel);

private:
    static void verifyDHPrimeThresholds();
    bool exchangeGroup(std::span<const std::uint8_t> payload);
    void processReply(std::span<const std::uint8_t> payload);
    static bool useOwnArithmetic(const common::util::BigInteger& p);
    void calculateE();
    void calculateEwithJCE();
    void computeE(int exponentBits);
    void calculateK();
    static void maybeLog(const char* label, std::uint32_t value);

    const std::string algorithmName_;
    std::string provider_;
    common::util::BigInteger p_;
    common::util::BigInteger g_;
    common::util::BigInteger x_;  // the private exponent; BIGNUMs are cleared when freed
    std::uint32_t min_ = 0;
    std::uint32_t n_ = 0;
    std::uint32_t max_ = 0;
};

}  // namespace client::components
