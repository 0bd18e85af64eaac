#include "mcpcov/covrel/CovrelDeviceStore.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/util/Utils.h"
#include "fernwick/lib/ServerUrlNormalizer.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Resolver.h"

namespace mcpcov::covrel {
namespace {

using common::util::Utils;

struct Wiped {
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void removeFile(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error) throw platform::IOException("Cannot delete " + path.string() + ": " + error.message());
}

// The host of a normalised "scheme://host[:port]" URL, brackets of an IPv6 literal removed.
std::string hostOf(const std::string& normalized) {
    std::string_view rest(normalized);
    rest.remove_prefix(rest.find("://") + 3);
    if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

bool isLoopbackHost(const std::string& host) {
    if (Utils::toLowerAscii(host) == "localhost") return true;
    const auto literal = platform::InetAddress::parseLiteral(host);
    return literal && literal->isLoopbackAddress();
}

}  // namespace

std::unique_ptr<CovrelDeviceStore> CovrelDeviceStore::defaultStore() {
    return std::make_unique<CovrelDeviceStore>(platform::homeDirectory() / BASE_DIRECTORY, std::string(KEYSTORE_FILE));
}

std::string CovrelDeviceStore::normalizeServer(const std::optional<std::string>& serverUrl) {
    std::string normalized = ::fernwick::lib::ServerUrlNormalizer::normalize(serverUrl);
    if (normalized.starts_with("http://") && !isLoopbackHost(hostOf(normalized)))
        throw platform::IllegalArgumentException("Plain http is allowed only for a loopback Covrel server; use https");
    return normalized;
}

std::string CovrelDeviceStore::resolveServer(const std::optional<std::string>& serverUrl) {
    if (Utils::isNotBlank(serverUrl)) return normalizeServer(serverUrl);
    if (auto defaultServer = getDefaultServer()) return normalizeServer(defaultServer);
    // The base's own refusal for a store without a default.
    return AbstractDeviceStore::resolveServer(std::nullopt);
}

std::string CovrelDeviceStore::loadDpopPrivateKey(const std::string& serverUrl) {
    if (!std::filesystem::exists(serverDirectory(serverUrl) / DPOP_KEY_FILE))
        throw platform::IllegalStateException("DPoP key not found for " + serverUrl +
                                              " - enrol on the setup page or run covrel_register first");
    return AbstractDeviceStore::loadDpopPrivateKey(serverUrl);
}

bool CovrelDeviceStore::hasRegistration(const std::string& serverUrl) const {
    const auto directory = serverDirectory(serverUrl);
    return std::filesystem::exists(directory / CONFIG_FILE) && std::filesystem::exists(directory / DPOP_KEY_FILE);
}

void CovrelDeviceStore::saveDeviceId(const std::string& serverUrl, const std::string& deviceId) {
    platform::writeFileAtomically(serverDirectory(serverUrl) / DEVICE_ID_FILE, deviceId, true);
}

std::optional<std::string> CovrelDeviceStore::loadDeviceId(const std::string& serverUrl) {
    const auto path = serverDirectory(serverUrl) / DEVICE_ID_FILE;
    if (!std::filesystem::exists(path)) return std::nullopt;
    const auto bytes = platform::readFile(path);
    const std::string text(Utils::trim(std::string(bytes.begin(), bytes.end())));
    if (text.empty()) return std::nullopt;
    return text;
}

void CovrelDeviceStore::savePendingDpopKey(const std::string& serverUrl, const std::string& deviceCode,
                                           const std::string& privateJwkJson) {
    Wiped record{nlohmann::json{{"deviceCode", deviceCode}, {"jwk", privateJwkJson}}.dump()};
    const std::string envelope = buildHsm(serverUrl)->encrypt(record.text);
    platform::writeFileAtomically(serverDirectory(serverUrl) / PENDING_DPOP_KEY_FILE, envelope, true);
}

struct CovrelDeviceStore::PendingDpopKey {
    std::string deviceCode;
    Wiped jwk;
};

std::optional<CovrelDeviceStore::PendingDpopKey> CovrelDeviceStore::readPendingDpopKey(const std::string& serverUrl) {
    const auto path = serverDirectory(serverUrl) / PENDING_DPOP_KEY_FILE;
    if (!std::filesystem::exists(path)) return std::nullopt;
    try {
        const auto bytes = platform::readFile(path);
        Wiped record{buildHsm(serverUrl)->decrypt(std::string(bytes.begin(), bytes.end()))};
        const auto json = nlohmann::json::parse(record.text);
        return PendingDpopKey{json.at("deviceCode").get<std::string>(), Wiped{json.at("jwk").get<std::string>()}};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> CovrelDeviceStore::loadPendingDpopKey(const std::string& serverUrl,
                                                                 const std::string& deviceCode) {
    auto pending = readPendingDpopKey(serverUrl);
    if (!pending || !sameText(pending->deviceCode, deviceCode)) return std::nullopt;
    return std::exchange(pending->jwk.text, std::string());
}

void CovrelDeviceStore::deletePendingDpopKey(const std::string& serverUrl,
                                             const std::optional<std::string>& deviceCode) {
    const auto path = serverDirectory(serverUrl) / PENDING_DPOP_KEY_FILE;
    if (!std::filesystem::exists(path)) return;
    // Another code's key belongs to a newer flow; an unreadable one to no flow at all.
    if (deviceCode) {
        const auto pending = readPendingDpopKey(serverUrl);
        if (pending && !sameText(pending->deviceCode, *deviceCode)) return;
    }
    removeFile(path);
}

void CovrelDeviceStore::deleteRegistration(const std::string& serverUrl) {
    const auto directory = serverDirectory(serverUrl);
    for (std::string_view name : {CONFIG_FILE, DPOP_KEY_FILE, DEVICE_ID_FILE})
        removeFile(directory / name);
}

}  // namespace mcpcov::covrel
