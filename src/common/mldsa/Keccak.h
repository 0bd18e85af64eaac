#pragma once
// Keccak-f[1600] and the two SHAKE extendable-output functions, with input and output both taken
// in as many pieces as the caller likes: the lattice samplers read output a few bytes at a time
// until they have enough accepted values, which a one-shot XOF cannot serve.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace common::mldsa {

// Applies the 24-round permutation to the state in place (lanes in little-endian order).
void keccakF1600(std::array<std::uint64_t, 25>& state) noexcept;

class Shake {
public:
    enum class Variant { SHAKE128, SHAKE256 };

    explicit Shake(Variant variant) noexcept;
    Shake(const Shake&) = default;
    Shake& operator=(const Shake&) = default;
    // Wipes the state: it may hold secret input.
    ~Shake();

    // Input may arrive in any number of pieces until the first squeeze; std::logic_error after.
    void absorb(std::span<const std::uint8_t> input);
    // Output continues where the previous squeeze stopped.
    void squeeze(std::span<std::uint8_t> output) noexcept;
    // Back to the empty state of the same variant.
    void reset() noexcept;

private:
    void finishAbsorbing() noexcept;

    std::array<std::uint64_t, 25> state_{};
    std::size_t rate_;
    std::size_t position_ = 0;  // byte offset within the current block
    bool squeezing_ = false;
};

}  // namespace common::mldsa
