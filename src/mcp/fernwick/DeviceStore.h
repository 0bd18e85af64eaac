#pragma once
// What the Fernwick service (and later the command-assessment service) keeps per server: tokens,
// the DPoP key and one default server.
#include <optional>
#include <string>

#include "fernwick/lib/DpopSigner.h"
#include "mcp/fernwick/DeviceCredentials.h"

namespace mcp::fernwick {

class DeviceStore {
public:
    virtual ~DeviceStore() = default;

    virtual std::optional<DeviceCredentials> loadCredentials(const std::string& serverUrl) = 0;
    virtual void saveCredentials(const DeviceCredentials& credentials) = 0;
    virtual std::optional<std::string> getDefaultServer() = 0;
    // The private JWK JSON. Throws IllegalStateException "DPoP key not found for " + URL +
    // " - run fernwick_register first".
    virtual std::string loadDpopPrivateKey(const std::string& serverUrl) = 0;

    // A present, non-blank URL normalised; else the default server normalised; else
    // IllegalStateException "No server specified and no default server configured. Run 'fernwick
    // init <server>' first.".
    virtual std::string resolveServer(const std::optional<std::string>& serverUrl);
    ::fernwick::lib::DpopSigner loadDpopSigner(const std::string& serverUrl);
    // The stored access token while more than 60 s of it are left, else a refreshed one (saved).
    // Refreshes of one server are serialised, so concurrent callers never spend one refresh token twice.
    virtual std::string getCurrentAccessToken(const std::string& serverUrl, const ::fernwick::lib::DpopSigner& signer,
                                              bool ignoreTlsTrust) = 0;
};

}  // namespace mcp::fernwick
