#pragma once
// The "password" method (RFC 4252 section 8): the password, or the password and a new one, goes
// to the password providers in a task on the connection's events queue. A password that must be
// changed is answered with SSH_MSG_USERAUTH_PASSWD_CHANGEREQ, and the request ends without a
// verdict so the client's changing request is the next one. A request without data is
// malformed: startRequest throws platform::IOException and the transport ends the connection
// (reason 2); data cut short, or a provider's platform::IOException, ends it with reason 11.
// Passwords are never logged; the request data and the copies read from it are wiped.
//
// Holds the protocol and the transport weakly: a task that outlives its connection ends quietly.
#include <memory>
#include <vector>

#include "server/AuthenticationMechanism.h"

namespace brenlow::ssh {
class Connection;
}
namespace common::util {
class SecretBytes;
}

namespace server {

class AuthenticationProtocolServer;
class PasswordAuthenticationProvider;
class TransportProtocolServer;

class PasswordAuthentication : public AuthenticationMechanism,
                               public std::enable_shared_from_this<PasswordAuthentication> {
public:
    static constexpr std::uint8_t SSH_MSG_USERAUTH_PASSWD_CHANGEREQ = 60;

    PasswordAuthentication(const std::shared_ptr<TransportProtocolServer>& transport,
                           const std::shared_ptr<AuthenticationProtocolServer>& authentication,
                           std::shared_ptr<brenlow::ssh::Connection> connection,
                           std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers);
    ~PasswordAuthentication() override;

    std::string getMethod() const override { return "password"; }
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    bool startRequest(const std::string& username, std::optional<std::vector<std::uint8_t>> requestData) override;

private:
    // The request's work, on the connection's events queue.
    void authenticate(const std::string& username, common::util::SecretBytes& requestData);

    std::weak_ptr<TransportProtocolServer> transport_;
    std::weak_ptr<AuthenticationProtocolServer> authentication_;
    std::shared_ptr<brenlow::ssh::Connection> connection_;
    std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers_;
};

}  // namespace server
