#include "server/DefaultAuthenticationMechanismFactory.h"

#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/KeyboardInteractiveAuthentication.h"
#include "server/PasswordAuthentication.h"
#include "server/PasswordKeyboardInteractiveProvider.h"
#include "server/PublicKeyAuthentication.h"
#include "server/TransportProtocolServer.h"

namespace server {

namespace {

// The keyboard-interactive dialogue served when no keyboard-interactive provider is registered:
// it asks for the password and checks it with the password providers held when it was made.
class PasswordBackedKeyboardInteractiveProvider : public KeyboardInteractiveAuthenticationProvider {
public:
    explicit PasswordBackedKeyboardInteractiveProvider(
        std::vector<std::shared_ptr<PasswordAuthenticationProvider>> passwordProviders)
        : passwordProviders_(std::move(passwordProviders)) {}

    std::unique_ptr<KeyboardInteractiveProvider> createInstance(brenlow::ssh::Connection&) override {
        return std::make_unique<PasswordKeyboardInteractiveProvider>(passwordProviders_);
    }

private:
    const std::vector<std::shared_ptr<PasswordAuthenticationProvider>> passwordProviders_;
};

std::shared_ptr<TransportProtocolServer> sharedTransport(TransportProtocolServer& transport) {
    return std::static_pointer_cast<TransportProtocolServer>(transport.shared_from_this());
}

}  // namespace

std::shared_ptr<AuthenticationMechanism> DefaultAuthenticationMechanismFactory::createInstance(
    const std::string& method, TransportProtocolServer& transport, AuthenticationProtocolServer& authentication,
    brenlow::ssh::Connection& connection) {
    if (method != PASSWORD && method != PUBLICKEY && method != KEYBOARD_INTERACTIVE)
        throw brenlow::ssh::UnsupportedChannelException("");
    auto sharedConnection = transport.getSshConnection();
    if (!sharedConnection || sharedConnection.get() != &connection)
        throw platform::IllegalStateException("The connection is not the transport's own");
    auto sharedAuthentication = authentication.shared_from_this();
    if (method == PASSWORD)
        return std::make_shared<PasswordAuthentication>(sharedTransport(transport), sharedAuthentication,
                                                        std::move(sharedConnection),
                                                        getPasswordAuthenticationProviders(connection));
    if (method == PUBLICKEY)
        return std::make_shared<PublicKeyAuthentication>(sharedTransport(transport), sharedAuthentication,
                                                         std::move(sharedConnection),
                                                         getPublicKeyAuthenticationProviders(connection));
    return std::make_shared<KeyboardInteractiveAuthentication>(sharedTransport(transport), sharedAuthentication,
                                                               std::move(sharedConnection),
                                                               getKeyboardInteractiveProviders(connection));
}

bool DefaultAuthenticationMechanismFactory::isSupportedMechanism(const std::string& method) const {
    return supported_.contains(method);
}

std::vector<std::string> DefaultAuthenticationMechanismFactory::getSupportedMechanisms() const {
    return {supported_.begin(), supported_.end()};
}

std::vector<std::string> DefaultAuthenticationMechanismFactory::getRequiredMechanisms(brenlow::ssh::Connection&) const {
    return {required_.begin(), required_.end()};
}

void DefaultAuthenticationMechanismFactory::addSupportedMechanism(const std::string& method) {
    supported_.insert(method);
}

void DefaultAuthenticationMechanismFactory::addRequiredMechanism(const std::string& method) {
    required_.insert(method);
}

void DefaultAuthenticationMechanismFactory::removeRequiredMechanism(const std::string& method) {
    required_.erase(method);
}

std::vector<std::shared_ptr<PasswordAuthenticationProvider>>
DefaultAuthenticationMechanismFactory::getPasswordAuthenticationProviders(brenlow::ssh::Connection&) const {
    return passwordProviders_;
}

std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>>
DefaultAuthenticationMechanismFactory::getPublicKeyAuthenticationProviders(brenlow::ssh::Connection&) const {
    return publicKeyProviders_;
}

std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>>
DefaultAuthenticationMechanismFactory::getKeyboardInteractiveProviders(brenlow::ssh::Connection&) const {
    if (!keyboardInteractiveProviders_.empty()) return keyboardInteractiveProviders_;
    return {std::make_shared<PasswordBackedKeyboardInteractiveProvider>(passwordProviders_)};
}

void DefaultAuthenticationMechanismFactory::addPasswordAuthenticationProvider(
    std::shared_ptr<PasswordAuthenticationProvider> provider) {
    if (!provider) throw platform::NullPointerException("provider");
    passwordProviders_.push_back(std::move(provider));
    supported_.insert(std::string(PASSWORD));
}

void DefaultAuthenticationMechanismFactory::addPublicKeyAuthenticationProvider(
    std::shared_ptr<PublicKeyAuthenticationProvider> provider) {
    if (!provider) throw platform::NullPointerException("provider");
    publicKeyProviders_.push_back(std::move(provider));
    supported_.insert(std::string(PUBLICKEY));
}

void DefaultAuthenticationMechanismFactory::addKeyboardInteractiveProvider(
    std::shared_ptr<KeyboardInteractiveAuthenticationProvider> provider) {
    if (!provider) throw platform::NullPointerException("provider");
    keyboardInteractiveProviders_.push_back(std::move(provider));
    supported_.insert(std::string(KEYBOARD_INTERACTIVE));
}

}  // namespace server
