#include "common/sftp/CaseFolding.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace common::sftp {
namespace {

struct CaseRun {
    char32_t first;
    char32_t last;
    std::uint8_t stride;
    std::int32_t delta;
};

#include "common/sftp/CaseTables.inc"

template <std::size_t N>
char32_t lookup(const CaseRun (&runs)[N], char32_t c) noexcept {
    // The runs are sorted and disjoint: find the last one that starts at or before c.
    auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                               [](char32_t value, const CaseRun& run) { return value < run.first; });
    if (it == std::begin(runs)) return c;
    const CaseRun& run = *std::prev(it);
    if (c > run.last || (c - run.first) % run.stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run.delta);
}

}  // namespace

char32_t CaseFolding::fold(char32_t c) noexcept {
    return lookup(kFoldRuns, c);
}

char32_t CaseFolding::upper(char32_t c) noexcept {
    return lookup(kUpperRuns, c);
}

char32_t CaseFolding::decodeUtf8(std::string_view text, std::size_t& pos) noexcept {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(pos);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++pos;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    }
    bool wellFormed = length != 0 && pos + length <= text.size();
    for (std::size_t i = 1; wellFormed && i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) wellFormed = false;
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    if (!wellFormed || value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return RAW_BYTE_BASE + lead;
    }
    pos += length;
    return value;
}

}  // namespace common::sftp
