#pragma once
// The "keyboard-interactive" method (RFC 4256): frames the dialogue of the first
// keyboard-interactive provider, enforces the limits on responses and asks for further prompts or
// ends the attempt. The dialogue runs in tasks on the connection's events queue; a response is
// taken only while an INFO_REQUEST is outstanding, one per request.
//
// Holds the protocol and the transport weakly: a task that outlives its connection ends quietly.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "server/AuthenticationMechanism.h"
#include "server/KeyboardInteractiveProvider.h"

namespace brenlow::ssh {
class Connection;
}

namespace server {

class AuthenticationProtocolServer;
class TransportProtocolServer;

class KeyboardInteractiveAuthentication : public AuthenticationMechanism,
                                          public std::enable_shared_from_this<KeyboardInteractiveAuthentication> {
public:
    static constexpr std::uint8_t SSH_MSG_USERAUTH_INFO_REQUEST = 60;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_INFO_RESPONSE = 61;
    static constexpr std::uint32_t MAX_RESPONSES = 128;
    static constexpr std::size_t MAX_ANSWER_LENGTH = 65536;

    KeyboardInteractiveAuthentication(
        const std::shared_ptr<TransportProtocolServer>& transport,
        const std::shared_ptr<AuthenticationProtocolServer>& authentication,
        std::shared_ptr<brenlow::ssh::Connection> connection,
        std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>> providers);
    ~KeyboardInteractiveAuthentication() override;

    std::string getMethod() const override { return "keyboard-interactive"; }
    bool processMessage(std::span<const std::uint8_t> message) override;
    bool startRequest(const std::string& username, std::optional<std::vector<std::uint8_t>> requestData) override;

    // The name of the dialogue in use ("password" for the built-in one); empty before it starts.
    std::string getSelectedProviderName() const;

private:
    // The tasks on the connection's events queue.
    void runStart(const std::string& username, std::optional<std::vector<std::uint8_t>> requestData);
    void runResponse(std::span<const std::uint8_t> message);
    // Sets the awaiting-response flag, then posts the SSH_MSG_USERAUTH_INFO_REQUEST.
    void sendInfoRequest(const std::vector<KBIPrompt>& prompts, const std::string& name,
                         const std::string& instruction);

    std::weak_ptr<TransportProtocolServer> transport_;
    std::weak_ptr<AuthenticationProtocolServer> authentication_;
    std::shared_ptr<brenlow::ssh::Connection> connection_;
    std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>> providers_;
    mutable std::mutex mutex_;
    std::unique_ptr<KeyboardInteractiveProvider> selected_;  // guarded by mutex_
    std::atomic<bool> started_{false};
    std::atomic<bool> awaitingResponse_{false};
};

}  // namespace server
