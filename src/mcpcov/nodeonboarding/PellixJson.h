#pragma once
// Readers of the members of Pellix replies, with the failure texts the onboarding operations
// share. Stateless; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mcpcov::nodeonboarding {

class PellixJson {
public:
    PellixJson() = delete;

    // The member's text form (a number or a boolean as written in JSON). IllegalStateException
    // "Pellix response is missing <name>" when the member is absent, null or blank (or the value
    // is no object), and IllegalStateException "Pellix response member <name> is not a text"
    // for an object or an array.
    static std::string required(const nlohmann::ordered_json& object, std::string_view name);
    // The member when it is a JSON object; otherwise "Pellix response is missing <name>".
    static const nlohmann::ordered_json& requiredNode(const nlohmann::ordered_json& object, std::string_view name);
    // An integer member: a JSON number (a fraction dropped) or a text holding a decimal integer;
    // 0 when absent or null. IllegalStateException "Pellix response member <name> is not an
    // integer" for anything else, or a value outside 32 bits.
    static std::int32_t integer(const nlohmann::ordered_json& object, std::string_view name);
    // "expires_in" of a token reply: a JSON number of seconds (a fraction dropped) that 32 bits
    // hold; `fallback` when absent or of another kind.
    static std::int64_t expiresIn(const nlohmann::ordered_json& reply, std::int64_t fallback);
};

}  // namespace mcpcov::nodeonboarding
