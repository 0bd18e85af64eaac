// The binary packet decoder under real ciphers and MACs with fixed keys, fed as the socket feeds
// it: in chunks, with decode steps run while they can progress. In raw mode the input is the
// wire itself; in sealed mode each piece is a plaintext packet (length field, padding length,
// payload, padding, all as the input says) encrypted and MACed with the same keys, so the
// length, padding, MAC and decompression checks behind the decryption are reached. The input is
// a suite byte (bit 7: zlib), a mode byte (bit 0: sealed; the rest: chunk size), then the
// pieces (a length byte and its bytes each) or the wire.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "brenlow/ssh/PacketDecoder.h"
#include "brenlow/ssh/PacketFormat.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/jce/AES128Cbc.h"
#include "common/ssh/components/jce/ChaCha20Poly1305.h"
#include "common/ssh/compression/CompressionRegistry.h"
#include "common/ssh/compression/SshCompression.h"
#include "common/util/ByteBuffer.h"
#include "common/util/UnsignedInteger64.h"
#include "platform/Errors.h"

namespace {

using common::ssh::components::SshCipher;
using common::ssh::components::SshHmac;
using common::ssh::compression::SshCompression;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kMaximum = 35000;

struct Suite {
    const char* cipher;
    const char* mac;
};
constexpr std::array<Suite, 6> kSuites{{
    {"", ""},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-cbc", "hmac-sha1"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-gcm@openssh.com", ""},
    {"chacha20-poly1305@openssh.com", ""},
}};

const Bytes& fixedKey(std::uint8_t seed) {
    static const std::array<Bytes, 3> keys = [] {
        std::array<Bytes, 3> k;
        for (std::uint8_t s = 0; s < 3; ++s) {
            k[s].resize(64);
            for (std::size_t i = 0; i < 64; ++i)
                k[s][i] = static_cast<std::uint8_t>(i * 7 + s * 31 + 1);
        }
        return k;
    }();
    return keys[seed];
}

common::ssh::components::ComponentManager& manager() {
    return common::ssh::components::ComponentManager::getInstance();
}

std::unique_ptr<SshCipher> makeCipher(const std::string& name, int mode) {
    if (name.empty()) return nullptr;
    // CBC is left out of the default registry but a context may still enable it.
    std::unique_ptr<SshCipher> cipher = name == "aes128-cbc"
                                            ? std::make_unique<common::ssh::components::jce::AES128Cbc>()
                                            : manager().supportedSsh2CiphersCS().getInstance(name);
    cipher->init(mode, fixedKey(0), fixedKey(1));
    return cipher;
}

std::unique_ptr<SshHmac> makeMac(const std::string& name) {
    if (name.empty()) return nullptr;
    auto mac = manager().supportedHMacsCS().getInstance(name);
    mac->init(fixedKey(2));
    return mac;
}

std::unique_ptr<SshCompression> makeCompression(bool zlib, int type) {
    if (!zlib) return nullptr;
    auto compression = common::ssh::compression::CompressionRegistry::newRegistry(&manager()).getInstance("zlib");
    compression->init(type, SshCompression::DEFAULT_COMPRESSION_LEVEL);
    return compression;
}

// Encrypts and MACs one plaintext packet as the encoder would, whatever its fields say.
class Sealer {
public:
    explicit Sealer(const Suite& suite)
        : cipher_(makeCipher(suite.cipher, SshCipher::ENCRYPT_MODE)), mac_(makeMac(suite.mac)) {
        chacha_ = brenlow::ssh::asChaCha20Poly1305(cipher_.get());
        format_ = brenlow::ssh::packetFormatFor(cipher_.get(), mac_.get());
    }

    void seal(std::span<const std::uint8_t> piece, std::uint32_t sequence, Bytes& out) {
        Bytes packet(piece.begin(), piece.end());
        if (packet.size() < 4) packet.resize(4);
        // Block ciphers transform whole blocks only; the decoder is then left to judge the rest.
        if (cipher_ && !cipher_->isMAC() && format_ == brenlow::ssh::PacketFormat::ORIGINAL) {
            const std::size_t block = cipher_->getBlockSize();
            packet.resize(std::max(block, packet.size() - packet.size() % block));
        }
        const std::size_t covered = packet.size();
        const std::size_t tag = cipher_ && cipher_->isMAC() ? cipher_->getMacLength() : 0;
        const std::size_t macLength = !tag && mac_ ? mac_->getMacLength() : 0;
        packet.resize(covered + tag + macLength);
        const std::span<std::uint8_t> all(packet);
        switch (format_) {
            case brenlow::ssh::PacketFormat::ORIGINAL:
                if (macLength > 0) mac_->generate(sequence, all.first(covered), all.subspan(covered, macLength));
                if (cipher_) cipher_->transform(all, 0, all, 0, covered);
                break;
            case brenlow::ssh::PacketFormat::ETM:
                cipher_->transform(all, 4, all, 4, covered - 4);
                mac_->generate(sequence, all.first(covered), all.subspan(covered, macLength));
                break;
            case brenlow::ssh::PacketFormat::CHACHA20_POLY1305: {
                const std::int32_t length =
                    static_cast<std::int32_t>((std::uint32_t{packet[0]} << 24) | (std::uint32_t{packet[1]} << 16) |
                                              (std::uint32_t{packet[2]} << 8) | packet[3]);
                const auto header =
                    chacha_->writePacketLength(length, common::util::UnsignedInteger64::fromUint64(sequence));
                std::copy(header.begin(), header.end(), packet.begin());
                chacha_->transform(all, 4, all, 4, covered - 4 + tag);
                break;
            }
        }
        out.insert(out.end(), packet.begin(), packet.end());
    }

private:
    std::unique_ptr<SshCipher> cipher_;
    std::unique_ptr<SshHmac> mac_;
    common::ssh::components::jce::ChaCha20Poly1305* chacha_ = nullptr;
    brenlow::ssh::PacketFormat format_;
};

void decode(brenlow::ssh::PacketDecoder& decoder, const Bytes& wire, std::size_t chunk) {
    Bytes pending;
    std::uint32_t sequence = 0;
    for (std::size_t at = 0; at < wire.size(); at += chunk) {
        const std::size_t n = std::min(chunk, wire.size() - at);
        pending.insert(pending.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                       wire.begin() + static_cast<std::ptrdiff_t>(at + n));
        common::util::ByteBuffer buffer(pending.size());
        buffer.put(pending);
        buffer.flip();
        while (decoder.canProgress(buffer.remaining())) {
            const std::size_t before = buffer.remaining();
            if (decoder.decodeStep(buffer, sequence, kMaximum)) {
                const auto payload = decoder.payload();
                if (payload.size() > kMaximum) std::abort();
                ++sequence;
            } else if (buffer.remaining() == before) {
                std::abort();  // a step that could progress took nothing: the read loop would spin
            }
        }
        pending.assign(buffer.array().begin() + static_cast<std::ptrdiff_t>(buffer.position()),
                       buffer.array().begin() + static_cast<std::ptrdiff_t>(buffer.limit()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    fuzz::Pieces in(data, size);
    const std::uint8_t suiteByte = in.byte();
    const std::uint8_t mode = in.byte();
    const Suite& suite = kSuites[(suiteByte & 0x7F) % kSuites.size()];
    const bool zlib = (suiteByte & 0x80) != 0;
    const bool sealed = (mode & 1) != 0;
    const std::size_t chunk = 1 + (mode >> 1);

    Bytes wire;
    if (sealed) {
        Sealer sealer(suite);
        for (std::uint32_t sequence = 0; !in.empty(); ++sequence)
            sealer.seal(in.piece(), sequence, wire);
    } else {
        const auto rest = in.rest();
        wire.assign(rest.begin(), rest.end());
    }

    brenlow::ssh::PacketDecoder decoder(kMaximum);
    decoder.setCipher(makeCipher(suite.cipher, SshCipher::DECRYPT_MODE));
    decoder.setMac(makeMac(suite.mac));
    decoder.setCompression(makeCompression(zlib, SshCompression::DECOMPRESSOR));
    try {
        decode(decoder, wire, chunk);
    } catch (const platform::IOException&) {
        // A bad length, padding or MAC, a failed decryption or decompression (and
        // PacketLengthExceededException); the connection ends, as it should.
    }
    return 0;
}
