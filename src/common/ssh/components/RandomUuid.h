#pragma once
// Random (version 4) UUIDs in their canonical text form, drawn from the component manager's
// random source; they name transports and subsystems in logs and in connection properties.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ssh/components/ComponentManager.h"

namespace common::ssh::components {

inline std::string randomUuid() {
    std::array<std::uint8_t, 16> bytes{};
    ComponentManager::getInstance().getRND()->nextBytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace common::ssh::components
