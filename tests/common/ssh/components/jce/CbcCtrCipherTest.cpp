#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ssh/components/jce/AES128Cbc.h"
#include "common/ssh/components/jce/AES128Ctr.h"
#include "common/ssh/components/jce/AES192Cbc.h"
#include "common/ssh/components/jce/AES192Ctr.h"
#include "common/ssh/components/jce/AES256Cbc.h"
#include "common/ssh/components/jce/AES256Ctr.h"
#include "common/ssh/components/jce/BlowfishCbc.h"
#include "common/ssh/components/jce/JCEExceptions.h"
#include "common/ssh/components/jce/TripleDesCbc.h"
#include "common/ssh/components/jce/TripleDesCtr.h"
#include "common/ssh/components/jce/VectorFile.h"
#include "common/util/OpenSslPtr.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace common::ssh::components::jce {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::size_t n) {
    Bytes out(n);
    EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
    return out;
}

// Drives one instance in the re-initialising mode, whatever the process-wide flag says.
template <typename C>
class ForceNew : public C {
public:
    ForceNew() { this->setForceNewMode(true); }
    using C::getCounter;
};

template <typename C>
class ForceNewCbc : public C {
public:
    ForceNewCbc() { this->setForceNewMode(true); }
};

using Maker = std::function<std::unique_ptr<SshCipher>()>;

struct CipherRow {
    std::string name;
    Maker streaming;
    Maker reinitialising;
    std::shared_ptr<SshCipherFactory> factory;
    std::size_t keyLength;
    std::size_t blockSize;
    SecurityLevel level;
    std::int32_t priority;
    bool enabledByDefault;
    bool cbc;
    std::string provider;
};

template <typename C, typename F, bool Cbc>
CipherRow makeRow(std::size_t keyLength, std::size_t blockSize, SecurityLevel level, std::int32_t priority,
                  bool enabled, std::string provider) {
    Maker reinit;
    if constexpr (Cbc)
        reinit = [] { return std::make_unique<ForceNewCbc<C>>(); };
    else
        reinit = [] { return std::make_unique<ForceNew<C>>(); };
    return CipherRow{std::string(C::NAME),
                     [] { return std::make_unique<C>(); },
                     reinit,
                     std::make_shared<F>(),
                     keyLength,
                     blockSize,
                     level,
                     priority,
                     enabled,
                     Cbc,
                     std::move(provider)};
}

const std::vector<CipherRow>& allCiphers() {
    using L = SecurityLevel;
    static const std::vector<CipherRow> rows = {
        makeRow<AES128Cbc, AES128Cbc::AES128CbcFactory, true>(16, 16, L::WEAK, 0, false, "default"),
        makeRow<AES192Cbc, AES192Cbc::AES192CbcFactory, true>(24, 16, L::WEAK, 1, false, "default"),
        makeRow<AES256Cbc, AES256Cbc::AES256CbcFactory, true>(32, 16, L::WEAK, 3, false, "default"),
        makeRow<AES128Ctr, AES128Ctr::AES128CtrFactory, false>(16, 16, L::STRONG, 2000, true, "default"),
        makeRow<AES192Ctr, AES192Ctr::AES192CtrFactory, false>(24, 16, L::STRONG, 2001, true, "default"),
        makeRow<AES256Ctr, AES256Ctr::AES256CtrFactory, false>(32, 16, L::STRONG, 2002, true, "default"),
        makeRow<TripleDesCbc, TripleDesCbc::TripleDesCbcFactory, true>(24, 8, L::WEAK, -1, false, "default"),
        makeRow<TripleDesCtr, TripleDesCtr::TripleDesCtrFactory, false>(24, 8, L::WEAK, 0, true, "default"),
        makeRow<BlowfishCbc, BlowfishCbc::BlowfishCbcFactory, true>(16, 8, L::WEAK, 0, false, "builtin"),
    };
    return rows;
}

const CipherRow& cipherNamed(const std::string& name) {
    for (const auto& r : allCiphers())
        if (r.name == name) return r;
    throw std::runtime_error("no cipher " + name);
}

// Runs the cipher over `data` in calls of the given sizes (cycled), as a transport would.
Bytes transformInChunks(SshCipher& cipher, const Bytes& data, const std::vector<std::size_t>& sizes) {
    Bytes out(data.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < data.size(); ++i) {
        const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - offset);
        cipher.transform(data, offset, out, offset, n);
        offset += n;
    }
    return out;
}

class CipherTableTest : public ::testing::TestWithParam<CipherRow> {};

TEST_P(CipherTableTest, IdentityAndFactoryMatchTheTable) {
    const CipherRow& r = GetParam();
    auto cipher = r.factory->create();
    ASSERT_NE(cipher, nullptr);
    EXPECT_EQ(cipher->getAlgorithm(), r.name);
    EXPECT_EQ(r.factory->getKeys(), std::vector<std::string>{r.name});
    EXPECT_EQ(r.factory->isEnabledByDefault(), r.enabledByDefault);
    EXPECT_EQ(cipher->getKeyLength(), r.keyLength);
    EXPECT_EQ(cipher->getBlockSize(), r.blockSize);
    EXPECT_EQ(cipher->getSecurityLevel(), r.level);
    EXPECT_EQ(cipher->getPriority(), r.priority);
    EXPECT_EQ(cipher->getMacLength(), 0u);
    EXPECT_FALSE(cipher->isMAC());
    auto* jce = dynamic_cast<AbstractJCECipher*>(cipher.get());
    ASSERT_NE(jce, nullptr);
    EXPECT_EQ(jce->getProvider(), r.provider);
}

// The self-test of the component manager keys every cipher with the same 1024 random bytes.
TEST_P(CipherTableTest, RoundTripsWithLongKeyMaterialInBothModes) {
    const CipherRow& r = GetParam();
    const Bytes material = randomBytes(1024);
    const Bytes plain = randomBytes(r.blockSize * 37);
    for (const Maker& make : {r.streaming, r.reinitialising}) {
        auto enc = make();
        auto dec = make();
        enc->init(SshCipher::ENCRYPT_MODE, material, material);
        dec->init(SshCipher::DECRYPT_MODE, material, material);
        const Bytes cipherText = transformInChunks(*enc, plain, {r.blockSize * 3, r.blockSize, r.blockSize * 20});
        EXPECT_NE(cipherText, plain);
        EXPECT_EQ(transformInChunks(*dec, cipherText, {r.blockSize * 5, r.blockSize * 2}), plain);
    }
}

// Streaming and re-initialising give the same bytes for any sequence of whole-block calls, and
// for counter mode also for ragged calls.
TEST_P(CipherTableTest, ManyCallsEqualOneCallInBothModes) {
    const CipherRow& r = GetParam();
    const Bytes key = randomBytes(r.keyLength);
    const Bytes iv = randomBytes(r.blockSize);
    const Bytes data = randomBytes(r.blockSize * 64);
    const std::vector<std::size_t> chunks =
        r.cbc ? std::vector<std::size_t>{r.blockSize, r.blockSize * 7, r.blockSize * 2}
              : std::vector<std::size_t>{1, 20, 3, r.blockSize, 100, r.blockSize - 1};
    for (int mode : {SshCipher::ENCRYPT_MODE, SshCipher::DECRYPT_MODE}) {
        auto oneShot = r.streaming();
        oneShot->init(mode, iv, key);
        const Bytes expected = transformInChunks(*oneShot, data, {data.size()});
        for (const Maker& make : {r.streaming, r.reinitialising}) {
            auto cipher = make();
            cipher->init(mode, iv, key);
            EXPECT_EQ(transformInChunks(*cipher, data, chunks), expected) << "mode " << mode;
        }
    }
}

TEST_P(CipherTableTest, KeyAndIvMaterialShorterThanNeededIsRefused) {
    const CipherRow& r = GetParam();
    auto cipher = r.streaming();
    try {
        cipher->init(SshCipher::ENCRYPT_MODE, randomBytes(r.blockSize), randomBytes(r.keyLength - 1));
        ADD_FAILURE() << "short key accepted";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Invalid encryption key");
        EXPECT_THROW(std::rethrow_exception(e.getCause()), InvalidKeyException);
    }
    try {
        cipher->init(SshCipher::ENCRYPT_MODE, randomBytes(r.blockSize - 1), randomBytes(r.keyLength));
        ADD_FAILURE() << "short IV accepted";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Invalid algorithm parameter");
        EXPECT_THROW(std::rethrow_exception(e.getCause()), InvalidAlgorithmParameterException);
    }
}

INSTANTIATE_TEST_SUITE_P(All, CipherTableTest, ::testing::ValuesIn(allCiphers()),
                         [](const ::testing::TestParamInfo<CipherRow>& info) {
                             std::string name;
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(CbcCtrVectorTest, Sp800_38aAesVectorsInBothDirectionsAndModes) {
    for (const auto& v : test::loadVectors("aes-sp800-38a.txt")) {
        SCOPED_TRACE(v.where());
        const CipherRow& r = cipherNamed(v.text("cipher"));
        const Bytes key = v.bytes("key"), iv = v.bytes("iv"), in = v.bytes("in"), out = v.bytes("out");
        for (const Maker& make : {r.streaming, r.reinitialising}) {
            auto enc = make();
            enc->init(SshCipher::ENCRYPT_MODE, iv, key);
            EXPECT_EQ(transformInChunks(*enc, in, {16}), out);
            auto dec = make();
            dec->init(SshCipher::DECRYPT_MODE, iv, key);
            EXPECT_EQ(transformInChunks(*dec, out, {32, 16}), in);
        }
    }
}

// OpenSSL has no 3DES counter mode: the reference keystream is built here from DES-EDE3-ECB.
TEST(CbcCtrVectorTest, TripleDesCtrMatchesKeystreamFromDesEde3Ecb) {
    const Bytes key = randomBytes(24);
    Bytes counter = randomBytes(8);
    counter[5] = counter[6] = counter[7] = 0xff;  // a carry across bytes early on
    const Bytes data = randomBytes(1000);

    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_des_ede3_ecb(), key.data(), nullptr, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes expected(data.size());
    Bytes block = counter;
    for (std::size_t off = 0; off < data.size(); off += 8) {
        std::array<std::uint8_t, 8> ks{};
        int outl = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), ks.data(), &outl, block.data(), 8), 1);
        for (std::size_t i = 0; i < 8 && off + i < data.size(); ++i)
            expected[off + i] = data[off + i] ^ ks[i];
        for (std::size_t i = 8; i-- > 0;)
            if (++block[i] != 0) break;
    }

    for (const Maker& make : {cipherNamed("3des-ctr").streaming, cipherNamed("3des-ctr").reinitialising}) {
        auto enc = make();
        enc->init(SshCipher::ENCRYPT_MODE, counter, key);
        EXPECT_EQ(transformInChunks(*enc, data, {1, 7, 8, 13, 512, 600}), expected);
        auto dec = make();
        dec->init(SshCipher::DECRYPT_MODE, counter, key);
        EXPECT_EQ(transformInChunks(*dec, expected, {1000}), data);
    }
}

TEST(CbcCtrVectorTest, TripleDesCbcMatchesOpenSslDesEde3Cbc) {
    const Bytes key = randomBytes(24), iv = randomBytes(8), data = randomBytes(256);
    common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_des_ede3_cbc(), key.data(), iv.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes expected(data.size());
    int outl = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), expected.data(), &outl, data.data(), static_cast<int>(data.size())), 1);
    auto cipher = TripleDesCbc::TripleDesCbcFactory().create();
    cipher->init(SshCipher::ENCRYPT_MODE, iv, key);
    EXPECT_EQ(transformInChunks(*cipher, data, {8, 64}), expected);
}

// Our Blowfish is checked against OpenSSL's, which lives in its legacy provider.
TEST(CbcCtrVectorTest, BlowfishCbcMatchesOpenSslLegacyBfCbc) {
    OSSL_LIB_CTX* legacy = OSSL_LIB_CTX_new();
    ASSERT_NE(legacy, nullptr);
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(legacy, "legacy");
    ASSERT_NE(provider, nullptr) << "OpenSSL legacy provider missing";
    {
        common::util::EvpCipherPtr bf(EVP_CIPHER_fetch(legacy, "BF-CBC", nullptr));
        ASSERT_NE(bf, nullptr);
        const Bytes key = randomBytes(16), iv = randomBytes(8), data = randomBytes(8 * 50);
        common::util::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), bf.get(), key.data(), iv.data(), nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        Bytes expected(data.size());
        int outl = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), expected.data(), &outl, data.data(), static_cast<int>(data.size())), 1);
        ASSERT_EQ(outl, static_cast<int>(data.size()));

        auto enc = BlowfishCbc::BlowfishCbcFactory().create();
        enc->init(SshCipher::ENCRYPT_MODE, iv, key);
        EXPECT_EQ(transformInChunks(*enc, data, {8, 24, 40}), expected);

        // In place, same offset, in several calls: the chaining value is saved before it is overwritten.
        auto dec = BlowfishCbc::BlowfishCbcFactory().create();
        dec->init(SshCipher::DECRYPT_MODE, iv, key);
        Bytes buffer = expected;
        dec->transform(buffer, 0, buffer, 0, 16);
        dec->transform(buffer, 16, buffer, 16, buffer.size() - 16);
        EXPECT_EQ(buffer, data);
    }
    OSSL_PROVIDER_unload(provider);
    OSSL_LIB_CTX_free(legacy);
}

TEST(CbcCipherTest, InPlaceDecryptionChainsAcrossCalls) {
    for (const char* name : {"aes128-cbc", "aes256-cbc", "3des-cbc"}) {
        SCOPED_TRACE(name);
        const CipherRow& r = cipherNamed(name);
        const Bytes key = randomBytes(r.keyLength), iv = randomBytes(r.blockSize);
        const Bytes plain = randomBytes(r.blockSize * 12);
        auto enc = r.streaming();
        enc->init(SshCipher::ENCRYPT_MODE, iv, key);
        const Bytes cipherText = transformInChunks(*enc, plain, {plain.size()});
        for (const Maker& make : {r.streaming, r.reinitialising}) {
            auto dec = make();
            dec->init(SshCipher::DECRYPT_MODE, iv, key);
            Bytes buffer(cipherText.size() + 5, 0xaa);
            std::copy(cipherText.begin(), cipherText.end(), buffer.begin() + 5);
            dec->transform(buffer, 5, buffer, 5, r.blockSize * 4);
            dec->transform(buffer, 5 + r.blockSize * 4, buffer, 5 + r.blockSize * 4, r.blockSize * 8);
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin() + 5));
        }
    }
}

TEST(CbcCipherTest, PartialBlockLengthsAreRefusedBeforeAnythingIsWritten) {
    for (const char* name : {"aes128-cbc", "3des-cbc", "blowfish-cbc"}) {
        for (int mode : {SshCipher::ENCRYPT_MODE, SshCipher::DECRYPT_MODE}) {
            SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
            const CipherRow& r = cipherNamed(name);
            auto cipher = r.streaming();
            cipher->init(mode, randomBytes(r.blockSize), randomBytes(r.keyLength));
            const Bytes src = randomBytes(40);
            for (std::size_t length : {std::size_t{1}, r.blockSize - 1, r.blockSize + 4}) {
                Bytes dest(40, 0x5a);
                try {
                    cipher->transform(src, 0, dest, 0, length);
                    ADD_FAILURE() << "length " << length << " accepted";
                } catch (const platform::IOException& e) {
                    EXPECT_STREQ(e.what(), "Illegal block size in CBC cipher transform");
                    EXPECT_THROW(std::rethrow_exception(e.getCause()), IllegalBlockSizeException);
                }
                EXPECT_EQ(dest, Bytes(40, 0x5a));
            }
        }
    }
}

struct BufferCase {
    const char* label;
    std::size_t srcSize, srcOffset, destSize, destOffset, length;
    const char* message;  // null: accepted
};

class BufferCheckTest : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BufferCheckTest, ChecksWholeBufferSizesBeforeTouchingAnything) {
    const BufferCase& c = GetParam();
    for (const char* name : {"aes128-ctr", "aes128-cbc", "3des-ctr"}) {
        SCOPED_TRACE(name);
        auto cipher = cipherNamed(name).streaming();
        cipher->init(SshCipher::ENCRYPT_MODE, Bytes(16, 1), Bytes(32, 2));
        const Bytes src(c.srcSize, 7);
        Bytes dest(c.destSize, 0x33);
        if (c.message == nullptr) {
            EXPECT_NO_THROW(cipher->transform(src, c.srcOffset, dest, c.destOffset, c.length));
            continue;
        }
        try {
            cipher->transform(src, c.srcOffset, dest, c.destOffset, c.length);
            ADD_FAILURE() << "accepted";
        } catch (const platform::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(dest, Bytes(c.destSize, 0x33));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BufferCheckTest,
    ::testing::Values(BufferCase{"ShortSource", 10, 0, 32, 0, 16,
                                 "Input buffer of 10 bytes is too small for requested transform length 16"},
                      BufferCase{"SourceOffset", 32, 20, 32, 0, 16,
                                 "Input buffer of 32 bytes is too small for requested transform length 16"},
                      BufferCase{"SourceOffsetPastEnd", 16, 17, 32, 0, 16,
                                 "Input buffer of 16 bytes is too small for requested transform length 16"},
                      BufferCase{"ShortDestination", 32, 0, 8, 0, 16,
                                 "Output buffer of 8 bytes is too small for requested transform length 16"},
                      BufferCase{"DestinationOffset", 32, 0, 32, 24, 16,
                                 "Output buffer of 32 bytes is too small for requested transform length 16"},
                      BufferCase{"BothShortSourceFirst", 8, 0, 8, 0, 16,
                                 "Input buffer of 8 bytes is too small for requested transform length 16"},
                      BufferCase{"ExactFit", 32, 16, 48, 32, 16, nullptr}),
    [](const ::testing::TestParamInfo<BufferCase>& info) { return std::string(info.param.label); });

TEST(CbcCtrCipherTest, ZeroLengthChangesNothing) {
    for (const char* name : {"aes128-ctr", "aes128-cbc", "3des-ctr"}) {
        SCOPED_TRACE(name);
        const CipherRow& r = cipherNamed(name);
        for (const Maker& make : {r.streaming, r.reinitialising}) {
            const Bytes key = randomBytes(r.keyLength), iv = randomBytes(r.blockSize), data = randomBytes(64);
            auto a = make();
            auto b = make();
            a->init(SshCipher::ENCRYPT_MODE, iv, key);
            b->init(SshCipher::ENCRYPT_MODE, iv, key);
            Bytes untouched(8, 0x11);
            a->transform(Bytes{}, 0, untouched, 0, 0);
            a->transform(data, 64, untouched, 8, 0);  // offsets at the very end are fine for nothing
            EXPECT_EQ(untouched, Bytes(8, 0x11));
            EXPECT_EQ(transformInChunks(*a, data, {64}), transformInChunks(*b, data, {64}));
        }
    }
}

TEST(CbcCtrCipherTest, OnlyTheLeadingKeyBytesAreUsed) {
    const Bytes material = randomBytes(64);
    const Bytes iv = randomBytes(16);
    const Bytes data = randomBytes(48);
    AES128Ctr longKey;
    AES128Ctr exactKey;
    longKey.init(SshCipher::ENCRYPT_MODE, iv, material);
    exactKey.init(SshCipher::ENCRYPT_MODE, Bytes(iv.begin(), iv.end()), Bytes(material.begin(), material.begin() + 16));
    EXPECT_EQ(transformInChunks(longKey, data, {48}), transformInChunks(exactKey, data, {48}));
}

// A second init starts over with the new key and IV.
TEST(CbcCtrCipherTest, InitAgainStartsOver) {
    const Bytes key = randomBytes(32), iv = randomBytes(16), data = randomBytes(64);
    AES256Cbc fresh;
    fresh.init(SshCipher::ENCRYPT_MODE, iv, key);
    const Bytes expected = transformInChunks(fresh, data, {64});
    AES256Cbc reused;
    reused.init(SshCipher::DECRYPT_MODE, randomBytes(16), randomBytes(32));
    transformInChunks(reused, data, {32});
    reused.init(SshCipher::ENCRYPT_MODE, iv, key);
    EXPECT_EQ(transformInChunks(reused, data, {64}), expected);
}

struct CounterCase {
    const char* label;
    Bytes before;
    std::uint64_t blocks;
    Bytes after;
};

class AdvanceCounterTest : public ::testing::TestWithParam<CounterCase> {};

TEST_P(AdvanceCounterTest, AddsBigEndianWithCarry) {
    Bytes counter = GetParam().before;
    AbstractCTRCipher::advanceCounter(counter, GetParam().blocks);
    EXPECT_EQ(counter, GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvanceCounterTest,
    ::testing::Values(CounterCase{"AesLowHalfAllOnes",
                                  {0, 1, 2, 3, 4, 5, 6, 7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
                                  1,
                                  {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
                      CounterCase{"AesCarryRipplesUp",
                                  {9, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
                                  3,
                                  {9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
                      CounterCase{"AesAllOnesWraps", Bytes(16, 0xff), 1, Bytes(16, 0)},
                      CounterCase{"AesPlainAdd",
                                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xf0},
                                  0x123,
                                  {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03, 0x13}},
                      CounterCase{"TripleDesAllOnesWraps", Bytes(8, 0xff), 1, Bytes(8, 0)},
                      CounterCase{"TripleDesAdd", {0, 0, 0, 0, 0, 0, 0, 0xff}, 2, {0, 0, 0, 0, 0, 0, 1, 1}}),
    [](const ::testing::TestParamInfo<CounterCase>& info) { return std::string(info.param.label); });

// The re-initialising CTR mode carries the position inside a counter block, so a call that ends
// mid-block does not make the next call reuse keystream.
TEST(CtrCipherTest, ReinitialisingModeCarriesPartialBlocks) {
    const Bytes key = randomBytes(16), data = randomBytes(40);
    Bytes iv = randomBytes(16);
    ForceNew<AES128Ctr> split;
    AES128Ctr whole;
    split.init(SshCipher::ENCRYPT_MODE, iv, key);
    whole.init(SshCipher::ENCRYPT_MODE, iv, key);
    Bytes first(20), second(20);
    split.transform(data, 0, first, 0, 20);
    // 20 bytes advance the counter by one whole block; the other 4 are carried.
    Bytes advanced = iv;
    AbstractCTRCipher::advanceCounter(advanced, 1);
    EXPECT_TRUE(std::equal(advanced.begin(), advanced.end(), split.getCounter().begin()));
    split.transform(data, 20, second, 0, 20);
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(joined, transformInChunks(whole, data, {40}));
}

TEST(CtrCipherTest, ReinitialisingModeMatchesStreamingAcrossCounterCarries) {
    Bytes aesIv(16, 0);
    std::fill(aesIv.begin() + 8, aesIv.end(), 0xff);
    aesIv[15] = 0xfd;
    const Bytes key = randomBytes(24), data = randomBytes(160);
    ForceNew<AES192Ctr> reinit;
    AES192Ctr streaming;
    reinit.init(SshCipher::ENCRYPT_MODE, aesIv, key);
    streaming.init(SshCipher::ENCRYPT_MODE, aesIv, key);
    EXPECT_EQ(transformInChunks(reinit, data, {16, 5, 27}), transformInChunks(streaming, data, {160}));
    // After 10 blocks the counter has carried out of the low 8 bytes into byte 7.
    Bytes expectedCounter(16, 0);
    expectedCounter[7] = 1;
    expectedCounter[15] = 7;
    EXPECT_TRUE(std::equal(expectedCounter.begin(), expectedCounter.end(), reinit.getCounter().begin()));
}

TEST(CtrCipherTest, TripleDesCounterWrapsToZeroInBothModes) {
    const Bytes allOnes(8, 0xff), key = randomBytes(24), data = randomBytes(40);
    ForceNew<TripleDesCtr> reinit;
    TripleDesCtr streaming;
    reinit.init(SshCipher::ENCRYPT_MODE, allOnes, key);
    streaming.init(SshCipher::ENCRYPT_MODE, allOnes, key);
    Bytes first(8);
    reinit.transform(data, 0, first, 0, 8);
    EXPECT_TRUE(std::ranges::all_of(reinit.getCounter(), [](std::uint8_t b) { return b == 0; }));
    Bytes rest(32);
    reinit.transform(data, 8, rest, 0, 32);
    // Room made first: growing a small vector by an insert trips g++ 12's -Warray-bounds false
    // positive at -O2.
    first.reserve(first.size() + rest.size());
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, transformInChunks(streaming, data, {40}));
}

// Exposes the counter of a cipher left in whatever mode the process-wide flag picks.
class WatchedAES128Ctr : public AES128Ctr {
public:
    using AES128Ctr::getCounter;
};

// Each switch is read once per process, so each case runs in a fresh process.
TEST(CtrCipherDeathTest, SwitchesAreReadFromTheProcessProperties) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto counterMoves = [](const char* value) {
        platform::ScopedSystemProperty ctr(std::string(AbstractCTRCipher::FORCE_NEW_MODE_PROPERTY), value);
        platform::ScopedSystemProperty cbc(std::string(AbstractCBCCipher::FORCE_NEW_MODE_PROPERTY), value);
        WatchedAES128Ctr cipher;
        const Bytes iv(16, 0);
        cipher.init(SshCipher::ENCRYPT_MODE, iv, Bytes(16, 1));
        Bytes data(32);
        cipher.transform(data);
        const bool moved = cipher.getCounter()[15] == 2;
        std::exit(moved == AbstractCTRCipher::isForceNewModeEnabled() &&
                          moved == AbstractCBCCipher::isForceNewModeEnabled()
                      ? (moved ? 1 : 2)
                      : 3);
    };
    EXPECT_EXIT(counterMoves("TrUe"), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(counterMoves("yes"), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace common::ssh::components::jce
