#pragma once
// The Covrel device store: the Fernwick store's layout under a directory and keystore of its own
// (~/.ssh-covrel-mcp, "ssh-covrel-hsm.p12"), plus the device identifier the service assigned,
// "device-id.txt", in each server's directory, and "pending-dpop-key.enc": the DPoP key of the
// device flow in progress with its device code, encrypted as one envelope like "dpop-key.enc".
// The pending key lives apart from the registration's key, so a re-enrolment that never gets
// authorised leaves the working registration whole, and a restart resumes the flow with the key
// the server bound its device code to.
//
// Server URLs pass CovrelDeviceStore::normalizeServer: plain http only for a loopback host, so
// tokens never cross a network in the clear. The http and https forms of one host keep separate
// directories (see AbstractDeviceStore::toServerKey), so credentials got over https never go out
// over http.
//
// Threads: as AbstractDeviceStore; the device-id file is replaced through a temporary file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/fernwick/AbstractDeviceStore.h"

namespace mcpcov::covrel {

class CovrelDeviceStore : public mcp::fernwick::AbstractDeviceStore {
public:
    static constexpr std::string_view BASE_DIRECTORY = ".ssh-covrel-mcp";
    static constexpr std::string_view KEYSTORE_FILE = "ssh-covrel-hsm.p12";
    static constexpr std::string_view DEVICE_ID_FILE = "device-id.txt";
    static constexpr std::string_view PENDING_DPOP_KEY_FILE = "pending-dpop-key.enc";

    using AbstractDeviceStore::AbstractDeviceStore;
    // ~/.ssh-covrel-mcp with "ssh-covrel-hsm.p12"; creates nothing on disk.
    static std::unique_ptr<CovrelDeviceStore> defaultStore();

    // ServerUrlNormalizer::normalize, then refuses plain http for a host that is not "localhost"
    // or a loopback literal: platform::IllegalArgumentException "Plain http is allowed only for a
    // loopback Covrel server; use https".
    static std::string normalizeServer(const std::optional<std::string>& serverUrl);
    // As the base, with normalizeServer for the given URL and the recorded default.
    std::string resolveServer(const std::optional<std::string>& serverUrl) override;

    std::filesystem::path serverDirectory(const std::string& serverUrl) const { return serverDir(serverUrl); }
    // As the base, but a missing key names the Covrel remedies: IllegalStateException "DPoP key
    // not found for " + URL + " - enrol on the setup page or run covrel_register first".
    std::string loadDpopPrivateKey(const std::string& serverUrl) override;
    // Whether the server has a stored key and credentials, by the files alone (nothing decrypted).
    bool hasRegistration(const std::string& serverUrl) const;
    void saveDeviceId(const std::string& serverUrl, const std::string& deviceId);
    // The stored identifier trimmed; none when the file is missing or blank.
    std::optional<std::string> loadDeviceId(const std::string& serverUrl);
    // Replaces the pending key with the private JWK of `deviceCode`'s flow (owner-only, atomic).
    void savePendingDpopKey(const std::string& serverUrl, const std::string& deviceCode,
                            const std::string& privateJwkJson);
    // The stored private JWK when the pending key is `deviceCode`'s; none when there is none, it
    // belongs to another code, or it cannot be read (a key nobody can use is no key).
    std::optional<std::string> loadPendingDpopKey(const std::string& serverUrl, const std::string& deviceCode);
    // With a code: deletes the pending key unless it is another code's. Without: deletes it.
    void deletePendingDpopKey(const std::string& serverUrl, const std::optional<std::string>& deviceCode);
    // Deletes "config.json", "dpop-key.enc" and "device-id.txt"; the directory, the keystore and
    // "defaults.json" stay.
    void deleteRegistration(const std::string& serverUrl);

private:
    struct PendingDpopKey;
    // The pending key's code and JWK; none when the file is missing or unreadable.
    std::optional<PendingDpopKey> readPendingDpopKey(const std::string& serverUrl);
};

}  // namespace mcpcov::covrel
