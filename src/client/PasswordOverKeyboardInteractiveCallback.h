#pragma once
// Answers every keyboard-interactive prompt with the password of a password authenticator, so
// that a keyboard-interactive server can be logged into with a password.
#include <memory>

#include "client/KeyboardInteractiveAuthenticator.h"

namespace client {

class PasswordAuthenticator;

class PasswordOverKeyboardInteractiveCallback : public KeyboardInteractiveCallback {
public:
    // Throws platform::NullPointerException for a null authenticator.
    explicit PasswordOverKeyboardInteractiveCallback(std::shared_ptr<PasswordAuthenticator> password);

    void showPrompts(const std::string& name, const std::string& instruction,
                     std::span<KeyboardInteractivePrompt> prompts,
                     std::shared_ptr<KeyboardInteractivePromptCompletor> completor) override;

private:
    const std::shared_ptr<PasswordAuthenticator> password_;
};

}  // namespace client
