#include <gtest/gtest.h>
#include <nettle/hmac.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/ssh/SshException.h"
#include "common/ssh/components/SshHmacFactory.h"
#include "common/ssh/components/jce/AbstractHmac.h"
#include "common/ssh/components/jce/HmacMD596Factory.h"
#include "common/ssh/components/jce/HmacMD5ETMFactory.h"
#include "common/ssh/components/jce/HmacMD5Factory.h"
#include "common/ssh/components/jce/HmacRipeMd160ETMFactory.h"
#include "common/ssh/components/jce/HmacRipeMd160Factory.h"
#include "common/ssh/components/jce/HmacSha196Factory.h"
#include "common/ssh/components/jce/HmacSha1ETMFactory.h"
#include "common/ssh/components/jce/HmacSha1Factory.h"
#include "common/ssh/components/jce/HmacSha256ETMFactory.h"
#include "common/ssh/components/jce/HmacSha256Factory.h"
#include "common/ssh/components/jce/HmacSha256_96Factory.h"
#include "common/ssh/components/jce/HmacSha256_at_ssh_dot_comFactory.h"
#include "common/ssh/components/jce/HmacSha512ETMFactory.h"
#include "common/ssh/components/jce/HmacSha512Factory.h"
#include "common/ssh/components/jce/HmacSha512_96Factory.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/VectorFile.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace common::ssh::components::jce {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* MISCOMPUTES = "miscomputes.ssh2.hmac.keys";

// An HMAC with any key and MAC length, so published vectors can be run as they are written.
class AnyHmac : public AbstractHmac {
public:
    AnyHmac(std::string providerAlgorithm, std::size_t keyLength, std::size_t macLength)
        : AbstractHmac(std::move(providerAlgorithm), keyLength, macLength, SecurityLevel::STRONG, 0) {}
    std::string getAlgorithm() const override { return "test-hmac"; }
};

enum class Hash { MD5, RIPEMD160, SHA1, SHA256, SHA512 };

// HMAC computed by nettle, independent of the provider.
Bytes nettleHmac(Hash hash, const Bytes& key, const Bytes& data) {
    Bytes out;
    switch (hash) {
        case Hash::MD5: {
            hmac_md5_ctx c;
            hmac_md5_set_key(&c, key.size(), key.data());
            hmac_md5_update(&c, data.size(), data.data());
            out.resize(MD5_DIGEST_SIZE);
            hmac_md5_digest(&c, out.size(), out.data());
            break;
        }
        case Hash::RIPEMD160: {
            hmac_ripemd160_ctx c;
            hmac_ripemd160_set_key(&c, key.size(), key.data());
            hmac_ripemd160_update(&c, data.size(), data.data());
            out.resize(RIPEMD160_DIGEST_SIZE);
            hmac_ripemd160_digest(&c, out.size(), out.data());
            break;
        }
        case Hash::SHA1: {
            hmac_sha1_ctx c;
            hmac_sha1_set_key(&c, key.size(), key.data());
            hmac_sha1_update(&c, data.size(), data.data());
            out.resize(SHA1_DIGEST_SIZE);
            hmac_sha1_digest(&c, out.size(), out.data());
            break;
        }
        case Hash::SHA256: {
            hmac_sha256_ctx c;
            hmac_sha256_set_key(&c, key.size(), key.data());
            hmac_sha256_update(&c, data.size(), data.data());
            out.resize(SHA256_DIGEST_SIZE);
            hmac_sha256_digest(&c, out.size(), out.data());
            break;
        }
        case Hash::SHA512: {
            hmac_sha512_ctx c;
            hmac_sha512_set_key(&c, key.size(), key.data());
            hmac_sha512_update(&c, data.size(), data.data());
            out.resize(SHA512_DIGEST_SIZE);
            hmac_sha512_digest(&c, out.size(), out.data());
            break;
        }
    }
    return out;
}

Bytes withSequence(std::uint64_t seq, const Bytes& data) {
    const auto s = static_cast<std::uint32_t>(seq);
    Bytes out = {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
                 static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
    // Room made first: growing a small vector by an insert trips g++ 12's -Warray-bounds false
    // positive at -O2.
    out.reserve(out.size() + data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes randomBytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes generate(SshHmac& mac, std::uint64_t seq, const Bytes& data) {
    Bytes out(mac.getMacLength());
    mac.generate(seq, data, out);
    return out;
}

// One row per member, in registration order.
struct Member {
    std::shared_ptr<SshHmacFactory> factory;
    std::string name;
    Hash hash;
    std::size_t macSize;
    std::size_t keyBytes;            // with the switch off
    std::size_t miscomputeKeyBytes;  // with the switch on
    std::size_t macLength;
    bool etm;
    SecurityLevel level;
    std::int32_t priority;
};

std::vector<Member> members() {
    using L = SecurityLevel;
    return {
        {std::make_shared<HmacMD5Factory>(), "hmac-md5", Hash::MD5, 16, 16, 16, 16, false, L::WEAK, 0},
        {std::make_shared<HmacMD596Factory>(), "hmac-md5-96", Hash::MD5, 16, 16, 16, 12, false, L::WEAK, 0},
        {std::make_shared<HmacMD5ETMFactory>(), "hmac-md5-etm@openssh.com", Hash::MD5, 16, 16, 16, 16, true, L::WEAK,
         1},
        {std::make_shared<HmacRipeMd160Factory>(), "hmac-ripemd160", Hash::RIPEMD160, 20, 20, 20, 20, false, L::WEAK,
         1},
        {std::make_shared<HmacRipeMd160ETMFactory>(), "hmac-ripemd160-etm@openssh.com", Hash::RIPEMD160, 20, 20, 20, 20,
         true, L::WEAK, 2},
        {std::make_shared<HmacSha1Factory>(), "hmac-sha1", Hash::SHA1, 20, 20, 16, 20, false, L::WEAK, 5},
        {std::make_shared<HmacSha196Factory>(), "hmac-sha1-96", Hash::SHA1, 20, 20, 16, 12, false, L::WEAK, 5},
        {std::make_shared<HmacSha1ETMFactory>(), "hmac-sha1-etm@openssh.com", Hash::SHA1, 20, 20, 16, 20, true, L::WEAK,
         6},
        {std::make_shared<HmacSha256Factory>(), "hmac-sha2-256", Hash::SHA256, 32, 32, 16, 32, false, L::STRONG, 2000},
        {std::make_shared<HmacSha256_96Factory>(), "hmac-sha2-256-96", Hash::SHA256, 32, 32, 16, 12, false, L::STRONG,
         2000},
        {std::make_shared<HmacSha256_at_ssh_dot_comFactory>(), "hmac-sha256@ssh.com", Hash::SHA256, 32, 16, 16, 32,
         false, L::STRONG, 2000},
        {std::make_shared<HmacSha256ETMFactory>(), "hmac-sha2-256-etm@openssh.com", Hash::SHA256, 32, 32, 16, 32, true,
         L::STRONG, 2001},
        {std::make_shared<HmacSha512Factory>(), "hmac-sha2-512", Hash::SHA512, 64, 64, 64, 64, false, L::PARANOID,
         3000},
        {std::make_shared<HmacSha512_96Factory>(), "hmac-sha2-512-96", Hash::SHA512, 64, 64, 64, 12, false, L::PARANOID,
         3000},
        {std::make_shared<HmacSha512ETMFactory>(), "hmac-sha2-512-etm@openssh.com", Hash::SHA512, 64, 64, 64, 64, true,
         L::PARANOID, 3001},
    };
}

class HmacTest : public ::testing::Test {
protected:
    // Every test starts with the switch absent, whatever the environment set.
    platform::ScopedSystemProperty switchOff_{MISCOMPUTES, std::nullopt};
};

TEST_F(HmacTest, PublishedVectors) {
    for (const auto& v : test::loadVectors("hmac-published.txt")) {
        SCOPED_TRACE(v.where());
        const Bytes key = v.bytes("key");
        const Bytes in = v.bytes("in");
        const Bytes out = v.bytes("out");
        ASSERT_GE(in.size(), 4u);
        // The first four bytes of the message travel as the sequence number.
        const std::uint64_t seq =
            (std::uint64_t{in[0]} << 24) | (std::uint64_t{in[1]} << 16) | (std::uint64_t{in[2]} << 8) | in[3];
        const Bytes data(in.begin() + 4, in.end());
        AnyHmac mac(v.text("algorithm"), key.size(), out.size());
        mac.init(key);
        EXPECT_EQ(generate(mac, seq, data), out);
        EXPECT_EQ(generate(mac, seq, data), out);  // rewinding to the keyed state keeps the key
        EXPECT_TRUE(mac.verify(seq, data, out));
    }
}

TEST_F(HmacTest, MembersHaveTheirFixedIdentity) {
    for (const auto& m : members()) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.factory->getKeys(), std::vector<std::string>{m.name});
        EXPECT_TRUE(m.factory->isEnabledByDefault());
        auto mac = m.factory->create();
        EXPECT_NE(mac.get(), m.factory->create().get());
        EXPECT_EQ(mac->getAlgorithm(), m.name);
        EXPECT_EQ(mac->getMacSize(), m.macSize);
        EXPECT_EQ(mac->getMacLength(), m.macLength);
        EXPECT_EQ(mac->isETM(), m.etm);
        EXPECT_EQ(mac->getSecurityLevel(), m.level);
        EXPECT_EQ(mac->getPriority(), m.priority);
        auto& hmac = dynamic_cast<AbstractHmac&>(*mac);
        EXPECT_EQ(hmac.getProvider(), std::nullopt);
        mac->init(Bytes(1024, 0));  // what the registration self-test passes
        EXPECT_EQ(hmac.getProvider(), "default");
    }
}

// Each member against nettle, keyed with exactly the bytes it is meant to use, with the switch
// off and on.
TEST_F(HmacTest, MembersMatchAnIndependentHmac) {
    std::mt19937 rng(4231);
    for (const bool miscompute : {false, true}) {
        platform::ScopedSystemProperty property(
            MISCOMPUTES, miscompute ? std::optional<std::string>("TRUE") : std::optional<std::string>("false"));
        for (const auto& m : members()) {
            SCOPED_TRACE(m.name + (miscompute ? " with the switch on" : ""));
            const Bytes material = randomBytes(m.macSize + 7, rng);  // longer than needed: only the lead counts
            const Bytes key(material.begin(), material.begin() + static_cast<std::ptrdiff_t>(
                                                                     miscompute ? m.miscomputeKeyBytes : m.keyBytes));
            auto mac = m.factory->create();
            mac->init(material);
            for (const std::uint64_t seq : {0ull, 1ull, 0x7fffffffull, 0xffffffffull, 0x100000005ull}) {
                for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 1500u}) {
                    const Bytes data = randomBytes(size, rng);
                    Bytes expected = nettleHmac(m.hash, key, withSequence(seq, data));
                    expected.resize(m.macLength);
                    EXPECT_EQ(generate(*mac, seq, data), expected) << "seq " << seq << ", " << size << " bytes";
                }
            }
        }
    }
}

TEST_F(HmacTest, TruncatedFormsAreTheLeadOfTheFullMac) {
    const std::vector<std::pair<std::shared_ptr<SshHmacFactory>, std::shared_ptr<SshHmacFactory>>> pairs = {
        {std::make_shared<HmacMD5Factory>(), std::make_shared<HmacMD596Factory>()},
        {std::make_shared<HmacSha1Factory>(), std::make_shared<HmacSha196Factory>()},
        {std::make_shared<HmacSha256Factory>(), std::make_shared<HmacSha256_96Factory>()},
        {std::make_shared<HmacSha512Factory>(), std::make_shared<HmacSha512_96Factory>()},
    };
    std::mt19937 rng(96);
    for (const auto& [fullFactory, truncatedFactory] : pairs) {
        auto full = fullFactory->create();
        auto truncated = truncatedFactory->create();
        SCOPED_TRACE(truncated->getAlgorithm());
        const Bytes key = randomBytes(full->getMacSize(), rng);
        full->init(key);
        truncated->init(key);
        const Bytes data = randomBytes(100, rng);
        const Bytes whole = generate(*full, 7, data);
        EXPECT_EQ(generate(*truncated, 7, data), Bytes(whole.begin(), whole.begin() + 12));
    }
}

TEST_F(HmacTest, SequenceNumberFeedsOnlyItsLow32Bits) {
    HmacSha256Factory factory;
    auto mac = factory.create();
    mac->init(Bytes(32, 0x42));
    const Bytes data = {1, 2, 3};
    EXPECT_EQ(generate(*mac, (1ull << 32) + 5, data), generate(*mac, 5, data));
    EXPECT_NE(generate(*mac, 6, data), generate(*mac, 5, data));
}

TEST_F(HmacTest, VerifyComparesExactlyTheMacLength) {
    std::mt19937 rng(2202);
    for (const auto& m : members()) {
        SCOPED_TRACE(m.name);
        auto mac = m.factory->create();
        mac->init(randomBytes(m.macSize, rng));
        const Bytes data = randomBytes(77, rng);
        Bytes received = generate(*mac, 9, data);
        received.resize(m.macLength + 5, 0xee);  // bytes after the MAC are not looked at
        EXPECT_TRUE(mac->verify(9, data, received));
        EXPECT_FALSE(mac->verify(10, data, received));
        for (std::size_t i = 0; i < m.macLength; ++i)
            for (int bit = 0; bit < 8; bit += 7) {
                Bytes flipped = received;
                flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
                EXPECT_FALSE(mac->verify(9, data, flipped)) << "byte " << i << " bit " << bit;
            }
        EXPECT_FALSE(mac->verify(9, data, Bytes(received.begin(), received.begin() + m.macLength - 1)));
        EXPECT_TRUE(mac->verify(9, data, received));  // a failed check leaves the key alone
    }
}

TEST_F(HmacTest, MiscomputesSwitchIsReadAtEveryInit) {
    std::mt19937 rng(16);
    const Bytes material = randomBytes(64, rng);
    const Bytes data = randomBytes(40, rng);
    const Bytes first16(material.begin(), material.begin() + 16);
    HmacSha1Factory sha1;
    HmacSha512Factory sha512;
    HmacSha256_at_ssh_dot_comFactory atSsh;

    auto keyedBefore = sha1.create();
    keyedBefore->init(material);
    {
        platform::ScopedSystemProperty on(MISCOMPUTES, "True");
        auto cut = sha1.create();
        cut->init(Bytes(material.begin(), material.begin() + 20));
        EXPECT_EQ(generate(*cut, 3, data), nettleHmac(Hash::SHA1, first16, withSequence(3, data)));
        EXPECT_EQ(cut->getMacSize(), 20u);
        auto strong = sha512.create();
        strong->init(material);
        EXPECT_EQ(generate(*strong, 3, data), nettleHmac(Hash::SHA512, material, withSequence(3, data)));
        // Keyed while the switch was off: stays keyed with all 20 bytes.
        EXPECT_EQ(generate(*keyedBefore, 3, data),
                  nettleHmac(Hash::SHA1, Bytes(material.begin(), material.begin() + 20), withSequence(3, data)));
    }
    for (const char* value : {"false", "yes", "1", ""}) {
        platform::ScopedSystemProperty notTrue(MISCOMPUTES, std::string(value));
        auto full = sha1.create();
        full->init(material);
        EXPECT_EQ(generate(*full, 3, data),
                  nettleHmac(Hash::SHA1, Bytes(material.begin(), material.begin() + 20), withSequence(3, data)))
            << "value \"" << value << "\"";
    }
    // The older SHA-256 name keys with 16 bytes whatever the switch says, and gives all 32.
    auto older = atSsh.create();
    older->init(Bytes(material.begin(), material.begin() + 32));
    EXPECT_EQ(generate(*older, 3, data), nettleHmac(Hash::SHA256, first16, withSequence(3, data)));
    EXPECT_EQ(older->getMacLength(), 32u);
}

TEST_F(HmacTest, ReinitReplacesTheKey) {
    HmacSha256Factory factory;
    auto mac = factory.create();
    const Bytes data = {9, 8, 7};
    mac->init(Bytes(32, 1));
    mac->init(Bytes(32, 2));
    EXPECT_EQ(generate(*mac, 1, data), nettleHmac(Hash::SHA256, Bytes(32, 2), withSequence(1, data)));
}

TEST_F(HmacTest, MisuseFailsClearly) {
    HmacSha1Factory factory;
    auto unkeyed = factory.create();
    Bytes out(20);
    EXPECT_THROW(unkeyed->generate(1, Bytes{1}, out), platform::IllegalStateException);
    EXPECT_THROW(unkeyed->verify(1, Bytes{1}, out), platform::IllegalStateException);
    EXPECT_THROW(unkeyed->init(Bytes(19, 0)), platform::IllegalArgumentException);

    auto keyed = factory.create();
    keyed->init(Bytes(20, 0));
    Bytes tooShort(19);
    EXPECT_THROW(keyed->generate(1, Bytes{1}, tooShort), platform::IndexOutOfBoundsException);

    AnyHmac unknown("HmacWhirlpool", 16, 16);
    try {
        unknown.init(Bytes(16, 0));
        FAIL() << "an HMAC the provider lacks was keyed";
    } catch (const SshException& e) {
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
        EXPECT_EQ(std::string(e.what()), "Algorithm HmacWhirlpool not available");
        ASSERT_TRUE(e.getCause());
        EXPECT_THROW(std::rethrow_exception(e.getCause()), NoSuchAlgorithmException);
    }
    EXPECT_EQ(unknown.getProvider(), std::nullopt);

    // Provider names match without regard to case.
    AnyHmac lower("hmacsha256", 32, 32);
    lower.init(Bytes(32, 5));
    EXPECT_EQ(generate(lower, 1, Bytes{1}), nettleHmac(Hash::SHA256, Bytes(32, 5), withSequence(1, Bytes{1})));
}

}  // namespace
}  // namespace common::ssh::components::jce
