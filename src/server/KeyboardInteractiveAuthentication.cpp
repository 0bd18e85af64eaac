#include "server/KeyboardInteractiveAuthentication.h"

#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/TransportProtocolServer.h"

namespace server {

KeyboardInteractiveAuthentication::KeyboardInteractiveAuthentication(
    const std::shared_ptr<TransportProtocolServer>& transport,
    const std::shared_ptr<AuthenticationProtocolServer>& authentication,
    std::shared_ptr<brenlow::ssh::Connection> connection,
    std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>> providers)
    : transport_(transport),
      authentication_(authentication),
      connection_(std::move(connection)),
      providers_(std::move(providers)) {}

KeyboardInteractiveAuthentication::~KeyboardInteractiveAuthentication() = default;

bool KeyboardInteractiveAuthentication::processMessage(std::span<const std::uint8_t>) {
    return false;
}

bool KeyboardInteractiveAuthentication::startRequest(const std::string&, std::optional<std::vector<std::uint8_t>>) {
    throw platform::UnsupportedOperationException("keyboard-interactive is not served yet");
}

std::string KeyboardInteractiveAuthentication::getSelectedProviderName() const {
    std::lock_guard lock(mutex_);
    return selected_ ? selected_->getName() : std::string();
}

}  // namespace server
