#include "common/mldsa/Keccak.h"

#include <openssl/crypto.h>

#include <bit>
#include <stdexcept>

namespace common::mldsa {

namespace {

constexpr std::array<std::uint64_t, 24> ROUND_CONSTANTS = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL, 0x000000000000808bULL,
    0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL, 0x0000000000000088ULL,
    0x0000000080008009ULL, 0x000000008000000aULL, 0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation of lane (x, y), indexed x + 5y.
constexpr std::array<int, 25> RHO_OFFSETS = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

constexpr std::uint8_t SHAKE_DOMAIN = 0x1f;  // the XOF suffix bits 1111 followed by the first pad bit

std::uint64_t loadLane(const std::uint8_t* p) noexcept {
    std::uint64_t lane = 0;
    for (int i = 7; i >= 0; --i)
        lane = (lane << 8) | p[i];
    return lane;
}

void xorByte(std::array<std::uint64_t, 25>& state, std::size_t offset, std::uint8_t value) noexcept {
    state[offset / 8] ^= static_cast<std::uint64_t>(value) << (8 * (offset % 8));
}

}  // namespace

void keccakF1600(std::array<std::uint64_t, 25>& a) noexcept {
    for (std::uint64_t roundConstant : ROUND_CONSTANTS) {
        // theta
        std::array<std::uint64_t, 5> c{};
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5)
                a[x + y] ^= d;
        }
        // rho and pi: lane (x, y) moves to (y, 2x + 3y)
        std::array<std::uint64_t, 25> b{};
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y], RHO_OFFSETS[x + 5 * y]);
        // chi
        for (int y = 0; y < 25; y += 5)
            for (int x = 0; x < 5; ++x)
                a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
        // iota
        a[0] ^= roundConstant;
    }
}

Shake::Shake(Variant variant) noexcept : rate_(variant == Variant::SHAKE128 ? 168 : 136) {}

Shake::~Shake() {
    OPENSSL_cleanse(state_.data(), sizeof(state_));
}

void Shake::reset() noexcept {
    OPENSSL_cleanse(state_.data(), sizeof(state_));
    position_ = 0;
    squeezing_ = false;
}

void Shake::absorb(std::span<const std::uint8_t> input) {
    if (squeezing_) throw std::logic_error("SHAKE input after output has been read");
    std::size_t i = 0;
    while (i < input.size()) {
        if (position_ == 0 && input.size() - i >= rate_) {
            for (std::size_t lane = 0; lane < rate_ / 8; ++lane)
                state_[lane] ^= loadLane(&input[i + 8 * lane]);
            i += rate_;
            keccakF1600(state_);
            continue;
        }
        xorByte(state_, position_++, input[i++]);
        if (position_ == rate_) {
            keccakF1600(state_);
            position_ = 0;
        }
    }
}

void Shake::finishAbsorbing() noexcept {
    xorByte(state_, position_, SHAKE_DOMAIN);
    xorByte(state_, rate_ - 1, 0x80);
    keccakF1600(state_);
    position_ = 0;
    squeezing_ = true;
}

void Shake::squeeze(std::span<std::uint8_t> output) noexcept {
    if (!squeezing_) finishAbsorbing();
    for (std::uint8_t& out : output) {
        if (position_ == rate_) {
            keccakF1600(state_);
            position_ = 0;
        }
        out = static_cast<std::uint8_t>(state_[position_ / 8] >> (8 * (position_ % 8)));
        ++position_;
    }
}

}  // namespace common::mldsa
