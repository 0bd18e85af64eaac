#include "common/config/AdaptiveConfiguration.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "common/logger/Log.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Properties.h"

namespace common::config {
namespace {

using common::logger::Log;

constexpr std::string_view MATCH_WORD = "match ";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

char lowerAscii(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool isWhitespace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lines end at "\n", "\r\n" or a lone "\r".
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

struct KeyValue {
    std::string_view key;
    std::string_view value;
};

// Splits a trimmed line at its first run of white space; none for a comment.
std::optional<KeyValue> splitKeyValue(std::string_view trimmed) {
    if (trimmed.starts_with('#')) return std::nullopt;
    auto end = std::find_if(trimmed.begin(), trimmed.end(), isWhitespace);
    auto start = std::find_if_not(end, trimmed.end(), isWhitespace);
    if (end == trimmed.end() || start == trimmed.end()) {
        throw platform::IOException(std::string(trimmed) + " does not contain elements separated by whitespace");
    }
    return KeyValue{trimmed.substr(0, static_cast<std::size_t>(end - trimmed.begin())),
                    trimmed.substr(static_cast<std::size_t>(start - trimmed.begin()))};
}

// Peer text goes into log lines with its control characters escaped, so it cannot forge lines.
std::string sanitizeForLog(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

template <typename T>
T parseNumber(std::string_view key, const std::string& text, const char* kind) {
    std::string_view digits = text;
    // A single leading plus is accepted, as for a minus, but not both.
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        if (digits.starts_with('-')) digits = {};
    }
    T value{};
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    if (digits.empty() || ec != std::errc() || ptr != end) {
        throw platform::NumberFormatException("Value of " + std::string(key) + " is not a " + kind + " number: \"" +
                                              text + "\"");
    }
    return value;
}

std::filesystem::path workingDirectory() {
    try {
        return std::filesystem::current_path();
    } catch (const std::filesystem::filesystem_error& e) {
        throw platform::IOException(std::string("Cannot find the working directory: ") + e.what());
    }
}

struct RegistrySlot {
    // Held while the file loads, so that each name is loaded once however many threads ask.
    std::mutex mutex;
    std::unique_ptr<AdaptiveConfiguration> configuration;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<RegistrySlot>, std::less<>> slots;
};

Registry& registry() {
    // Leaked on purpose: configurations are handed out by reference for the life of the process.
    static Registry* const instance = std::make_unique<Registry>().release();
    return *instance;
}

}  // namespace

bool AdaptiveConfiguration::CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(lowerAscii(x)) < static_cast<unsigned char>(lowerAscii(y));
    });
}

bool AdaptiveConfiguration::CacheKeyLess::operator()(const CacheKey& a, const CacheKey& b) const noexcept {
    CaseInsensitiveLess less;
    if (less(a.key, b.key)) return true;
    if (less(b.key, a.key)) return false;
    return a.matchValues < b.matchValues;
}

AdaptiveConfiguration& AdaptiveConfiguration::getConfiguration(std::string_view name) {
    Registry& r = registry();
    RegistrySlot* slot;
    {
        std::scoped_lock lock(r.mutex);
        auto it = r.slots.find(name);
        if (it == r.slots.end()) it = r.slots.emplace(std::string(name), std::make_unique<RegistrySlot>()).first;
        slot = it->second.get();
    }
    std::scoped_lock lock(slot->mutex);
    if (!slot->configuration) {
        try {
            slot->configuration = std::make_unique<AdaptiveConfiguration>(name);
        } catch (const platform::IOException& e) {
            Log::error("Failed to initialize AdaptiveConfiguration for {}", std::current_exception(), name);
            throw platform::IllegalStateException(
                "Failed to initialize AdaptiveConfiguration for " + std::string(name) + ": " + e.what(),
                std::current_exception());
        }
    }
    return *slot->configuration;
}

std::string AdaptiveConfiguration::getClientConfigurationName() {
    return platform::SystemProperties::get(CONFIG_NAME_PROPERTY, CLIENT_CONFIGURATION);
}

std::string AdaptiveConfiguration::getServerConfigurationName() {
    return platform::SystemProperties::get(CONFIG_NAME_PROPERTY, SERVER_CONFIGURATION);
}

AdaptiveConfiguration::AdaptiveConfiguration(std::string_view name) : AdaptiveConfiguration(workingDirectory(), name) {}

AdaptiveConfiguration::AdaptiveConfiguration(const std::filesystem::path& directory, std::string_view name)
    : file_(directory / std::filesystem::path(name)) {
    resetConfiguration();
}

void AdaptiveConfiguration::resetConfiguration() {
    auto loaded = loadConfiguration(file_);
    std::scoped_lock lock(stateMutex_);
    state_ = std::move(loaded);
}

std::shared_ptr<const AdaptiveConfiguration::State> AdaptiveConfiguration::state() const {
    std::scoped_lock lock(stateMutex_);
    return state_;
}

std::shared_ptr<const AdaptiveConfiguration::State> AdaptiveConfiguration::loadConfiguration(
    const std::filesystem::path& file) {
    std::error_code ec;
    bool exists = std::filesystem::exists(file, ec);
    if (ec) throw platform::IOException("Cannot access " + file.string() + ": " + ec.message());
    if (!exists) return std::make_shared<const State>();
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::readFile(file);
    } catch (const platform::FileNotFoundException&) {
        // Removed since the test above: the same as never having been there.
        return std::make_shared<const State>();
    }
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<const AdaptiveConfiguration::State> AdaptiveConfiguration::parse(std::string_view text) {
    auto state = std::make_shared<State>();
    if (text.starts_with(UTF8_BOM)) text.remove_prefix(UTF8_BOM.size());

    Section* section = nullptr;
    auto openSection = [&](std::string_view trimmed) {
        std::string_view patternText = splitKeyValue(trimmed)->value;
        auto [it, inserted] = state->sections.try_emplace(std::string(patternText));
        if (inserted) {
            try {
                it->second.pattern = std::make_unique<const Pattern>(patternText);
            } catch (const platform::IllegalArgumentException& e) {
                Log::debug("The match section will never apply: {}", e.what());
            }
        }
        section = &it->second;
    };

    for (std::string_view line : splitLines(text)) {
        std::string_view trimmed = common::util::Utils::trim(line);
        // Inside a section only an unindented "match " line opens the next one.
        if (startsWithIgnoreCase(section == nullptr ? trimmed : line, MATCH_WORD)) {
            openSection(trimmed);
            continue;
        }
        if (trimmed.empty()) continue;
        auto entry = splitKeyValue(trimmed);
        if (!entry) continue;
        std::string value(entry->value);
        if (section != nullptr) {
            section->values.insert_or_assign(std::string(entry->key), std::move(value));
        } else if (isMultiValuedKey(entry->key)) {
            state->multiValued[std::string(entry->key)].push_back(std::move(value));
        } else {
            state->globals.insert_or_assign(std::string(entry->key), std::move(value));
        }
    }
    return state;
}

std::optional<std::string> AdaptiveConfiguration::lookup(std::string_view key,
                                                         std::span<const std::string_view> matchValues) const {
    auto current = state();
    if (!matchValues.empty()) {
        CacheKey cacheKey{std::string(key), {matchValues.begin(), matchValues.end()}};
        {
            std::scoped_lock lock(current->cacheMutex);
            auto cached = current->cache.find(cacheKey);
            if (cached != current->cache.end()) return cached->second;
        }
        for (std::string_view matchValue : matchValues) {
            for (const auto& [patternText, section] : current->sections) {
                auto found = section.values.find(key);
                if (found == section.values.end() || !section.pattern || !section.pattern->matches(matchValue)) {
                    continue;
                }
                if (Log::isDebugEnabled()) {
                    Log::debug("Matched {} from pattern configuration {} [{}] with value {}", key,
                               sanitizeForLog(matchValue), patternText, found->second);
                }
                std::scoped_lock lock(current->cacheMutex);
                if (current->cache.size() < MAX_CACHED_ANSWERS)
                    current->cache.emplace(std::move(cacheKey), found->second);
                return found->second;
            }
            std::string property = std::string(matchValue) + "." + std::string(key);
            if (auto value = platform::SystemProperties::get(property)) {
                if (Log::isDebugEnabled()) {
                    Log::debug("Matched {} from system property with value {}", sanitizeForLog(property), *value);
                }
                return value;
            }
        }
    }

    auto global = current->globals.find(key);
    if (global != current->globals.end()) {
        Log::debug("Matched {} from global configuration with value {}", key, global->second);
        return global->second;
    }
    // A repeated key answers its first line; getValues gives them all.
    auto multi = current->multiValued.find(key);
    if (multi != current->multiValued.end() && !multi->second.empty()) {
        Log::debug("Matched {} from global configuration with value {}", key, multi->second.front());
        return multi->second.front();
    }

    std::string property = std::string(PROPERTY_PREFIX) + std::string(key);
    if (auto value = platform::SystemProperties::get(property)) {
        Log::debug("Matched {} from system property with value {}", property, *value);
        return value;
    }
    return std::nullopt;
}

std::vector<std::string> AdaptiveConfiguration::getValues(std::string_view key) const {
    {
        auto current = state();
        auto multi = current->multiValued.find(key);
        if (multi != current->multiValued.end() && !multi->second.empty()) return multi->second;
    }
    if (auto single = lookup(key, {})) return {std::move(*single)};
    return {};
}

std::string AdaptiveConfiguration::getPropertyIn(std::string_view key, std::string_view defaultValue,
                                                 std::span<const std::string_view> matchValues) const {
    if (auto value = lookup(key, matchValues)) return std::move(*value);
    return std::string(defaultValue);
}

bool AdaptiveConfiguration::getBooleanIn(std::string_view key, bool defaultValue,
                                         std::span<const std::string_view> matchValues) const {
    if (auto value = lookup(key, matchValues)) return parseBoolean(*value);
    return defaultValue;
}

std::int32_t AdaptiveConfiguration::getIntIn(std::string_view key, std::int32_t defaultValue,
                                             std::span<const std::string_view> matchValues) const {
    if (auto value = lookup(key, matchValues)) return parseNumber<std::int32_t>(key, *value, "32-bit");
    return defaultValue;
}

std::int64_t AdaptiveConfiguration::getLongIn(std::string_view key, std::int64_t defaultValue,
                                              std::span<const std::string_view> matchValues) const {
    if (auto value = lookup(key, matchValues)) return parseNumber<std::int64_t>(key, *value, "64-bit");
    return defaultValue;
}

bool AdaptiveConfiguration::parseBoolean(std::string_view value) {
    return equalsIgnoreCase(value, "YES") || equalsIgnoreCase(value, "Y") || equalsIgnoreCase(value, "TRUE") ||
           equalsIgnoreCase(value, "ON");
}

std::string AdaptiveConfiguration::getIdent(std::string_view remoteIdentification) {
    if (remoteIdentification.starts_with("SSH")) {
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        while (true) {
            std::size_t dash = remoteIdentification.find('-', start);
            fields.push_back(remoteIdentification.substr(start, dash == std::string_view::npos ? dash : dash - start));
            if (dash == std::string_view::npos) break;
            start = dash + 1;
        }
        // Empty fields at the end do not count: "SSH-2.0-" names no software.
        while (!fields.empty() && fields.back().empty())
            fields.pop_back();
        if (fields.size() >= 3) return std::string(fields[2].substr(0, fields[2].find(' ')));
    }
    Log::error("Remote identification cannot be parsed to capture the remote nodes identity [{}]",
               sanitizeForLog(remoteIdentification));
    return std::string(UNKNOWN_IDENT);
}

bool AdaptiveConfiguration::isMultiValuedKey(std::string_view key) {
    return std::find(MULTI_VALUED_KEYS.begin(), MULTI_VALUED_KEYS.end(), key) != MULTI_VALUED_KEYS.end();
}

}  // namespace common::config
