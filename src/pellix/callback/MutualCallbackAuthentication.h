#pragma once
// The mutual-key user-authentication method: the client sends a challenge with its request, the
// node answers (message 60) with its signature over that challenge and a 512-byte challenge of
// its own, and the client answers (message 60) with its signature over the node's challenge.
// Both signatures cover the signed data: string challenge, string user name, string session
// identifier. One object serves one attempt and takes exactly one client answer.
//
// Threads: startRequest and processMessage run on the transport's service queue and only queue
// work; the two steps run as tasks on the connection's events queue, one after the other.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pellix/callback/MutualCallbackAuthenticationProvider.h"
#include "server/AuthenticationMechanism.h"

namespace brenlow::ssh {
class Connection;
}
namespace server {
class AuthenticationProtocolServer;
class TransportProtocolServer;
}  // namespace server

namespace pellix::callback {

class MutualCallbackAuthentication : public server::AuthenticationMechanism,
                                     public std::enable_shared_from_this<MutualCallbackAuthentication> {
public:
    static constexpr std::uint8_t SSH_MSG_USERAUTH_SIGNED_CHALLENGE = 60;
    static constexpr std::size_t CHALLENGE_LENGTH = 512;
    // "mutual-key-auth@" and the vendor domain.
    static const std::string& METHOD_NAME();

    // The signed data of one direction: string challenge, string user name, string session id.
    static std::vector<std::uint8_t> signedData(std::span<const std::uint8_t> challenge, const std::string& username,
                                                std::span<const std::uint8_t> sessionId);

    MutualCallbackAuthentication(const std::shared_ptr<server::TransportProtocolServer>& transport,
                                 const std::shared_ptr<server::AuthenticationProtocolServer>& authentication,
                                 std::shared_ptr<brenlow::ssh::Connection> connection,
                                 std::shared_ptr<MutualCallbackAuthenticationProvider> provider);

    std::string getMethod() const override { return METHOD_NAME(); }
    bool processMessage(std::span<const std::uint8_t> message) override;
    bool startRequest(const std::string& username, std::optional<std::vector<std::uint8_t>> requestData) override;

private:
    void processRemoteChallenge(const std::string& username, const std::vector<std::uint8_t>& requestData);
    void processLocalChallenge(const std::vector<std::uint8_t>& message);

    std::weak_ptr<server::TransportProtocolServer> transport_;
    std::weak_ptr<server::AuthenticationProtocolServer> authentication_;
    std::shared_ptr<brenlow::ssh::Connection> connection_;
    std::shared_ptr<MutualCallbackAuthenticationProvider> provider_;
    // Set by the first client answer: a second one in the same attempt is refused, so it can
    // never turn a failed attempt into a success.
    std::atomic<bool> answered_{false};
};

}  // namespace pellix::callback
