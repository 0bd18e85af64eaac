#include "mcpcov/callback/PellixCallbackConfiguration.h"

#include <cerrno>
#include <charconv>
#include <limits>

#include "common/logger/Log.h"
#include "mcpcov/callback/CallbackProperties.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"

namespace mcpcov::callback {
namespace {

namespace fs = std::filesystem;
using common::logger::Log;

constexpr const char* LOOPBACK = "127.0.0.1";
const std::u16string ADDITIONAL_PREFIX = u"additionalMcpEndpoint.";

std::u16string trim(const std::u16string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && text[begin] <= 0x20)
        ++begin;
    while (end > begin && text[end - 1] <= 0x20)
        --end;
    return text.substr(begin, end - begin);
}

std::string keyName(const std::u16string& key) {
    return toUtf8(key);
}

// Lexical normalisation as a path reader does it: "." and ".." removed, no trailing separator.
fs::path normalise(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

class Reader {
public:
    explicit Reader(const CallbackProperties& properties) : properties_(properties) {}

    std::u16string required(const std::u16string& key) const {
        const std::u16string* value = properties_.find(key);
        if (!value || trim(*value).empty())
            throw platform::IOException(keyName(key) + " is required when the Pellix callback is enabled");
        return trim(*value);
    }

    bool requiredBoolean(const std::u16string& key) const {
        std::string value = toUtf8(required(key));
        for (char& c : value)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (value == "true") return true;
        if (value == "false") return false;
        throw platform::IOException(keyName(key) + " must be true or false");
    }

    std::int32_t requiredPort(const std::u16string& key) const { return parsePort(key, required(key)); }

    std::string requiredUuid(const std::u16string& key) const {
        std::string text = toUtf8(required(key));
        auto uuid = PellixCallbackConfiguration::parseUuid(text);
        if (!uuid)
            throw platform::IOException(
                keyName(key) + " must be a valid UUID",
                std::make_exception_ptr(platform::IllegalArgumentException("Invalid UUID string: " + text)));
        return *uuid;
    }

    const std::u16string* find(const std::u16string& key) const { return properties_.find(key); }

    static std::int32_t parseInteger(const std::u16string& key, const std::u16string& value) {
        std::string text = toUtf8(value);
        std::size_t start = 0;
        bool negative = false;
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
            negative = text[0] == '-';
            start = 1;
        }
        std::int64_t result = 0;
        bool ok = start < text.size();
        for (std::size_t i = start; ok && i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') {
                ok = false;
                break;
            }
            result = result * 10 + (text[i] - '0');
            if (result > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) ok = false;
        }
        if (ok) {
            if (negative) result = -result;
            ok = result >= std::numeric_limits<std::int32_t>::min() &&
                 result <= std::numeric_limits<std::int32_t>::max();
        }
        if (!ok)
            throw platform::IOException(
                keyName(key) + " must be an integer",
                std::make_exception_ptr(platform::NumberFormatException("For input string: \"" + text + "\"")));
        return static_cast<std::int32_t>(result);
    }

    static std::int32_t parsePort(const std::u16string& key, const std::u16string& value) {
        std::int32_t port = parseInteger(key, value);
        if (port < 1 || port > 65535) throw platform::IOException(keyName(key) + " must be between 1 and 65535");
        return port;
    }

private:
    const CallbackProperties& properties_;
};

fs::path resolve(const fs::path& base, const std::u16string* value) {
    if (!value || trim(*value).empty()) throw platform::IOException("A configured path must not be blank");
    std::string text = toUtf8(trim(*value));
    if (text.find('\0') != std::string::npos) throw platform::IOException("A configured path is not a valid path");
    fs::path path(text);
    if (path.is_relative()) path = base / path;
    return normalise(fs::absolute(path));
}

bool isJavaWhitespace(char16_t c) {
    if (c == 0x20 || c == 0x1680 || c == 0x205F || c == 0x3000 || c == 0x2028 || c == 0x2029) return true;
    if (c >= 0x2000 && c <= 0x200A && c != 0x2007) return true;
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

bool isDeclaredAdditionalProperty(const std::u16string& key, std::int32_t count) {
    for (std::int32_t i = 1; i <= count; ++i) {
        std::u16string prefix = ADDITIONAL_PREFIX + fromAscii(std::to_string(i)) + u".";
        if (key == prefix + u"host" || key == prefix + u"port" || key == prefix + u"path") return true;
    }
    return false;
}

std::vector<PellixCallbackConfiguration::AdditionalMcpEndpoint> readAdditionalEndpoints(
    const CallbackProperties& properties, const Reader& reader) {
    const std::u16string countKey = u"additionalMcpEndpointCount";
    const std::u16string* countValue = properties.find(countKey);
    std::int32_t count = Reader::parseInteger(countKey, countValue ? trim(*countValue) : u"0");
    if (count < 0 || count > 32) throw platform::IOException("additionalMcpEndpointCount must be between 0 and 32");
    for (const auto& [key, value] : properties.entries())
        if (key.starts_with(ADDITIONAL_PREFIX) && !isDeclaredAdditionalProperty(key, count))
            throw platform::IOException("Additional MCP endpoint property is not provisioned by the count: " +
                                        keyName(key));
    std::vector<PellixCallbackConfiguration::AdditionalMcpEndpoint> endpoints;
    for (std::int32_t i = 1; i <= count; ++i) {
        std::u16string prefix = ADDITIONAL_PREFIX + fromAscii(std::to_string(i)) + u".";
        std::u16string host = reader.required(prefix + u"host");
        std::int32_t port = reader.requiredPort(prefix + u"port");
        std::u16string path = reader.required(prefix + u"path");
        PellixCallbackConfiguration::validateEndpointPath(path);
        if (host != fromAscii(LOOPBACK))
            throw platform::IOException(keyName(prefix) + "host must be exactly 127.0.0.1");
        PellixCallbackConfiguration::AdditionalMcpEndpoint endpoint{toUtf8(host), port, toUtf8(path)};
        for (const auto& existing : endpoints)
            if (existing == endpoint) throw platform::IOException("Additional MCP endpoints must be unique");
        endpoints.push_back(std::move(endpoint));
    }
    return endpoints;
}

std::string orNull(const std::optional<std::string>& value) {
    return value ? *value : "null";
}

}  // namespace

std::optional<std::string> PellixCallbackConfiguration::parseUuid(const std::string& text) {
    if (text.size() > 36) return std::nullopt;
    static constexpr std::size_t widths[5] = {8, 4, 4, 4, 12};
    std::string canonical;
    std::size_t pos = 0;
    for (int group = 0; group < 5; ++group) {
        std::size_t end = group < 4 ? text.find('-', pos) : text.size();
        if (end == std::string::npos) return std::nullopt;
        std::string digits = text.substr(pos, end - pos);
        // Wider groups than their field are refused rather than cut to their low bits.
        if (digits.empty() || digits.size() > widths[group]) return std::nullopt;
        for (char& c : digits) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (group > 0) canonical += '-';
        canonical += std::string(widths[group] - digits.size(), '0') + digits;
        pos = end + 1;
    }
    return canonical;
}

void PellixCallbackConfiguration::validateEndpointPath(const std::u16string& path) {
    bool ok = !path.empty() && path.front() == u'/' && path.size() <= 2048;
    for (std::size_t i = 0; ok && i < path.size(); ++i) {
        char16_t c = path[i];
        if (c == u'?' || c == u'#' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || isJavaWhitespace(c)) ok = false;
    }
    if (!ok) throw platform::IOException("MCP endpoint path is malformed");
}

PellixCallbackConfiguration PellixCallbackConfiguration::load(const fs::path& file) {
    const fs::path path = normalise(fs::absolute(file));
    auto status = platform::fileStatus(path, false);
    if (!status || status->type != platform::FileType::REGULAR)
        throw platform::IOException("Pellix callback configuration must be a regular file: " + path.string());
    // The file holds the bearer credential the proxy presents, so only its owner may read it;
    // the bits are those of the file actually read.
    unsigned mode = 0;
    std::vector<std::uint8_t> bytes = platform::readRegularFileNoFollow(path, &mode);
    if ((mode & 0044) != 0)
        throw platform::IOException("Pellix callback configuration is readable by other accounts: " + path.string() +
                                    "; restrict it with chmod 600 " + path.string());
    const CallbackProperties properties = CallbackProperties::parse(bytes);
    for (const std::u16string& key : properties.keysWithLoneBackslash())
        Log::warn(
            "Pellix callback configuration {}: the value of {} holds a single backslash, which escapes the "
            "character after it; write \\\\ for a backslash",
            path.string(), keyName(key));
    const Reader reader(properties);

    PellixCallbackConfiguration c;
    c.enabled_ = reader.requiredBoolean(u"enabled");
    const std::u16string* stateValue = properties.find(u"stateDirectory");
    const std::u16string defaultState = u"state";
    c.stateDirectory_ = resolve(path.parent_path(), stateValue ? stateValue : &defaultState);
    if (!c.enabled_) return c;

    c.nodeId_ = reader.requiredUuid(u"nodeId");
    c.serviceId_ = reader.requiredUuid(u"serviceId");
    c.callbackHost_ = toUtf8(reader.required(u"callbackHost"));
    c.callbackPort_ = reader.requiredPort(u"callbackPort");
    c.cloudPublicKey_ = toUtf8(reader.required(u"cloudPublicKey"));
    c.remoteMcpBearerCredential_ = toUtf8(reader.required(u"remoteMcpBearerCredential"));
    std::u16string endpointHost = reader.required(u"mcpEndpointHost");
    c.mcpEndpointPort_ = reader.requiredPort(u"mcpEndpointPort");
    std::u16string endpointPath = reader.required(u"mcpEndpointPath");
    validateEndpointPath(endpointPath);
    if (endpointHost != fromAscii(LOOPBACK))
        throw platform::IOException("The built-in MCP endpoint host must be exactly 127.0.0.1");
    c.mcpEndpointHost_ = LOOPBACK;
    c.mcpEndpointPath_ = toUtf8(endpointPath);
    c.additionalEndpoints_ = readAdditionalEndpoints(properties, reader);
    const std::u16string* hostKeyValue = properties.find(u"hostIdentityPath");
    const std::u16string defaultHostKey = u"callback-host-key";
    c.hostIdentityPath_ = resolve(c.stateDirectory_, hostKeyValue ? hostKeyValue : &defaultHostKey);
    if (properties.contains(u"serverId"))
        throw platform::IOException("serverId is ambiguous legacy configuration; reprovision using nodeId");
    return c;
}

PellixCallbackConfiguration PellixCallbackConfiguration::provisioned(
    const mcpcov::onboarding::OnboardingStateStore::State& state, const fs::path& stateDirectory, std::int32_t mcpPort,
    const std::string& mcpEndpointPath) {
    if (!state.nodeId || !state.serviceId || !state.callbackHost || !state.callbackPort || !state.cloudPublicKey ||
        !state.remoteMcpBearerCredential)
        throw platform::IllegalStateException("Proxy onboarding is not fully provisioned");
    PellixCallbackConfiguration c;
    c.enabled_ = true;
    c.nodeId_ = parseUuid(*state.nodeId);
    if (!c.nodeId_) throw platform::IllegalArgumentException("Invalid UUID string: " + *state.nodeId);
    c.serviceId_ = parseUuid(*state.serviceId);
    if (!c.serviceId_) throw platform::IllegalArgumentException("Invalid UUID string: " + *state.serviceId);
    c.callbackHost_ = state.callbackHost;
    c.callbackPort_ = *state.callbackPort;
    c.cloudPublicKey_ = state.cloudPublicKey;
    c.remoteMcpBearerCredential_ = state.remoteMcpBearerCredential;
    c.mcpEndpointHost_ = LOOPBACK;
    c.mcpEndpointPort_ = mcpPort;
    c.mcpEndpointPath_ = mcpEndpointPath;
    c.hostIdentityPath_ = stateDirectory / state.hostIdentityPath.value_or("callback-host-key");
    c.stateDirectory_ = stateDirectory;
    return c;
}

std::vector<pellix::callback::TrustedMcpTarget> PellixCallbackConfiguration::trustedTargets(
    std::int32_t httpPort) const {
    std::vector<pellix::callback::TrustedMcpTarget> targets;
    targets.emplace_back(mcpEndpointHost_.value_or(LOOPBACK), httpPort);
    for (const auto& endpoint : additionalEndpoints_)
        targets.emplace_back(endpoint.host, endpoint.port);
    return targets;
}

std::string PellixCallbackConfiguration::toString() const {
    return std::string("PellixCallbackConfiguration[enabled=") + (enabled_ ? "true" : "false") +
           ", nodeId=" + orNull(nodeId_) + ", serviceId=" + orNull(serviceId_) +
           ", callbackHost=" + orNull(callbackHost_) + ", callbackPort=" + std::to_string(callbackPort_) +
           ", additionalEndpoints=" + std::to_string(additionalEndpoints_.size()) +
           ", hostIdentityPath=" + (hostIdentityPath_ ? hostIdentityPath_->string() : "null") +
           ", stateDirectory=" + stateDirectory_.string() + "]";
}

std::string PellixCallbackConfiguration::AdditionalMcpEndpoint::toString() const {
    return "AdditionalMcpEndpoint[host=" + host + ", port=" + std::to_string(port) + ", path=" + path + "]";
}

}  // namespace mcpcov::callback
