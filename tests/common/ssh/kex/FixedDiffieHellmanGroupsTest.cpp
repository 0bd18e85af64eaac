#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/kex/DiffieHellmanArithmetic.h"
#include "common/ssh/kex/FixedDiffieHellmanGroups.h"
#include "platform/Errors.h"

namespace common::ssh::kex {
namespace {

// Each row names a distinct exchange whose digest exists, whose prime has the size its name
// promises, and whose priority orders stronger groups first.
TEST(FixedDiffieHellmanGroupsTest, RowsAreConsistent) {
    const std::set<std::string> names = {"diffie-hellman-group1-sha1",    "diffie-hellman-group14-sha1",
                                         "diffie-hellman-group14-sha256", "diffie-hellman-group15-sha512",
                                         "diffie-hellman-group16-sha512", "diffie-hellman-group17-sha512",
                                         "diffie-hellman-group18-sha512"};
    const int bits[] = {1024, 2048, 2048, 3072, 4096, 6144, 8192};
    std::set<std::string> seen;
    std::int32_t lastPriority = 0;
    std::size_t i = 0;
    for (const auto& group : FixedDiffieHellmanGroups::all()) {
        SCOPED_TRACE(std::string(group.name));
        EXPECT_TRUE(seen.insert(std::string(group.name)).second);
        EXPECT_EQ(group.prime().bitLength(), bits[i++]);
        EXPECT_GT(group.priority, lastPriority);
        lastPriority = group.priority;
        EXPECT_NO_THROW(components::ComponentManager::getInstance().supportedDigests().getInstance(
            std::string(group.hashAlgorithm)));
        EXPECT_EQ(&FixedDiffieHellmanGroups::named(group.name), &group);
    }
    EXPECT_EQ(seen, names);
    EXPECT_THROW(FixedDiffieHellmanGroups::named("diffie-hellman-group2-sha1"), platform::IllegalArgumentException);
}

TEST(DiffieHellmanArithmeticTest, ExponentStaysWithinItsBitsAndKeysAgree) {
    const auto& p = FixedDiffieHellmanGroups::named(FixedDiffieHellmanGroups::GROUP14_SHA256).prime();
    const auto g = common::util::BigInteger::fromInt64(2);
    const int bits = DiffieHellmanArithmetic::privateExponentBits(p.bitLength());
    EXPECT_EQ(bits, 224);
    for (int i = 0; i < 8; ++i) {
        const auto x = DiffieHellmanArithmetic::randomExponent(9);
        EXPECT_FALSE(x.isZero());
        EXPECT_LE(x.bitLength(), 9);
    }
    const auto a = DiffieHellmanArithmetic::randomExponent(bits);
    const auto b = DiffieHellmanArithmetic::randomExponent(bits);
    const auto ya = DiffieHellmanArithmetic::publicValue(g, a, p);
    const auto yb = DiffieHellmanArithmetic::publicValue(g, b, p);
    EXPECT_EQ(yb.modPow(a, p).compare(ya.modPow(b, p)), 0);
    EXPECT_THROW(DiffieHellmanArithmetic::randomExponent(0), platform::IllegalArgumentException);
}

}  // namespace
}  // namespace common::ssh::kex
