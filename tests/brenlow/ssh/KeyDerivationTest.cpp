#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "brenlow/ssh/PacketTestSupport.h"
#include "brenlow/ssh/SshKeyDerivation.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/util/SecretBytes.h"

namespace brenlow::ssh {
namespace {

using namespace packettest;

// Key material and the shared secret it comes from only travel in holders that wipe themselves,
// whatever throws on the way.
static_assert(std::is_same_v<decltype(SshKeyDerivation::deriveSshKey(std::declval<common::ssh::components::Digest&>(),
                                                                     {}, {}, 'A', {}, 0)),
                             common::util::SecretBytes>);
static_assert(std::is_same_v<decltype(std::declval<const SshKeyExchange&>().getSecret()), common::util::SecretBytes>);
static_assert(
    std::is_same_v<decltype(std::declval<TransportProtocol&>().makeSshKey('A', 0)), common::util::SecretBytes>);

// Against hashlib (make_packet_vectors.py): letters A to F, SHA-1, SHA-256 and SHA-512, lengths
// 0, the digest size and one more, and 64. The result is every digest block computed: one block
// for lengths up to the digest size, then as many more as the length needs.
TEST(KeyDerivationTest, MatchesAnIndependentDerivation) {
    const auto cases = loadVectors("keyderivation.txt");
    ASSERT_GE(cases.size(), 60u);
    for (const auto& v : cases) {
        SCOPED_TRACE(v.where() + " " + v.text("hash") + " " + v.text("letter") + " " + v.text("length"));
        auto digest = manager().supportedDigests().getInstance(v.text("hash"));
        // Whatever the digest held before does not leak into the key.
        digest->putBytes(Bytes{1, 2, 3});
        const auto key = SshKeyDerivation::deriveSshKey(*digest, v.bytes("k"), v.bytes("h"), v.text("letter").at(0),
                                                        v.bytes("session"), v.number("length"));
        EXPECT_EQ(hex(Bytes(key.span().begin(), key.span().end())), v.text("out"));
    }
}

}  // namespace
}  // namespace brenlow::ssh
