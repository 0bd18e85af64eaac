#include "common/ssh/kex/Mpint.h"

#include <algorithm>

namespace common::ssh::kex {

std::vector<std::uint8_t> Mpint::toMpintBody(std::span<const std::uint8_t> magnitude) {
    auto first = std::find_if(magnitude.begin(), magnitude.end(), [](std::uint8_t b) { return b != 0; });
    std::vector<std::uint8_t> body;
    body.reserve(static_cast<std::size_t>(magnitude.end() - first) + 1);
    if (first != magnitude.end() && (*first & 0x80) != 0) body.push_back(0);
    body.insert(body.end(), first, magnitude.end());
    return body;
}

}  // namespace common::ssh::kex
