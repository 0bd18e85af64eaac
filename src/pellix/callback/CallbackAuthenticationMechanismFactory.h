#pragma once
// The server's mechanism factory on the callback link: the default methods plus mutual-key
// authentication, which it lists among the methods that can continue.
#include <memory>

#include "pellix/callback/MutualCallbackAuthenticationProvider.h"
#include "server/DefaultAuthenticationMechanismFactory.h"

namespace pellix::callback {

class CallbackAuthenticationMechanismFactory : public server::DefaultAuthenticationMechanismFactory {
public:
    explicit CallbackAuthenticationMechanismFactory(std::shared_ptr<MutualCallbackAuthenticationProvider> provider);

    // The mutual-key method for its exact name; any other name as the default factory does.
    std::shared_ptr<server::AuthenticationMechanism> createInstance(
        const std::string& method, server::TransportProtocolServer& transport,
        server::AuthenticationProtocolServer& authentication, brenlow::ssh::Connection& connection) override;

private:
    std::shared_ptr<MutualCallbackAuthenticationProvider> provider_;
};

}  // namespace pellix::callback
