#pragma once
// The settings of the callback link: whether it is on, the node's and service's ids at the
// proxy's service, where to dial, the cloud's public key, the bearer credential the proxy
// presents to the local MCP endpoint, the local endpoints it may reach and where the link keeps
// its state. Immutable; shared freely between threads. Read from a properties file with `load`
// (validated whole, in a fixed order, so one message names the first problem) or built from the
// provisioned onboarding state with `provisioned`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcpcov/onboarding/OnboardingStateStore.h"
#include "pellix/callback/TrustedMcpTarget.h"

namespace mcpcov::callback {

class PellixCallbackConfiguration {
public:
    // One more local endpoint the proxy may reach.
    struct AdditionalMcpEndpoint {
        std::string host;
        std::int32_t port = 0;
        std::string path;
        bool operator==(const AdditionalMcpEndpoint&) const = default;
        std::string toString() const;
    };

    // platform::IOException with the fixed texts of each key's checks, the regular-file and
    // permission refusals, and the file system's own errors; IllegalArgumentException for a
    // malformed \uXXXX escape.
    static PellixCallbackConfiguration load(const std::filesystem::path& file);
    // An enabled configuration from a provisioned state; IllegalStateException "Proxy onboarding
    // is not fully provisioned" when a required member is null, IllegalArgumentException for an id
    // that is no UUID.
    static PellixCallbackConfiguration provisioned(const mcpcov::onboarding::OnboardingStateStore::State& state,
                                                   const std::filesystem::path& stateDirectory, std::int32_t mcpPort,
                                                   const std::string& mcpEndpointPath);

    bool enabled() const noexcept { return enabled_; }
    // Canonical lower-case UUID texts; absent when disabled.
    const std::optional<std::string>& nodeId() const noexcept { return nodeId_; }
    const std::optional<std::string>& serviceId() const noexcept { return serviceId_; }
    const std::optional<std::string>& callbackHost() const noexcept { return callbackHost_; }
    std::int32_t callbackPort() const noexcept { return callbackPort_; }
    const std::optional<std::string>& cloudPublicKey() const noexcept { return cloudPublicKey_; }
    const std::optional<std::string>& remoteMcpBearerCredential() const noexcept { return remoteMcpBearerCredential_; }
    const std::optional<std::string>& mcpEndpointHost() const noexcept { return mcpEndpointHost_; }
    std::int32_t mcpEndpointPort() const noexcept { return mcpEndpointPort_; }
    const std::optional<std::string>& mcpEndpointPath() const noexcept { return mcpEndpointPath_; }
    const std::vector<AdditionalMcpEndpoint>& additionalEndpoints() const noexcept { return additionalEndpoints_; }
    const std::optional<std::filesystem::path>& hostIdentityPath() const noexcept { return hostIdentityPath_; }
    const std::filesystem::path& stateDirectory() const noexcept { return stateDirectory_; }

    // The built-in endpoint's host with the runtime's HTTP port, then each additional endpoint's
    // host and port, in index order.
    std::vector<pellix::callback::TrustedMcpTarget> trustedTargets(std::int32_t httpPort) const;
    // Never shows the cloud key, the bearer credential or the endpoints themselves.
    std::string toString() const;

    // The endpoint-path rule; platform::IOException "MCP endpoint path is malformed".
    static void validateEndpointPath(const std::u16string& path);
    // A UUID text in its canonical lower-case form, or nullopt when it is none.
    static std::optional<std::string> parseUuid(const std::string& text);

private:
    PellixCallbackConfiguration() = default;

    bool enabled_ = false;
    std::optional<std::string> nodeId_;
    std::optional<std::string> serviceId_;
    std::optional<std::string> callbackHost_;
    std::int32_t callbackPort_ = 0;
    std::optional<std::string> cloudPublicKey_;
    std::optional<std::string> remoteMcpBearerCredential_;
    std::optional<std::string> mcpEndpointHost_;
    std::int32_t mcpEndpointPort_ = 0;
    std::optional<std::string> mcpEndpointPath_;
    std::vector<AdditionalMcpEndpoint> additionalEndpoints_;
    std::optional<std::filesystem::path> hostIdentityPath_;
    std::filesystem::path stateDirectory_;
};

}  // namespace mcpcov::callback
