#pragma once
// The context's policy that creates the mechanism for one authentication request. The server
// context files it under this type; the authentication protocol expects a
// DefaultAuthenticationMechanismFactory or a subclass.
#include <memory>
#include <string>
#include <typeindex>

#include "common/ssh/Policy.h"

namespace brenlow::ssh {
class Connection;
}

namespace server {

class AuthenticationMechanism;
class AuthenticationProtocolServer;
class TransportProtocolServer;

class AuthenticationMechanismFactory : public common::ssh::Policy {
public:
    std::type_index type() const override { return typeid(AuthenticationMechanismFactory); }

    // The mechanism for one request of `method`. brenlow::ssh::UnsupportedChannelException (no
    // message) for a name the factory does not know.
    virtual std::shared_ptr<AuthenticationMechanism> createInstance(const std::string& method,
                                                                    TransportProtocolServer& transport,
                                                                    AuthenticationProtocolServer& authentication,
                                                                    brenlow::ssh::Connection& connection) = 0;
};

}  // namespace server
