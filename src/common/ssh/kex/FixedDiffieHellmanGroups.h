#pragma once
// The fixed-group Diffie-Hellman exchanges (RFC 4253 section 8, RFC 8268), one row per SSH name:
// the MODP group, the digest of H, the security level and the priority. Both roles build their
// fixed-group exchanges from these rows, so a name means the same group and hash on either side.
// The table is read-only; any thread may read it.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/ssh/components/SecurityLevel.h"
#include "common/util/BigInteger.h"

namespace common::ssh::kex {

class FixedDiffieHellmanGroups {
public:
    struct Group {
        std::string_view name;
        const common::util::BigInteger& (*prime)();
        std::string_view hashAlgorithm;
        common::ssh::components::SecurityLevel securityLevel;
        std::int32_t priority;
    };

    static constexpr std::string_view GROUP1_SHA1 = "diffie-hellman-group1-sha1";
    static constexpr std::string_view GROUP14_SHA1 = "diffie-hellman-group14-sha1";
    static constexpr std::string_view GROUP14_SHA256 = "diffie-hellman-group14-sha256";
    static constexpr std::string_view GROUP15_SHA512 = "diffie-hellman-group15-sha512";
    static constexpr std::string_view GROUP16_SHA512 = "diffie-hellman-group16-sha512";
    static constexpr std::string_view GROUP17_SHA512 = "diffie-hellman-group17-sha512";
    static constexpr std::string_view GROUP18_SHA512 = "diffie-hellman-group18-sha512";

    FixedDiffieHellmanGroups() = delete;

    // Every row, in ascending group size.
    static std::span<const Group> all();
    // The row of `name`; throws platform::IllegalArgumentException for a name not in the table.
    static const Group& named(std::string_view name);
};

}  // namespace common::ssh::kex
