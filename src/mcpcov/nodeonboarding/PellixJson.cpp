#include "mcpcov/nodeonboarding/PellixJson.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "platform/Errors.h"

namespace mcpcov::nodeonboarding {
namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(name));
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void missing(std::string_view name) {
    throw platform::IllegalStateException("Pellix response is missing " + std::string(name));
}

[[noreturn]] void notInteger(std::string_view name) {
    throw platform::IllegalStateException("Pellix response member " + std::string(name) + " is not an integer");
}

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

std::optional<std::int64_t> wholeNumber(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (!(number > -9.0e18 && number < 9.0e18)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

std::string PellixJson::required(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) missing(name);
    if (value->is_object() || value->is_array())
        throw platform::IllegalStateException("Pellix response member " + std::string(name) + " is not a text");
    std::string text = value->is_string() ? value->get<std::string>() : value->dump();
    if (isBlank(text)) missing(name);
    return text;
}

const Json& PellixJson::requiredNode(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    if (value == nullptr || !value->is_object()) missing(name);
    return *value;
}

std::int32_t PellixJson::integer(const Json& object, std::string_view name) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return 0;
    if (value->is_string()) {
        const std::string& text = value->get_ref<const std::string&>();
        std::int32_t number = 0;
        const char* first = text.data();
        const char* last = text.data() + text.size();
        if (first != last && *first == '+') ++first;
        auto [end, error] = std::from_chars(first, last, number);
        if (first == last || error != std::errc() || end != last) notInteger(name);
        return number;
    }
    const auto number = wholeNumber(*value);
    if (!number || !fitsInt32(*number)) notInteger(name);
    return static_cast<std::int32_t>(*number);
}

std::int64_t PellixJson::expiresIn(const Json& reply, std::int64_t fallback) {
    const Json* value = member(reply, "expires_in");
    if (value == nullptr) return fallback;
    const auto number = wholeNumber(*value);
    if (!number || !fitsInt32(*number)) return fallback;
    return *number;
}

}  // namespace mcpcov::nodeonboarding
