#include <gtest/gtest.h>

#include <string>

#include "brenlow/ssh/PacketTestSupport.h"
#include "brenlow/ssh/SshKeyDerivation.h"

namespace brenlow::ssh {
namespace {

using namespace packettest;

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
