#pragma once
// The file-based device store: under a base directory, "defaults.json" and one directory per
// server (named by the server key) holding "config.json", "dpop-key.enc" and the server's own
// PKCS#12 keystore. Tokens are stored as "enc::" + envelope, the DPoP key as a bare envelope.
//
// Files are written through a temporary file and a move, owner-only from the first byte, so a
// reader never sees a half-written file. The keystore password is the store's setting
// (MCP_FERNWICK_KEYSTORE_PASSWORD, default "lumpwort-lumpwort"). The http and https forms of one
// server keep separate directories ("http_" prefix for plain http).
//
// Threads: any; a per-server lock serialises token refreshes (see getCurrentAccessToken).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hsm/HsmEncryptionProvider.h"
#include "mcp/fernwick/DeviceStore.h"
#include "platform/Clock.h"

namespace mcp::fernwick {

class AbstractDeviceStore : public DeviceStore {
public:
    static constexpr std::string_view DEFAULT_KEYSTORE_PASSWORD = "lumpwort-lumpwort";
    static constexpr std::string_view KEYSTORE_PASSWORD_ENV = "MCP_FERNWICK_KEYSTORE_PASSWORD";
    static constexpr std::string_view KEY_ALIAS = "fernwick-mcp";
    static constexpr std::string_view TOKEN_PREFIX = "enc::";
    static constexpr std::string_view DEFAULTS_FILE = "defaults.json";
    static constexpr std::string_view CONFIG_FILE = "config.json";
    static constexpr std::string_view DPOP_KEY_FILE = "dpop-key.enc";

    // The keystore password from MCP_FERNWICK_KEYSTORE_PASSWORD, else the default.
    AbstractDeviceStore(std::filesystem::path baseDirectory, std::string keystoreFileName);
    AbstractDeviceStore(std::filesystem::path baseDirectory, std::string keystoreFileName, std::string keystorePassword,
                        const platform::Clock& clock = platform::systemClock());

    std::optional<DeviceCredentials> loadCredentials(const std::string& serverUrl) override;
    void saveCredentials(const DeviceCredentials& credentials) override;
    std::optional<std::string> getDefaultServer() override;
    std::string loadDpopPrivateKey(const std::string& serverUrl) override;
    std::string getCurrentAccessToken(const std::string& serverUrl, const ::fernwick::lib::DpopSigner& signer,
                                      bool ignoreTlsTrust) override;

    void initServer(const std::string& serverUrl);
    void setDefaultServer(const std::string& serverUrl);
    // The server URLs recorded in the server directories, in directory order.
    std::vector<std::string> listServers();
    void saveDpopPrivateKey(const std::string& serverUrl, const std::string& privateJwkJson);

    const std::filesystem::path& baseDirectory() const noexcept { return baseDirectory_; }
    std::filesystem::path serverDir(const std::string& serverUrl) const;
    // The directory name of a server: "https://" dropped, "http://" replaced by "http_", trailing
    // "/" dropped, then every ":" and "/" as "_" ("https://localhost:8443" is "localhost_8443",
    // "http://localhost:8080" is "http_localhost_8080").
    static std::string toServerKey(const std::string& serverUrl);
    // The JSON of a store file's text (`path` names it in messages). A blank text, JSON that is
    // not well formed or holds a value the reader cannot take (1e400) is platform::IOException,
    // which never quotes the text: it may hold a token.
    static nlohmann::ordered_json parseStoreText(const std::string& text, const std::filesystem::path& path);

protected:
    // A provider over the server's keystore, made afresh for each token or key (it opens, or
    // first creates, the keystore file). A subclass may supply another provider.
    virtual std::unique_ptr<hsm::HsmEncryptionProvider> buildHsm(const std::string& serverUrl) const;
    std::optional<std::string> encryptToken(const std::string& serverUrl,
                                            const std::optional<std::string>& token) const;
    std::optional<std::string> decryptToken(const std::string& serverUrl,
                                            const std::optional<std::string>& stored) const;

private:
    // The one lock of the server's refreshes; lives as long as the store.
    std::mutex& refreshLock(const std::string& serverUrl);

    std::filesystem::path baseDirectory_;
    std::string keystoreFileName_;
    std::string keystorePassword_;
    const platform::Clock& clock_;
    std::mutex refreshLocksMutex_;
    std::map<std::string, std::unique_ptr<std::mutex>> refreshLocks_;
};

class FernwickDeviceStore : public AbstractDeviceStore {
public:
    static constexpr std::string_view BASE_DIRECTORY = ".fernwick-mcp";
    static constexpr std::string_view KEYSTORE_FILE = "fernwick-mcp-hsm.p12";
    using AbstractDeviceStore::AbstractDeviceStore;
    // ~/.fernwick-mcp with "fernwick-mcp-hsm.p12"; creates nothing on disk.
    static std::unique_ptr<FernwickDeviceStore> defaultStore();
};

}  // namespace mcp::fernwick
