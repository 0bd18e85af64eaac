// Encode-then-decode throughput of the packet codec, each suite beside raw OpenSSL EVP doing the
// same cryptographic work on a buffer of the same size in the same run: the ratio of a pair shows
// what framing, padding and the reassembly copy cost on top of the crypto.
//
// One iteration frames a 32 KiB payload into a reused output vector, copies the packet into a
// reused read buffer (the socket's copy) and decodes it back. Bytes per second count the payload.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brenlow/ssh/PacketDecoder.h"
#include "brenlow/ssh/PacketEncoder.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SecureRandom.h"
#include "common/ssh/components/SshCipher.h"
#include "common/util/ByteBuffer.h"
#include "common/util/OpenSslPtr.h"
#include "support/RawOpenSsl.h"

namespace {

using bench_support::cipherUpdate;
using bench_support::evpCipher;
using bench_support::EvpHmacSha256;
using bench_support::keyedContext;

using Bytes = std::vector<std::uint8_t>;
using common::ssh::components::SshCipher;
using common::util::EvpCipherCtxPtr;
using common::util::EvpMacCtxPtr;

constexpr std::int64_t kPayload = 32768;
constexpr std::uint32_t kMaximumPacketLength = 131328;

Bytes randomBytes(std::size_t n) {
    Bytes bytes(n);
    if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
    return bytes;
}

void codec(benchmark::State& state, const std::string& cipherName, const std::string& macName) {
    auto& manager = common::ssh::components::ComponentManager::getInstance();
    const Bytes iv = randomBytes(64), key = randomBytes(64), macKey = randomBytes(64);
    brenlow::ssh::PacketEncoder encoder(manager.getRND());
    brenlow::ssh::PacketDecoder decoder(kMaximumPacketLength);
    auto ciphers = manager.supportedSsh2CiphersCS();
    auto out = ciphers.getInstance(cipherName);
    auto in = ciphers.getInstance(cipherName);
    out->init(SshCipher::ENCRYPT_MODE, iv, key);
    in->init(SshCipher::DECRYPT_MODE, iv, key);
    encoder.setCipher(std::move(out));
    decoder.setCipher(std::move(in));
    if (!macName.empty()) {
        auto macs = manager.supportedHMacsCS();
        auto sendMac = macs.getInstance(macName);
        auto receiveMac = macs.getInstance(macName);
        sendMac->init(macKey);
        receiveMac->init(macKey);
        encoder.setMac(std::move(sendMac));
        decoder.setMac(std::move(receiveMac));
    }

    const auto length = static_cast<std::size_t>(state.range(0));
    const Bytes payload = randomBytes(length);
    Bytes packet;
    packet.reserve(encoder.maximumPacketSize(length));
    common::util::ByteBuffer read(encoder.maximumPacketSize(length));
    std::uint32_t sequence = 0;
    for (auto _ : state) {
        packet.clear();
        encoder.encode(payload, sequence, packet);
        read.clear();
        read.put(packet);
        read.flip();
        bool complete = false;
        while (!complete && decoder.canProgress(read.remaining()))
            complete = decoder.decodeStep(read, sequence, kMaximumPacketLength);
        if (!complete || decoder.payload().size() != length) {
            state.SkipWithError("packet did not decode");
            break;
        }
        benchmark::DoNotOptimize(decoder.payload().data());
        ++sequence;
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Codec_Aes128Ctr_HmacSha256(benchmark::State& state) {
    codec(state, "aes128-ctr", "hmac-sha2-256");
}
BENCHMARK(Codec_Aes128Ctr_HmacSha256)->Arg(kPayload);

void Codec_Aes128Ctr_HmacSha256Etm(benchmark::State& state) {
    codec(state, "aes128-ctr", "hmac-sha2-256-etm@openssh.com");
}
BENCHMARK(Codec_Aes128Ctr_HmacSha256Etm)->Arg(kPayload);

void Codec_Aes256Gcm(benchmark::State& state) {
    codec(state, "aes256-gcm@openssh.com", "");
}
BENCHMARK(Codec_Aes256Gcm)->Arg(kPayload);

void Codec_ChaCha20Poly1305(benchmark::State& state) {
    codec(state, "chacha20-poly1305@openssh.com", "");
}
BENCHMARK(Codec_ChaCha20Poly1305)->Arg(kPayload);

// --- Raw OpenSSL: the crypto alone, algorithms fetched once, contexts keyed once. ---

// The packet a 32 KiB payload makes with a 16-byte block: 4 + 1 + n + padding.
std::size_t packetBody(std::size_t payload) {
    return 1 + payload + ((16 - ((payload + 5) % 16)) % 16) + 4;
}

// AES-128-CTR and HMAC-SHA256 over one packet each way: the reference for both MAC orders.
void Evp_Aes128Ctr_HmacSha256(benchmark::State& state) {
    static const EVP_CIPHER* const aesCtr = evpCipher("AES-128-CTR");
    const std::size_t body = packetBody(static_cast<std::size_t>(state.range(0)));
    const Bytes key = randomBytes(32), iv = randomBytes(16);
    auto enc = keyedContext(aesCtr, true, key, iv), dec = keyedContext(aesCtr, false, key, iv);
    EvpHmacSha256 sendMac(key), receiveMac(key);
    Bytes packet = randomBytes(4 + body + 32);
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
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(Evp_Aes128Ctr_HmacSha256)->Arg(kPayload);

// An AEAD over one packet each way: the length field as additional data, a 16-byte tag.
void evpAead(benchmark::State& state, const EVP_CIPHER* cipher) {
    const std::size_t body = packetBody(static_cast<std::size_t>(state.range(0)));
    const Bytes key = randomBytes(32);
    Bytes iv = randomBytes(12);
    auto enc = keyedContext(cipher, true, key, iv), dec = keyedContext(cipher, false, key, iv);
    Bytes packet = randomBytes(4 + body + 16);
    for (auto _ : state) {
        if (!bench_support::aeadRoundTrip(enc.get(), dec.get(), iv, packet.data(), body)) {
            state.SkipWithError("EVP AEAD failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Evp_Aes256Gcm(benchmark::State& state) {
    static const EVP_CIPHER* const gcm = evpCipher("AES-256-GCM");
    evpAead(state, gcm);
}
BENCHMARK(Evp_Aes256Gcm)->Arg(kPayload);

// The IETF construction (no separately keyed length): the speed reference for the SSH one.
void Evp_ChaCha20Poly1305Ietf(benchmark::State& state) {
    static const EVP_CIPHER* const chacha = evpCipher("ChaCha20-Poly1305");
    evpAead(state, chacha);
}
BENCHMARK(Evp_ChaCha20Poly1305Ietf)->Arg(kPayload);

}  // namespace
