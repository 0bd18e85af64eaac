#include "fernwick/lib/FernwickApiException.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

namespace fernwick::lib {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t NON_JSON_SUMMARY_CHARS = 200;
constexpr const char* MASK = "***";

// Keys whose values are credentials: tokens of every kind, device and user codes, client secrets.
bool isSecretKey(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "error" || lower == "error_description") return false;
    for (std::string_view word : {"token", "secret", "code", "password"})
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

void maskSecrets(Json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (isSecretKey(key))
                member = MASK;
            else
                maskSecrets(member);
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            maskSecrets(element);
    }
}

// The first `limit` characters of UTF-8 text, never ending inside a character.
std::string cutText(const std::string& text, std::size_t limit) {
    std::size_t end = 0;
    std::size_t characters = 0;
    while (end < text.size() && characters < limit) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            ++end;
        ++characters;
    }
    return end < text.size() ? text.substr(0, end) + "..." : text;
}

std::string summarize(const std::string& body) {
    if (body.empty()) return "null";
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return cutText(body, NON_JSON_SUMMARY_CHARS);
    maskSecrets(parsed);
    return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

FernwickApiException::FernwickApiException(int status, const std::string& label, std::string body)
    : platform::IOException("Server returned " + std::to_string(status) + " for " + label + ": " + summarize(body)),
      status_(status),
      body_(std::move(body)) {}

}  // namespace fernwick::lib
