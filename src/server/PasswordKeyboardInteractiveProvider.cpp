#include "server/PasswordKeyboardInteractiveProvider.h"

#include "platform/Errors.h"
#include "server/PasswordAuthenticationProvider.h"

namespace server {

PasswordKeyboardInteractiveProvider::PasswordKeyboardInteractiveProvider(
    std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers)
    : providers_(std::move(providers)) {}

PasswordKeyboardInteractiveProvider::~PasswordKeyboardInteractiveProvider() = default;

std::vector<KBIPrompt> PasswordKeyboardInteractiveProvider::init(brenlow::ssh::Connection& connection,
                                                                 const std::string& username) {
    connection_ = &connection;
    username_ = username;
    return {};
}

bool PasswordKeyboardInteractiveProvider::setResponse(const std::vector<std::string>&, std::vector<KBIPrompt>&) {
    throw platform::UnsupportedOperationException("password dialogue is not served yet");
}

}  // namespace server
