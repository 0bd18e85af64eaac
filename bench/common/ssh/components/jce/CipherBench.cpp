// Seal-and-open throughput of the packet ciphers with their usual MACs, each beside raw OpenSSL
// EVP doing the same work on the same bytes in the same run: the ratio of a pair is the figure.
//
// One iteration seals one packet (encrypt, plus the MAC where it is separate; encrypt-then-MAC
// covers the sequence number, the clear length and the ciphertext) and opens it again (verify,
// then decrypt), in place. Bytes per second count the packet body once per iteration.
// Our components are made through their factories, exactly as the transport gets them.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/jce/AES128Ctr.h"
#include "common/ssh/components/jce/AES128GcmFactory.h"
#include "common/ssh/components/jce/AES256GcmFactory.h"
#include "common/ssh/components/jce/ChaCha20Poly1305.h"
#include "common/ssh/components/jce/ChaCha20Poly1305Factory.h"
#include "common/ssh/components/jce/Curve25519.h"
#include "common/ssh/components/jce/HmacSha256ETMFactory.h"
#include "common/ssh/components/jce/TripleDesCtr.h"
#include "common/ssh/components/jce/Umac64OpenSshEtmFactory.h"
#include "common/util/OpenSslPtr.h"
#include "support/RawOpenSsl.h"

namespace {

using bench_support::cipherUpdate;
using bench_support::evpCipher;
using bench_support::EvpHmacSha256;
using bench_support::keyedContext;

namespace components = common::ssh::components;
namespace jce = common::ssh::components::jce;
using common::util::EvpCipherCtxPtr;
using common::util::EvpMacCtxPtr;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kPacket = 32768;
constexpr std::int64_t kSmallPacket = 256;

Bytes randomBytes(std::size_t n) {
    Bytes bytes(n);
    RAND_bytes(bytes.data(), static_cast<int>(n));
    return bytes;
}

// A buffer laid out as the transport holds a packet: 4 length bytes, the body, room for a tag.
Bytes packetBuffer(std::size_t body, std::size_t tag) {
    Bytes packet = randomBytes(4 + body + tag);
    const auto length = static_cast<std::uint32_t>(body);
    packet[0] = static_cast<std::uint8_t>(length >> 24);
    packet[1] = static_cast<std::uint8_t>(length >> 16);
    packet[2] = static_cast<std::uint8_t>(length >> 8);
    packet[3] = static_cast<std::uint8_t>(length);
    return packet;
}

void setThroughput(benchmark::State& state) {
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// --- Raw OpenSSL: each algorithm fetched once, one context per direction keyed once. ---

// aes128-ctr + hmac-sha2-256-etm, and the reference for umac-64-etm.
void Evp_Aes128Ctr_HmacSha256Etm(benchmark::State& state) {
    static const EVP_CIPHER* const aesCtr = evpCipher("AES-128-CTR");
    const auto body = static_cast<std::size_t>(state.range(0));
    const Bytes key = randomBytes(64), iv = randomBytes(16);
    auto enc = keyedContext(aesCtr, true, key, iv), dec = keyedContext(aesCtr, false, key, iv);
    EvpHmacSha256 sendMac(key), receiveMac(key);
    Bytes packet = packetBuffer(body, 32);
    std::array<std::uint8_t, 32> expected{};
    std::uint32_t seq = 0;
    for (auto _ : state) {
        cipherUpdate(enc.get(), packet.data() + 4, body);
        sendMac.mac(seq, packet.data(), 4 + body, packet.data() + 4 + body);
        receiveMac.mac(seq, packet.data(), 4 + body, expected.data());
        if (CRYPTO_memcmp(expected.data(), packet.data() + 4 + body, 32) != 0) {
            state.SkipWithError("MAC mismatch");
            break;
        }
        cipherUpdate(dec.get(), packet.data() + 4, body);
        ++seq;
    }
    setThroughput(state);
}
BENCHMARK(Evp_Aes128Ctr_HmacSha256Etm)->Arg(kSmallPacket)->Arg(kPacket);

// An AEAD of OpenSSL (AES-GCM or the IETF ChaCha20-Poly1305) over one packet: the length field
// as additional data, the body encrypted, a 16-byte tag after it.
void evpAead(benchmark::State& state, const EVP_CIPHER* cipher, std::size_t keyLength) {
    const auto body = static_cast<std::size_t>(state.range(0));
    const Bytes key = randomBytes(keyLength);
    Bytes iv = randomBytes(12);
    auto enc = keyedContext(cipher, true, key, iv), dec = keyedContext(cipher, false, key, iv);
    Bytes packet = packetBuffer(body, 16);
    for (auto _ : state) {
        if (!bench_support::aeadRoundTrip(enc.get(), dec.get(), iv, packet.data(), body)) {
            state.SkipWithError("EVP AEAD failed");
            break;
        }
    }
    setThroughput(state);
}

void Evp_Aes128Gcm(benchmark::State& state) {
    static const EVP_CIPHER* const gcm = evpCipher("AES-128-GCM");
    evpAead(state, gcm, 16);
}
BENCHMARK(Evp_Aes128Gcm)->Arg(kSmallPacket)->Arg(kPacket);

void Evp_Aes256Gcm(benchmark::State& state) {
    static const EVP_CIPHER* const gcm = evpCipher("AES-256-GCM");
    evpAead(state, gcm, 32);
}
BENCHMARK(Evp_Aes256Gcm)->Arg(kSmallPacket)->Arg(kPacket);

// The IETF construction, not the SSH one (which adds a separately keyed length encryption): the
// speed reference for chacha20-poly1305@openssh.com.
void Evp_ChaCha20Poly1305Ietf(benchmark::State& state) {
    static const EVP_CIPHER* const chacha = evpCipher("ChaCha20-Poly1305");
    evpAead(state, chacha, 32);
}
BENCHMARK(Evp_ChaCha20Poly1305Ietf)->Arg(kSmallPacket)->Arg(kPacket);

// OpenSSL has no 3DES counter mode: the reference is the keystream work, two passes of
// DES-EDE3-ECB over the body (one for sealing, one for opening).
void Evp_TripleDesEcbKeystream(benchmark::State& state) {
    static const EVP_CIPHER* const des = evpCipher("DES-EDE3-ECB");
    const auto body = static_cast<std::size_t>(state.range(0));
    const Bytes key = randomBytes(24);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), des, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        state.SkipWithError("DES-EDE3-ECB unavailable");
        return;
    }
    Bytes counters = randomBytes(body), keystream(body);
    int n = 0;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass)
            EVP_EncryptUpdate(ctx.get(), keystream.data(), &n, counters.data(), static_cast<int>(body));
        benchmark::DoNotOptimize(keystream.data());
    }
    setThroughput(state);
}
BENCHMARK(Evp_TripleDesEcbKeystream)->Arg(kSmallPacket)->Arg(kPacket);

// --- Ours, created through the factories. ---

std::unique_ptr<components::SshCipher> keyedCipher(const components::SshCipherFactory& factory, int mode,
                                                   const Bytes& key, const Bytes& iv) {
    auto cipher = factory.create();
    cipher->init(mode, iv, key);
    return cipher;
}

std::unique_ptr<components::SshHmac> keyedMac(const components::SshHmacFactory& factory, const Bytes& key) {
    auto mac = factory.create();
    mac->init(key);
    return mac;
}

// A plain cipher over the body with an encrypt-then-MAC MAC over seq || length || ciphertext.
void sealOpenEtm(benchmark::State& state, components::SshCipher& enc, components::SshCipher& dec,
                 components::SshHmac& sendMac, components::SshHmac& receiveMac) {
    const auto body = static_cast<std::size_t>(state.range(0));
    const std::size_t macLength = sendMac.getMacLength();
    Bytes packet = packetBuffer(body, macLength);
    const std::span<std::uint8_t> covered(packet.data(), 4 + body);
    const std::span<std::uint8_t> tag(packet.data() + 4 + body, macLength);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        enc.transform(packet, 4, packet, 4, body);
        sendMac.generate(seq, covered, tag);
        if (!receiveMac.verify(seq, covered, tag)) {
            state.SkipWithError("MAC mismatch");
            break;
        }
        dec.transform(packet, 4, packet, 4, body);
        ++seq;
    }
    setThroughput(state);
}

// A raw EVP AES-128-CTR standing in for the cipher, so that the MAC is what differs from the
// reference run.
class EvpAes128Ctr : public components::SshCipher {
public:
    using SshCipher::transform;
    EvpAes128Ctr(bool encrypt, const Bytes& key, const Bytes& iv) {
        static const EVP_CIPHER* const aesCtr = evpCipher("AES-128-CTR");
        ctx_ = keyedContext(aesCtr, encrypt, key, iv);
    }
    std::string getAlgorithm() const override { return "aes128-ctr"; }
    std::int32_t getPriority() const override { return 0; }
    components::SecurityLevel getSecurityLevel() const override { return components::SecurityLevel::STRONG; }
    std::size_t getBlockSize() const override { return 16; }
    std::size_t getKeyLength() const override { return 16; }
    std::size_t getMacLength() const override { return 0; }
    bool isMAC() const override { return false; }
    void init(int, std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {}
    void transform(std::span<const std::uint8_t> src, std::size_t srcOffset, std::span<std::uint8_t> dest,
                   std::size_t destOffset, std::size_t length) override {
        int n = 0;
        EVP_CipherUpdate(ctx_.get(), dest.data() + destOffset, &n, src.data() + srcOffset, static_cast<int>(length));
    }

private:
    EvpCipherCtxPtr ctx_;
};

// umac-64-etm: our UMAC behind a raw EVP AES-128-CTR; compare with Evp_Aes128Ctr_HmacSha256Etm.
void EvpAes128Ctr_OursUmac64Etm(benchmark::State& state) {
    const Bytes key = randomBytes(64), iv = randomBytes(16);
    EvpAes128Ctr enc(true, key, iv), dec(false, key, iv);
    const jce::Umac64OpenSshEtmFactory umac;
    auto sendMac = keyedMac(umac, key), receiveMac = keyedMac(umac, key);
    sealOpenEtm(state, enc, dec, *sendMac, *receiveMac);
}
BENCHMARK(EvpAes128Ctr_OursUmac64Etm)->Arg(kSmallPacket)->Arg(kPacket);

void Ours_Aes128Ctr_HmacSha256Etm(benchmark::State& state) {
    const Bytes key = randomBytes(64), iv = randomBytes(16);
    const jce::AES128Ctr::AES128CtrFactory ctr;
    const jce::HmacSha256ETMFactory hmac;
    auto enc = keyedCipher(ctr, components::SshCipher::ENCRYPT_MODE, key, iv);
    auto dec = keyedCipher(ctr, components::SshCipher::DECRYPT_MODE, key, iv);
    auto sendMac = keyedMac(hmac, key), receiveMac = keyedMac(hmac, key);
    sealOpenEtm(state, *enc, *dec, *sendMac, *receiveMac);
}
BENCHMARK(Ours_Aes128Ctr_HmacSha256Etm)->Arg(kSmallPacket)->Arg(kPacket);

// The whole umac-64-etm suite as negotiated: our AES-128-CTR and our UMAC.
void Ours_Aes128Ctr_Umac64Etm(benchmark::State& state) {
    const Bytes key = randomBytes(64), iv = randomBytes(16);
    const jce::AES128Ctr::AES128CtrFactory ctr;
    const jce::Umac64OpenSshEtmFactory umac;
    auto enc = keyedCipher(ctr, components::SshCipher::ENCRYPT_MODE, key, iv);
    auto dec = keyedCipher(ctr, components::SshCipher::DECRYPT_MODE, key, iv);
    auto sendMac = keyedMac(umac, key), receiveMac = keyedMac(umac, key);
    sealOpenEtm(state, *enc, *dec, *sendMac, *receiveMac);
}
BENCHMARK(Ours_Aes128Ctr_Umac64Etm)->Arg(kSmallPacket)->Arg(kPacket);

// The GCM cipher takes the packet from its length field on and writes the tag after the body.
void oursGcm(benchmark::State& state, const components::SshCipherFactory& factory) {
    const auto body = static_cast<std::size_t>(state.range(0));
    const Bytes key = randomBytes(64), iv = randomBytes(16);
    auto enc = keyedCipher(factory, components::SshCipher::ENCRYPT_MODE, key, iv);
    auto dec = keyedCipher(factory, components::SshCipher::DECRYPT_MODE, key, iv);
    Bytes packet = packetBuffer(body, 16);
    for (auto _ : state) {
        enc->transform(packet, 0, packet, 0, 4 + body);
        dec->transform(packet, 0, packet, 0, 4 + body + 16);
    }
    setThroughput(state);
}

void Ours_Aes128Gcm(benchmark::State& state) {
    oursGcm(state, jce::AES128GcmFactory());
}
BENCHMARK(Ours_Aes128Gcm)->Arg(kSmallPacket)->Arg(kPacket);

void Ours_Aes256Gcm(benchmark::State& state) {
    oursGcm(state, jce::AES256GcmFactory());
}
BENCHMARK(Ours_Aes256Gcm)->Arg(kSmallPacket)->Arg(kPacket);

// The transport's calling order: the length call, then one in-place transform from offset 4
// over the body and the tag.
void Ours_ChaCha20Poly1305(benchmark::State& state) {
    const auto body = static_cast<std::size_t>(state.range(0));
    const Bytes key = randomBytes(64), iv = randomBytes(16);
    const jce::ChaCha20Poly1305Factory factory;
    auto encCipher = keyedCipher(factory, components::SshCipher::ENCRYPT_MODE, key, iv);
    auto decCipher = keyedCipher(factory, components::SshCipher::DECRYPT_MODE, key, iv);
    auto& enc = dynamic_cast<jce::ChaCha20Poly1305&>(*encCipher);
    auto& dec = dynamic_cast<jce::ChaCha20Poly1305&>(*decCipher);
    Bytes packet = packetBuffer(body, 16);
    std::uint64_t seq = 0;
    for (auto _ : state) {
        const auto length =
            enc.writePacketLength(static_cast<std::int32_t>(body), common::util::UnsignedInteger64::fromUint64(seq));
        std::memcpy(packet.data(), length.data(), 4);
        enc.transform(packet, 4, packet, 4, body + 16);
        if (dec.readPacketLength(packet, common::util::UnsignedInteger64::fromUint64(seq)) !=
            static_cast<std::int32_t>(body)) {
            state.SkipWithError("length mismatch");
            break;
        }
        dec.transform(packet, 4, packet, 4, body + 16);
        ++seq;
    }
    setThroughput(state);
}
BENCHMARK(Ours_ChaCha20Poly1305)->Arg(kSmallPacket)->Arg(kPacket);

void Ours_TripleDesCtr(benchmark::State& state) {
    const auto body = static_cast<std::size_t>(state.range(0));
    const Bytes key = randomBytes(64), iv = randomBytes(16);
    const jce::TripleDesCtr::TripleDesCtrFactory factory;
    auto enc = keyedCipher(factory, components::SshCipher::ENCRYPT_MODE, key, iv);
    auto dec = keyedCipher(factory, components::SshCipher::DECRYPT_MODE, key, iv);
    Bytes packet = packetBuffer(body, 0);
    for (auto _ : state) {
        enc->transform(packet, 4, packet, 4, body);
        dec->transform(packet, 4, packet, 4, body);
    }
    setThroughput(state);
}
BENCHMARK(Ours_TripleDesCtr)->Arg(kSmallPacket)->Arg(kPacket);

// --- Key agreement: one X25519 shared-secret computation. ---

void Ours_X25519(benchmark::State& state) {
    Bytes scalar = randomBytes(32), peer(32), shared(32);
    Bytes other = randomBytes(32);
    jce::Curve25519::keygen(peer, other);
    jce::Curve25519::clamp(scalar);
    for (auto _ : state) {
        jce::Curve25519::curve(shared, scalar, peer);
        benchmark::DoNotOptimize(shared.data());
    }
}
BENCHMARK(Ours_X25519)->Unit(benchmark::kMicrosecond);

void Evp_X25519(benchmark::State& state) {
    const Bytes scalar = randomBytes(32), other = randomBytes(32);
    common::util::EvpPkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
    common::util::EvpPkeyPtr peerKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, other.data(), 32));
    Bytes peer(32), shared(32);
    std::size_t length = 32;
    EVP_PKEY_get_raw_public_key(peerKey.get(), peer.data(), &length);
    common::util::EvpPkeyPtr peerPublic(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
    common::util::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peerPublic.get()) != 1) {
        state.SkipWithError("EVP X25519 unavailable");
        return;
    }
    for (auto _ : state) {
        length = shared.size();
        EVP_PKEY_derive(ctx.get(), shared.data(), &length);
        benchmark::DoNotOptimize(shared.data());
    }
}
BENCHMARK(Evp_X25519)->Unit(benchmark::kMicrosecond);

}  // namespace
