#pragma once
// The "keyboard-interactive" method (RFC 4256). Each information request is handed to the
// callback on the connection's callbacks queue, never on the incoming-message task, and the
// callback's answers are sent when it calls the completor.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/SimpleClientAuthenticator.h"

namespace client {

// One prompt of an information request. The response is a secret and is wiped with the prompt.
class KeyboardInteractivePrompt {
public:
    KeyboardInteractivePrompt(std::string prompt, bool echo) : prompt_(std::move(prompt)), echo_(echo) {}
    ~KeyboardInteractivePrompt();
    KeyboardInteractivePrompt(KeyboardInteractivePrompt&&) noexcept = default;
    KeyboardInteractivePrompt& operator=(KeyboardInteractivePrompt&&) = delete;
    KeyboardInteractivePrompt(const KeyboardInteractivePrompt&) = delete;
    KeyboardInteractivePrompt& operator=(const KeyboardInteractivePrompt&) = delete;

    const std::string& getPrompt() const noexcept { return prompt_; }
    bool isEcho() const noexcept { return echo_; }
    const std::optional<std::string>& getResponse() const noexcept { return response_; }
    // Replaces (and wipes) any earlier response.
    void setResponse(std::optional<std::string> response);

private:
    void wipeResponse() noexcept;

    std::string prompt_;
    bool echo_;
    std::optional<std::string> response_;
};

// Sends the responses the prompts hold now. May be called after showPrompts has returned, from
// any thread; it posts one INFO_RESPONSE per call.
class KeyboardInteractivePromptCompletor {
public:
    virtual ~KeyboardInteractivePromptCompletor() = default;
    virtual void complete() = 0;
};

class KeyboardInteractiveCallback {
public:
    virtual ~KeyboardInteractiveCallback() = default;
    // Fills each prompt's response, then calls the completor's complete (now or later). The
    // prompts belong to the completor and stay valid while it lives.
    virtual void showPrompts(const std::string& name, const std::string& instruction,
                             std::span<KeyboardInteractivePrompt> prompts,
                             std::shared_ptr<KeyboardInteractivePromptCompletor> completor) = 0;
};

class KeyboardInteractiveAuthenticator : public SimpleClientAuthenticator {
public:
    static constexpr const char* NAME = "keyboard-interactive";
    static constexpr std::uint8_t SSH_MSG_USERAUTH_INFO_REQUEST = 60;
    static constexpr std::uint8_t SSH_MSG_USERAUTH_INFO_RESPONSE = 61;
    // The least a prompt takes on the wire: an empty string and its echo byte.
    static constexpr std::size_t MINIMUM_PROMPT_BYTES = 5;

    // Throws platform::NullPointerException for a null callback.
    explicit KeyboardInteractiveAuthenticator(std::shared_ptr<KeyboardInteractiveCallback> callback);

    void authenticate(TransportProtocolClient& transport, const std::string& username) override;
    std::string getName() override { return NAME; }
    // Consumes INFO_REQUEST (60) and queues the callback; a prompt count that the message cannot
    // hold throws SshException (PROTOCOL_VIOLATION) before anything is allocated.
    bool processMessage(common::util::ByteArrayReader& reader) override;

private:
    class Completor;

    const std::shared_ptr<KeyboardInteractiveCallback> callback_;
    std::weak_ptr<TransportProtocolClient> transport_;  // set by authenticate
    std::string username_;
};

}  // namespace client
