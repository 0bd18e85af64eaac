#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/jce/AES128Gcm.h"
#include "common/ssh/components/jce/AES128GcmFactory.h"
#include "common/ssh/components/jce/AES256Gcm.h"
#include "common/ssh/components/jce/AES256GcmFactory.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/VectorFile.h"
#include "platform/Errors.h"

namespace common::ssh::components::jce {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::size_t TAG = 16;

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

Bytes unhex(const std::string& s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes randomBytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// A packet as the transport hands it over: the 4-byte length field, then `body`.
Bytes packet(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes p = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    // Room made first: growing a four-byte vector by an insert trips g++ 12's -Warray-bounds false
    // positive at -O2.
    p.reserve(p.size() + body.size());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

std::unique_ptr<SshCipher> keyed(std::size_t keyLength, int mode, const Bytes& iv, const Bytes& key) {
    std::unique_ptr<SshCipher> c;
    if (keyLength == 16)
        c = AES128GcmFactory().create();
    else
        c = AES256GcmFactory().create();
    c->init(mode, iv, key);
    return c;
}

Bytes seal(SshCipher& c, const Bytes& p) {
    Bytes out(p.size() + TAG);
    c.transform(p, 0, out, 0, p.size());
    return out;
}

Bytes open(SshCipher& c, const Bytes& sealed) {
    Bytes out(sealed.size());
    c.transform(sealed, 0, out, 0, sealed.size());
    out.resize(sealed.size() - TAG);
    return out;
}

// Seals packets with python3-cryptography's AESGCM, which keeps its own invocation counter.
// A missing interpreter or a failing script fails the test.
std::vector<Bytes> oracleSeal(const Bytes& key, const Bytes& iv, const std::vector<Bytes>& packets) {
    if (!std::filesystem::exists(kPython)) {
        ADD_FAILURE() << "the GCM oracle needs " << kPython << ", which is missing";
        return {};
    }
    const auto dir = std::filesystem::temp_directory_path() / ("gcm-oracle-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    std::string command =
        std::string(kPython) + " '" + TOLVANE_TEST_SCRIPTS + "/gcm_oracle.py' " + hex(key) + " " + hex(iv);
    for (const auto& p : packets)
        command += " " + hex(p);
    command += " >'" + (dir / "out.txt").string() + "' 2>'" + (dir / "err.txt").string() + "'";
    std::vector<Bytes> sealed;
    if (const int status = std::system(command.c_str()); status != 0) {
        std::ifstream e(dir / "err.txt");
        std::stringstream text;
        text << e.rdbuf();
        ADD_FAILURE() << "GCM oracle failed (status " << status << "): " << text.str();
    } else {
        std::ifstream f(dir / "out.txt");
        for (std::string line; std::getline(f, line);)
            sealed.push_back(unhex(line));
        EXPECT_EQ(sealed.size(), packets.size()) << "the oracle answered a different number of packets";
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return sealed;
}

TEST(GcmCipherTest, FactoriesAndIdentity) {
    struct Row {
        std::unique_ptr<SshCipherFactory> factory;
        const char* name;
        std::size_t keyLength;
        std::int32_t priority;
    };
    Row rows[] = {{std::make_unique<AES128GcmFactory>(), "aes128-gcm@openssh.com", 16, 5000},
                  {std::make_unique<AES256GcmFactory>(), "aes256-gcm@openssh.com", 32, 6000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.factory->getKeys(), std::vector<std::string>{r.name});
        EXPECT_TRUE(r.factory->isEnabledByDefault());
        auto c = r.factory->create();
        EXPECT_NE(c.get(), r.factory->create().get());
        EXPECT_EQ(c->getAlgorithm(), r.name);
        EXPECT_EQ(c->getKeyLength(), r.keyLength);
        EXPECT_EQ(c->getBlockSize(), 16u);
        EXPECT_EQ(c->getMacLength(), 16u);
        EXPECT_TRUE(c->isMAC());
        EXPECT_EQ(c->getSecurityLevel(), SecurityLevel::PARANOID);
        EXPECT_EQ(c->getPriority(), r.priority);
        auto& jce = dynamic_cast<AbstractJCECipher&>(*c);
        EXPECT_EQ(jce.getTransformation(), "AES/GCM/NoPadding");
        EXPECT_EQ(jce.getKeySpecAlgorithm(), "AES");
        // What the registration self-test does: the same 1024 random bytes as IV and key.
        std::mt19937 rng(1024);
        const Bytes material = randomBytes(1024, rng);
        c->init(SshCipher::ENCRYPT_MODE, material, material);
        EXPECT_EQ(jce.getProvider(), "default");
    }
}

// The ciphertext does not depend on the additional data, so the published ciphertexts must come
// out of the SSH packet form unchanged; the tags (over the SSH length field) come from the oracle.
TEST(GcmCipherTest, PublishedVectorsAndTheIndependentTag) {
    for (const auto& v : test::loadVectors("aes-gcm-published.txt")) {
        SCOPED_TRACE(v.where());
        const Bytes key = v.bytes("key");
        const Bytes iv = v.bytes("iv");
        const Bytes p = packet(v.bytes("in"));
        auto enc = keyed(key.size(), SshCipher::ENCRYPT_MODE, iv, key);
        const Bytes sealed = seal(*enc, p);
        EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), Bytes(p.begin(), p.begin() + 4));
        EXPECT_EQ(Bytes(sealed.begin() + 4, sealed.end() - TAG), v.bytes("out"));
        const auto oracle = oracleSeal(key, iv, {p});
        ASSERT_EQ(oracle.size(), 1u);
        EXPECT_EQ(sealed, oracle[0]);
        auto dec = keyed(key.size(), SshCipher::DECRYPT_MODE, iv, key);
        EXPECT_EQ(open(*dec, sealed), p);
    }
}

// Runs of packets against the oracle, including counters that carry across 32 bits and wrap.
TEST(GcmCipherTest, PacketRunsMatchTheOracleAcrossCounterCarries) {
    std::mt19937 rng(5647);
    const std::vector<Bytes> counters = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xfe},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
    };
    for (const std::size_t keyLength : {16u, 32u}) {
        for (const auto& counter : counters) {
            const Bytes key = randomBytes(keyLength, rng);
            Bytes iv = randomBytes(4, rng);
            iv.insert(iv.end(), counter.begin(), counter.end());
            std::vector<Bytes> packets;
            for (const std::size_t size : {0u, 1u, 12u, 16u, 28u, 255u, 1000u})
                packets.push_back(packet(randomBytes(size, rng)));
            const auto expected = oracleSeal(key, iv, packets);
            ASSERT_EQ(expected.size(), packets.size());
            auto enc = keyed(keyLength, SshCipher::ENCRYPT_MODE, iv, key);
            auto dec = keyed(keyLength, SshCipher::DECRYPT_MODE, iv, key);
            for (std::size_t i = 0; i < packets.size(); ++i) {
                SCOPED_TRACE("key " + std::to_string(keyLength) + ", counter " + hex(counter) + ", packet " +
                             std::to_string(i));
                const Bytes sealed = seal(*enc, packets[i]);
                EXPECT_EQ(sealed, expected[i]);
                EXPECT_EQ(open(*dec, expected[i]), packets[i]);
            }
        }
    }
}

TEST(GcmCipherTest, CounterCarriesIntoByteFourAndWrapsWithoutTouchingTheFixedField) {
    const Bytes key(16, 7);
    const Bytes p = packet(Bytes(32, 1));
    struct Case {
        Bytes before;
        Bytes after;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, {1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0, 0}},
        {{1, 2, 3, 4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        auto stepped = keyed(16, SshCipher::ENCRYPT_MODE, c.before, key);
        seal(*stepped, p);
        auto fresh = keyed(16, SshCipher::ENCRYPT_MODE, c.after, key);
        EXPECT_EQ(seal(*stepped, p), seal(*fresh, p)) << hex(c.before);
    }
}

TEST(GcmCipherTest, EncryptingAddsTheTagAndDecryptingRemovesIt) {
    std::mt19937 rng(36);
    const Bytes key = randomBytes(32, rng);
    const Bytes iv = randomBytes(12, rng);
    const Bytes p = packet(randomBytes(32, rng));  // the length field says 32: 36 bytes in all
    ASSERT_EQ(p.size(), 36u);
    auto enc = keyed(32, SshCipher::ENCRYPT_MODE, iv, key);
    Bytes out(60, 0xaa);
    enc->transform(p, 0, out, 4, 36);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(out[i], 0xaa);
    for (std::size_t i = 56; i < 60; ++i)
        EXPECT_EQ(out[i], 0xaa) << "wrote past the tag";
    const Bytes sealed(out.begin() + 4, out.begin() + 56);  // 52 bytes
    auto dec = keyed(32, SshCipher::DECRYPT_MODE, iv, key);
    Bytes back(52, 0xbb);
    dec->transform(sealed, 0, back, 0, 52);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 36), p);
    for (std::size_t i = 36; i < 52; ++i)
        EXPECT_EQ(back[i], 0xbb) << "decryption wrote over the tag area";
}

TEST(GcmCipherTest, InPlaceBothWays) {
    std::mt19937 rng(77);
    const Bytes key = randomBytes(16, rng);
    const Bytes iv = randomBytes(12, rng);
    const Bytes p = packet(randomBytes(100, rng));
    auto reference = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    const Bytes expected = seal(*reference, p);

    Bytes buffer(8 + p.size() + TAG);
    std::copy(p.begin(), p.end(), buffer.begin() + 8);
    auto enc = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    enc->transform(buffer, 8, buffer, 8, p.size());
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.end()), expected);
    auto dec = keyed(16, SshCipher::DECRYPT_MODE, iv, key);
    dec->transform(buffer, 8, buffer, 8, p.size() + TAG);
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.begin() + 8 + static_cast<std::ptrdiff_t>(p.size())), p);
}

TEST(GcmCipherTest, ATamperedPacketFailsLeavesNoPlaintextAndKeepsTheNonce) {
    std::mt19937 rng(1);
    const Bytes key = randomBytes(16, rng);
    const Bytes iv = randomBytes(12, rng);
    const Bytes p = packet(randomBytes(64, rng));
    auto enc = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    const Bytes sealed = seal(*enc, p);
    const Bytes second = seal(*enc, p);
    auto dec = keyed(16, SshCipher::DECRYPT_MODE, iv, key);
    for (const std::size_t at : {std::size_t{2}, std::size_t{4 + 30}, sealed.size() - 1}) {
        SCOPED_TRACE("bit flipped at " + std::to_string(at));
        Bytes tampered = sealed;
        tampered[at] ^= 0x10;
        Bytes out(sealed.size(), 0x5a);
        try {
            dec->transform(tampered, 0, out, 0, tampered.size());
            FAIL() << "a tampered packet was accepted";
        } catch (const platform::IOException& e) {
            EXPECT_EQ(std::string(e.what()), "Tag mismatch");
            ASSERT_TRUE(e.getCause());
            EXPECT_THROW(std::rethrow_exception(e.getCause()), AEADBadTagException);
        }
        for (std::size_t i = 4; i < sealed.size() - TAG; ++i)
            ASSERT_EQ(out[i], 0) << "plaintext left at " << i;
        // In place too: the buffer keeps none of the decrypted body.
        Bytes inPlace = tampered;
        EXPECT_THROW(dec->transform(inPlace, 0, inPlace, 0, inPlace.size()), platform::IOException);
        for (std::size_t i = 4; i < sealed.size() - TAG; ++i)
            ASSERT_EQ(inPlace[i], 0);
    }
    // The failures consumed no nonce: the genuine packets still open in order.
    EXPECT_EQ(open(*dec, sealed), p);
    EXPECT_EQ(open(*dec, second), p);
}

TEST(GcmCipherTest, OnlyTheLeadingKeyAndIvBytesCount) {
    std::mt19937 rng(12);
    const Bytes key = randomBytes(64, rng);
    const Bytes iv = randomBytes(40, rng);
    const Bytes p = packet(randomBytes(20, rng));
    for (const std::size_t keyLength : {16u, 32u}) {
        auto longer = keyed(keyLength, SshCipher::ENCRYPT_MODE, iv, key);
        auto exact = keyed(keyLength, SshCipher::ENCRYPT_MODE, Bytes(iv.begin(), iv.begin() + 12),
                           Bytes(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(keyLength)));
        EXPECT_EQ(seal(*longer, p), seal(*exact, p));
    }
}

TEST(GcmCipherTest, ManyPacketsStayInStep) {
    std::mt19937 rng(2024);
    const Bytes key = randomBytes(32, rng);
    const Bytes iv = randomBytes(12, rng);
    auto enc = keyed(32, SshCipher::ENCRYPT_MODE, iv, key);
    auto dec = keyed(32, SshCipher::DECRYPT_MODE, iv, key);
    Bytes buffer(4 + 2048 + TAG);
    for (int i = 0; i < 500; ++i) {
        const Bytes p = packet(randomBytes(rng() % 2048, rng));
        std::copy(p.begin(), p.end(), buffer.begin());
        enc->transform(buffer, 0, buffer, 0, p.size());
        dec->transform(buffer, 0, buffer, 0, p.size() + TAG);
        ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(p.size())), p) << "packet " << i;
    }
}

TEST(GcmCipherTest, ZeroLengthChangesNothing) {
    const Bytes key(16, 3);
    const Bytes iv(12, 4);
    const Bytes p = packet(Bytes(16, 5));
    auto c = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    Bytes dest(40, 0x11);
    c->transform(p, 0, dest, 0, 0);
    EXPECT_EQ(dest, Bytes(40, 0x11));
    auto fresh = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    EXPECT_EQ(seal(*c, p), seal(*fresh, p));  // the counter did not move
}

TEST(GcmCipherTest, RefusesADestinationWithoutRoomForTheTag) {
    const Bytes key(16, 3);
    const Bytes iv(12, 4);
    const Bytes p = packet(Bytes(16, 5));
    auto c = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    for (const std::size_t room : {p.size(), p.size() + TAG - 1}) {
        Bytes dest(room, 0x22);
        try {
            c->transform(p, 0, dest, 0, p.size());
            FAIL() << "encrypted into " << room << " bytes";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_EQ(std::string(e.what()), "Output buffer of " + std::to_string(room) +
                                                 " bytes is too small for requested transform length 20 and its "
                                                 "16-byte tag");
        }
        EXPECT_EQ(dest, Bytes(room, 0x22)) << "nothing may be written";
    }
    // Room exactly for the tag from an offset.
    Bytes dest(3 + p.size() + TAG);
    c->transform(p, 0, dest, 3, p.size());
    auto fresh = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    EXPECT_EQ(Bytes(dest.begin() + 3, dest.end()), seal(*fresh, p));  // the refusals consumed no nonce
}

TEST(GcmCipherTest, BufferChecksAndShortPackets) {
    const Bytes key(16, 3);
    const Bytes iv(12, 4);
    auto enc = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    auto dec = keyed(16, SshCipher::DECRYPT_MODE, iv, key);
    Bytes src(10);
    Bytes dest(64);
    try {
        enc->transform(src, 0, dest, 0, 16);
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Input buffer of 10 bytes is too small for requested transform length 16");
    }
    Bytes small(12);
    try {
        dec->transform(Bytes(64), 0, small, 0, 20);
        FAIL();
    } catch (const platform::IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Output buffer of 12 bytes is too small for requested transform length 20");
    }
    for (std::size_t n = 1; n < 4; ++n) {
        EXPECT_THROW(enc->transform(src, 0, dest, 0, n), platform::IOException) << n;
        EXPECT_THROW(dec->transform(src, 0, dest, 0, n), platform::IOException) << n;
    }
    const Bytes zeros(64);
    for (std::size_t n = 4; n < 20; ++n)
        EXPECT_THROW(dec->transform(zeros, 0, dest, 0, n), platform::IOException) << n;
    // None of that consumed a nonce.
    const Bytes p = packet(Bytes(8, 9));
    auto fresh = keyed(16, SshCipher::ENCRYPT_MODE, iv, key);
    EXPECT_EQ(seal(*enc, p), seal(*fresh, p));
}

TEST(GcmCipherTest, InitRefusesShortMaterialAndTransformNeedsInit) {
    AES256Gcm c;
    try {
        c.init(SshCipher::ENCRYPT_MODE, Bytes(12), Bytes(31));
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid encryption key");
        EXPECT_THROW(std::rethrow_exception(e.getCause()), InvalidKeyException);
    }
    try {
        c.init(SshCipher::ENCRYPT_MODE, Bytes(11), Bytes(32));
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid algorithm parameter");
        EXPECT_THROW(std::rethrow_exception(e.getCause()), InvalidAlgorithmParameterException);
    }
    AES128Gcm unkeyed;
    Bytes out(64);
    EXPECT_THROW(unkeyed.transform(Bytes(20), 0, out, 0, 20), platform::IllegalStateException);
}

TEST(GcmCipherTest, RekeyingStartsFromTheNewIv) {
    std::mt19937 rng(9);
    const Bytes key1 = randomBytes(16, rng), key2 = randomBytes(16, rng);
    const Bytes iv1 = randomBytes(12, rng), iv2 = randomBytes(12, rng);
    const Bytes p = packet(randomBytes(30, rng));
    auto c = keyed(16, SshCipher::ENCRYPT_MODE, iv1, key1);
    seal(*c, p);
    seal(*c, p);
    c->init(SshCipher::ENCRYPT_MODE, iv2, key2);
    auto fresh = keyed(16, SshCipher::ENCRYPT_MODE, iv2, key2);
    EXPECT_EQ(seal(*c, p), seal(*fresh, p));
}

}  // namespace
}  // namespace common::ssh::components::jce
