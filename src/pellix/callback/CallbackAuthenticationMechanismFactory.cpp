#include "pellix/callback/CallbackAuthenticationMechanismFactory.h"

#include "brenlow/ssh/Connection.h"
#include "pellix/callback/MutualCallbackAuthentication.h"
#include "platform/Errors.h"
#include "server/AuthenticationProtocolServer.h"
#include "server/TransportProtocolServer.h"

namespace pellix::callback {

CallbackAuthenticationMechanismFactory::CallbackAuthenticationMechanismFactory(
    std::shared_ptr<MutualCallbackAuthenticationProvider> provider)
    : provider_(std::move(provider)) {
    if (!provider_) throw platform::NullPointerException("provider");
    addSupportedMechanism(MutualCallbackAuthentication::METHOD_NAME());
}

std::shared_ptr<server::AuthenticationMechanism> CallbackAuthenticationMechanismFactory::createInstance(
    const std::string& method, server::TransportProtocolServer& transport,
    server::AuthenticationProtocolServer& authentication, brenlow::ssh::Connection& connection) {
    if (method != MutualCallbackAuthentication::METHOD_NAME())
        return DefaultAuthenticationMechanismFactory::createInstance(method, transport, authentication, connection);
    auto sharedConnection = transport.getSshConnection();
    if (!sharedConnection || sharedConnection.get() != &connection)
        throw platform::IllegalStateException("The connection is not the transport's own");
    return std::make_shared<MutualCallbackAuthentication>(
        std::static_pointer_cast<server::TransportProtocolServer>(transport.shared_from_this()),
        authentication.shared_from_this(), std::move(sharedConnection), provider_);
}

}  // namespace pellix::callback
