#pragma once
// The "publickey" method (RFC 4252 section 7): a query is answered with SSH_MSG_USERAUTH_PK_OK
// when a provider authorises the key, a signed request logs in when the signature over the
// session's data verifies with the authorised key. The work runs in a task on the connection's
// events queue. A key once authorised is remembered on the connection under its fingerprint, so
// the signed request after a query does not ask the providers again, until a key is removed
// through key management: then every connection asks its providers again.
//
// Holds the protocol and the transport weakly: a task that outlives its connection ends quietly.
#include <memory>
#include <string>
#include <vector>

#include "server/AuthenticationMechanism.h"

namespace brenlow::ssh {
class Connection;
}
namespace common::ssh::components {
class SshPublicKey;
}

namespace server {

class AuthenticationProtocolServer;
class PublicKeyAuthenticationProvider;
class TransportProtocolServer;

class PublicKeyAuthentication : public AuthenticationMechanism,
                                public std::enable_shared_from_this<PublicKeyAuthentication> {
public:
    static constexpr std::uint8_t SSH_MSG_USERAUTH_PK_OK = 60;
    static constexpr std::string_view MAX_VERIFY_PROPERTY = "publickey.max.verify";

    PublicKeyAuthentication(const std::shared_ptr<TransportProtocolServer>& transport,
                            const std::shared_ptr<AuthenticationProtocolServer>& authentication,
                            std::shared_ptr<brenlow::ssh::Connection> connection,
                            std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> providers);
    ~PublicKeyAuthentication() override;

    std::string getMethod() const override { return "publickey"; }
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    bool startRequest(const std::string& username, std::optional<std::vector<std::uint8_t>> requestData) override;

    // Makes every connection's remembered authorisations stale, so that the next lookup of each
    // asks the providers again. Called after a key has been removed; any thread.
    static void revokeCachedAuthorisations() noexcept;

    // The key the blob decodes to when a provider authorises it for `username`, else null.
    std::shared_ptr<common::ssh::components::SshPublicKey> lookupAuthorizedKey(const std::string& algorithm,
                                                                               std::span<const std::uint8_t> blob,
                                                                               const std::string& username);

private:
    // The task on the connection's events queue: reads the request and ends it.
    void authenticate(const std::string& username, std::optional<std::vector<std::uint8_t>> requestData);

    std::weak_ptr<TransportProtocolServer> transport_;
    std::weak_ptr<AuthenticationProtocolServer> authentication_;
    std::shared_ptr<brenlow::ssh::Connection> connection_;
    std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> providers_;
};

}  // namespace server
