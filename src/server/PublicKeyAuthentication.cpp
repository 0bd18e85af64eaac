#include "server/PublicKeyAuthentication.h"

#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/PublicKeyAuthenticationProvider.h"
#include "server/TransportProtocolServer.h"

namespace server {

PublicKeyAuthentication::PublicKeyAuthentication(
    const std::shared_ptr<TransportProtocolServer>& transport,
    const std::shared_ptr<AuthenticationProtocolServer>& authentication,
    std::shared_ptr<brenlow::ssh::Connection> connection,
    std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> providers)
    : transport_(transport),
      authentication_(authentication),
      connection_(std::move(connection)),
      providers_(std::move(providers)) {}

PublicKeyAuthentication::~PublicKeyAuthentication() = default;

bool PublicKeyAuthentication::startRequest(const std::string&, std::optional<std::vector<std::uint8_t>>) {
    throw platform::UnsupportedOperationException("publickey is not served yet");
}

std::shared_ptr<common::ssh::components::SshPublicKey> PublicKeyAuthentication::lookupAuthorizedKey(
    const std::string&, std::span<const std::uint8_t>, const std::string&) {
    return nullptr;
}

}  // namespace server
