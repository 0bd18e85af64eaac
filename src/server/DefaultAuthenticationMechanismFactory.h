#pragma once
// The mechanism factory a server context starts with: the supported and the required method
// names, and the providers of the three standard methods. A new factory supports no method and
// requires none. Filled while the context is set up, before connections are served, and only
// read afterwards; every getter hands out a copy, so a mechanism keeps the providers it was
// created with.
//
// A subclass adds a method of its own: its constructor adds the name to the supported set, and
// its createInstance answers that name and passes every other one here.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "server/AuthenticationMechanismFactory.h"

namespace server {

class KeyboardInteractiveAuthenticationProvider;
class PasswordAuthenticationProvider;
class PublicKeyAuthenticationProvider;

class DefaultAuthenticationMechanismFactory : public AuthenticationMechanismFactory {
public:
    static constexpr std::string_view PASSWORD = "password";
    static constexpr std::string_view PUBLICKEY = "publickey";
    static constexpr std::string_view KEYBOARD_INTERACTIVE = "keyboard-interactive";

    // "password", "publickey" and "keyboard-interactive" (exact names) whether supported or not;
    // anything else brenlow::ssh::UnsupportedChannelException with no message.
    std::shared_ptr<AuthenticationMechanism> createInstance(const std::string& method,
                                                            TransportProtocolServer& transport,
                                                            AuthenticationProtocolServer& authentication,
                                                            brenlow::ssh::Connection& connection) override;

    bool isSupportedMechanism(const std::string& method) const;
    std::vector<std::string> getSupportedMechanisms() const;
    std::vector<std::string> getRequiredMechanisms(brenlow::ssh::Connection& connection) const;
    void addSupportedMechanism(const std::string& method);
    void addRequiredMechanism(const std::string& method);
    void removeRequiredMechanism(const std::string& method);

    std::vector<std::shared_ptr<PasswordAuthenticationProvider>> getPasswordAuthenticationProviders(
        brenlow::ssh::Connection& connection) const;
    std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> getPublicKeyAuthenticationProviders(
        brenlow::ssh::Connection& connection) const;
    // The registered ones; with none registered, one new built-in provider whose dialogue asks
    // for the password and checks it with the password providers.
    std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>> getKeyboardInteractiveProviders(
        brenlow::ssh::Connection& connection) const;

    // Each appends to its list and adds its method to the supported set.
    void addPasswordAuthenticationProvider(std::shared_ptr<PasswordAuthenticationProvider> provider);
    void addPublicKeyAuthenticationProvider(std::shared_ptr<PublicKeyAuthenticationProvider> provider);
    void addKeyboardInteractiveProvider(std::shared_ptr<KeyboardInteractiveAuthenticationProvider> provider);

private:
    std::set<std::string> supported_;
    std::set<std::string> required_;
    std::vector<std::shared_ptr<PasswordAuthenticationProvider>> passwordProviders_;
    std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> publicKeyProviders_;
    std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>> keyboardInteractiveProviders_;
};

}  // namespace server
