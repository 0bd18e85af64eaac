#include "mcp/fernwick/AbstractDeviceStore.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/util/Utils.h"
#include "fernwick/lib/FernwickHttpClient.h"
#include "hsm/SoftwareEncryptionProvider.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"

namespace mcp::fernwick {
namespace {

using common::util::Utils;
using Json = nlohmann::ordered_json;

constexpr std::int64_t REFRESH_MARGIN_SECONDS = 60;
constexpr std::int64_t DEFAULT_EXPIRES_IN_SECONDS = 86400;
constexpr int KEYSTORE_KEY_SIZE = 2048;

// A file whose JSON is well formed but is not the record it should hold (an empty file, an array,
// a value of the wrong type). listServers skips such files; everything else reports them.
class RecordMismatchException : public platform::IOException {
public:
    using platform::IOException::IOException;
};

std::string readText(const std::filesystem::path& path) {
    auto bytes = platform::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The parser's own message quotes the text it stopped at, which in config.json may be a token:
// only the position goes into ours.
Json parseJsonFile(const std::filesystem::path& path) {
    return AbstractDeviceStore::parseStoreText(readText(path), path);
}

Json parseRecord(const std::filesystem::path& path) {
    Json json = parseJsonFile(path);
    if (!json.is_object()) throw RecordMismatchException("Not a JSON object: " + path.string());
    return json;
}

std::optional<std::string> optionalTextMember(const Json& record, const char* key, const std::filesystem::path& path) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (!it->is_string())
        throw RecordMismatchException(std::string("\"") + key + "\" is not a string in " + path.string());
    return it->get<std::string>();
}

// A JSON integer that a signed 64-bit value holds.
bool isInt64(const Json& value) {
    if (!value.is_number_integer()) return false;
    return !value.is_number_unsigned() ||
           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::int64_t expiryMember(const Json& record, const std::filesystem::path& path) {
    auto it = record.find("accessTokenExpiresAt");
    if (it == record.end()) return 0;
    if (!isInt64(*it))
        throw RecordMismatchException("\"accessTokenExpiresAt\" is not a 64-bit integer in " + path.string());
    return it->get<std::int64_t>();
}

// "expires_in" of a token reply: a JSON integer or a string holding one; null counts as 0.
std::int64_t expiresInOf(const Json& value) {
    if (value.is_null()) return 0;
    if (isInt64(value)) return value.get<std::int64_t>();
    if (value.is_number_integer()) throw platform::NumberFormatException("expires_in is out of range");
    if (value.is_number_float()) {
        const double seconds = value.get<double>();
        if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e18)
            throw platform::NumberFormatException("expires_in is out of range");
        return static_cast<std::int64_t>(seconds);
    }
    if (value.is_string()) {
        const std::string text(Utils::trim(value.get<std::string>()));
        std::int64_t seconds = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            throw platform::NumberFormatException("expires_in is not an integer: \"" + text + "\"");
        return seconds;
    }
    throw platform::NumberFormatException("expires_in is not a number");
}

// A reply member as text: a string as it is, another scalar in its JSON form; absent or null
// gives none.
std::optional<std::string> replyText(const Json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string keystorePasswordSetting() {
    auto value = platform::getEnv(AbstractDeviceStore::KEYSTORE_PASSWORD_ENV);
    if (value && !value->empty()) return *value;
    return std::string(AbstractDeviceStore::DEFAULT_KEYSTORE_PASSWORD);
}

}  // namespace

AbstractDeviceStore::AbstractDeviceStore(std::filesystem::path baseDirectory, std::string keystoreFileName)
    : AbstractDeviceStore(std::move(baseDirectory), std::move(keystoreFileName), keystorePasswordSetting()) {}

AbstractDeviceStore::AbstractDeviceStore(std::filesystem::path baseDirectory, std::string keystoreFileName,
                                         std::string keystorePassword, const platform::Clock& clock)
    : baseDirectory_(std::move(baseDirectory)),
      keystoreFileName_(std::move(keystoreFileName)),
      keystorePassword_(std::move(keystorePassword)),
      clock_(clock) {}

std::string AbstractDeviceStore::toServerKey(const std::string& serverUrl) {
    std::string key;
    if (serverUrl.starts_with("https://")) {
        key = serverUrl.substr(8);
    } else if (serverUrl.starts_with("http://")) {
        // Plain http keeps a directory of its own, apart from the https form of the same host.
        key = "http_" + serverUrl.substr(7);
    } else {
        key = serverUrl;
    }
    while (!key.empty() && key.back() == '/')
        key.pop_back();
    for (char& c : key)
        if (c == ':' || c == '/') c = '_';
    return key;
}

std::filesystem::path AbstractDeviceStore::serverDir(const std::string& serverUrl) const {
    return baseDirectory_ / toServerKey(serverUrl);
}

std::unique_ptr<hsm::HsmEncryptionProvider> AbstractDeviceStore::buildHsm(const std::string& serverUrl) const {
    return hsm::SoftwareEncryptionProvider::builder()
        .keystorePath(serverDir(serverUrl) / keystoreFileName_)
        .alias(std::string(KEY_ALIAS))
        .password(keystorePassword_)
        .keySize(KEYSTORE_KEY_SIZE)
        .build();
}

std::optional<std::string> AbstractDeviceStore::encryptToken(const std::string& serverUrl,
                                                             const std::optional<std::string>& token) const {
    if (!token || Utils::isBlank(*token)) return token;
    return std::string(TOKEN_PREFIX) + buildHsm(serverUrl)->encrypt(*token);
}

std::optional<std::string> AbstractDeviceStore::decryptToken(const std::string& serverUrl,
                                                             const std::optional<std::string>& stored) const {
    if (!stored || !stored->starts_with(TOKEN_PREFIX)) return stored;
    return buildHsm(serverUrl)->decrypt(std::string_view(*stored).substr(TOKEN_PREFIX.size()));
}

void AbstractDeviceStore::initServer(const std::string& serverUrl) {
    platform::createDirectories(baseDirectory_, true);
    platform::createDirectories(serverDir(serverUrl), true);
}

void AbstractDeviceStore::setDefaultServer(const std::string& serverUrl) {
    platform::createDirectories(baseDirectory_, true);
    Json record{{"defaultServer", serverUrl}};
    platform::writeFileAtomically(baseDirectory_ / DEFAULTS_FILE, record.dump(2) + "\n", true);
}

std::optional<std::string> AbstractDeviceStore::getDefaultServer() {
    const auto path = baseDirectory_ / DEFAULTS_FILE;
    if (!std::filesystem::exists(path)) return std::nullopt;
    auto value = optionalTextMember(parseRecord(path), "defaultServer", path);
    if (!value || Utils::isBlank(*value)) return std::nullopt;
    return value;
}

std::vector<std::string> AbstractDeviceStore::listServers() {
    std::vector<std::string> servers;
    if (!std::filesystem::exists(baseDirectory_)) return servers;
    for (const auto& entry : std::filesystem::directory_iterator(baseDirectory_)) {
        if (!entry.is_directory()) continue;
        const auto path = entry.path() / CONFIG_FILE;
        if (!std::filesystem::is_regular_file(path)) continue;
        try {
            auto serverUrl = optionalTextMember(parseRecord(path), "serverUrl", path);
            if (serverUrl && Utils::isNotBlank(*serverUrl)) servers.push_back(std::move(*serverUrl));
        } catch (const RecordMismatchException&) {
            // Not a credentials record: not a server of this store.
            continue;
        }
    }
    return servers;
}

Json AbstractDeviceStore::parseStoreText(const std::string& text, const std::filesystem::path& path) {
    if (Utils::isBlank(text)) throw RecordMismatchException("No content in " + path.string());
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw platform::IOException("Malformed JSON in " + path.string() + " at byte " + std::to_string(e.byte));
    } catch (const Json::exception& e) {
        // Well formed but unreadable, as a number beyond a double's range (1e400).
        throw platform::IOException("Unreadable JSON in " + path.string() + " (error " + std::to_string(e.id) + ")");
    }
}

std::optional<DeviceCredentials> AbstractDeviceStore::loadCredentials(const std::string& serverUrl) {
    const auto path = serverDir(serverUrl) / CONFIG_FILE;
    if (!std::filesystem::exists(path)) return std::nullopt;
    const Json record = parseRecord(path);
    DeviceCredentials credentials;
    credentials.serverUrl = optionalTextMember(record, "serverUrl", path);
    credentials.keyId = optionalTextMember(record, "keyId", path);
    credentials.accessTokenExpiresAt = expiryMember(record, path);
    credentials.accessToken = decryptToken(serverUrl, optionalTextMember(record, "accessToken", path));
    credentials.refreshToken = decryptToken(serverUrl, optionalTextMember(record, "refreshToken", path));
    return credentials;
}

void AbstractDeviceStore::saveCredentials(const DeviceCredentials& credentials) {
    if (!credentials.serverUrl) throw platform::NullPointerException("serverUrl");
    const std::string& serverUrl = *credentials.serverUrl;
    // Both encrypted before anything is written, so a failure leaves the old file whole.
    auto optionalJson = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
    Json record;
    record["accessToken"] = optionalJson(encryptToken(serverUrl, credentials.accessToken));
    record["accessTokenExpiresAt"] = credentials.accessTokenExpiresAt;
    record["keyId"] = optionalJson(credentials.keyId);
    record["refreshToken"] = optionalJson(encryptToken(serverUrl, credentials.refreshToken));
    record["serverUrl"] = serverUrl;
    platform::writeFileAtomically(serverDir(serverUrl) / CONFIG_FILE, record.dump(2) + "\n", true);
}

void AbstractDeviceStore::saveDpopPrivateKey(const std::string& serverUrl, const std::string& privateJwkJson) {
    const std::string envelope = buildHsm(serverUrl)->encrypt(privateJwkJson);
    platform::writeFileAtomically(serverDir(serverUrl) / DPOP_KEY_FILE, envelope, true);
}

std::string AbstractDeviceStore::loadDpopPrivateKey(const std::string& serverUrl) {
    const auto path = serverDir(serverUrl) / DPOP_KEY_FILE;
    if (!std::filesystem::exists(path))
        throw platform::IllegalStateException("DPoP key not found for " + serverUrl + " - run fernwick_register first");
    return buildHsm(serverUrl)->decrypt(readText(path));
}

std::mutex& AbstractDeviceStore::refreshLock(const std::string& serverUrl) {
    std::lock_guard lock(refreshLocksMutex_);
    auto& slot = refreshLocks_[serverDir(serverUrl).string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::string AbstractDeviceStore::getCurrentAccessToken(const std::string& serverUrl,
                                                       const ::fernwick::lib::DpopSigner& signer, bool ignoreTlsTrust) {
    auto nowSeconds = [this] { return clock_.currentTimeMillis() / 1000; };
    auto current = [&](const DeviceCredentials& c) {
        return nowSeconds() < c.accessTokenExpiresAt - REFRESH_MARGIN_SECONDS;
    };
    auto credentials = loadCredentials(serverUrl);
    if (!credentials)
        throw platform::IllegalStateException("Not initialised for " + serverUrl + " \u2014 run 'fernwick init " +
                                              serverUrl + "' first");
    if (current(*credentials)) return credentials->accessToken.value_or("");

    // A rotating server takes each refresh token once: of concurrent callers only the first
    // refreshes, and the others take the token it saved.
    std::lock_guard lock(refreshLock(serverUrl));
    credentials = loadCredentials(serverUrl);
    if (!credentials)
        throw platform::IllegalStateException("Not initialised for " + serverUrl + " \u2014 run 'fernwick init " +
                                              serverUrl + "' first");
    if (current(*credentials)) return credentials->accessToken.value_or("");
    if (Utils::isBlank(credentials->refreshToken))
        throw platform::IllegalStateException(
            "Access token expired and no refresh token available. Run 'fernwick init " + serverUrl + "' again.");

    const std::int64_t now = nowSeconds();
    ::fernwick::lib::FernwickHttpClient client(serverUrl, ignoreTlsTrust);
    const std::string proof = signer.createProof("POST", client.tokenEndpointUrl(), std::nullopt);
    const Json reply = client.refreshToken(*credentials->refreshToken, proof);

    auto accessToken = replyText(reply, "access_token");
    if (!accessToken || Utils::isBlank(*accessToken))
        throw platform::IllegalStateException("Token refresh failed: no access_token returned by server");
    DeviceCredentials refreshed;
    refreshed.serverUrl = serverUrl;
    refreshed.accessToken = accessToken;
    if (reply.contains("refresh_token"))
        refreshed.refreshToken = replyText(reply, "refresh_token").value_or("");
    else
        refreshed.refreshToken = credentials->refreshToken;
    refreshed.keyId = credentials->keyId;
    refreshed.accessTokenExpiresAt = DeviceCredentials::expiryAfter(
        now, reply.contains("expires_in") ? expiresInOf(reply.at("expires_in")) : DEFAULT_EXPIRES_IN_SECONDS);
    saveCredentials(refreshed);
    return *refreshed.accessToken;
}

std::unique_ptr<FernwickDeviceStore> FernwickDeviceStore::defaultStore() {
    return std::make_unique<FernwickDeviceStore>(platform::homeDirectory() / BASE_DIRECTORY,
                                                 std::string(KEYSTORE_FILE));
}

}  // namespace mcp::fernwick
