#include "common/ssh/kex/FixedDiffieHellmanGroups.h"

#include <array>
#include <string>

#include "common/ssh/components/DiffieHellmanGroups.h"
#include "platform/Errors.h"

namespace common::ssh::kex {

namespace {

using common::ssh::components::DiffieHellmanGroups;
using common::ssh::components::SecurityLevel;
using Group = FixedDiffieHellmanGroups::Group;

constexpr std::array<Group, 7> GROUPS = {{
    {FixedDiffieHellmanGroups::GROUP1_SHA1, &DiffieHellmanGroups::group1, "SHA-1", SecurityLevel::WEAK, 1000},
    {FixedDiffieHellmanGroups::GROUP14_SHA1, &DiffieHellmanGroups::group14, "SHA-1", SecurityLevel::WEAK, 1001},
    {FixedDiffieHellmanGroups::GROUP14_SHA256, &DiffieHellmanGroups::group14, "SHA-256", SecurityLevel::STRONG, 2001},
    {FixedDiffieHellmanGroups::GROUP15_SHA512, &DiffieHellmanGroups::group15, "SHA-512", SecurityLevel::PARANOID, 3015},
    {FixedDiffieHellmanGroups::GROUP16_SHA512, &DiffieHellmanGroups::group16, "SHA-512", SecurityLevel::PARANOID, 3016},
    {FixedDiffieHellmanGroups::GROUP17_SHA512, &DiffieHellmanGroups::group17, "SHA-512", SecurityLevel::PARANOID, 3017},
    {FixedDiffieHellmanGroups::GROUP18_SHA512, &DiffieHellmanGroups::group18, "SHA-512", SecurityLevel::PARANOID, 3018},
}};

}  // namespace

std::span<const Group> FixedDiffieHellmanGroups::all() {
    return GROUPS;
}

const Group& FixedDiffieHellmanGroups::named(std::string_view name) {
    for (const Group& group : GROUPS)
        if (group.name == name) return group;
    throw platform::IllegalArgumentException("No fixed Diffie-Hellman group is named " + std::string(name));
}

}  // namespace common::ssh::kex
