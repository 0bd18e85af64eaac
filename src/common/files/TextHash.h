#pragma once
// The 32-bit hash of a path's text that file hash codes and volume ids are built from: stable
// across runs and platforms, unlike std::hash.
#include <cstdint>
#include <string>

namespace common::files {

inline std::int32_t textHash(const std::string& text) {
    std::uint32_t h = 0;
    for (unsigned char c : text)
        h = 31 * h + c;
    return static_cast<std::int32_t>(h);
}

}  // namespace common::files
