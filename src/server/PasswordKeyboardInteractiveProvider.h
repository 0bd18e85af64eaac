#pragma once
// Password authentication carried over keyboard-interactive, with a password-change dialogue:
// up to three "Password:" prompts, the first two answers checked by the password providers; a
// password that must be changed asks for a new one and its confirmation.
#include <memory>
#include <string>
#include <vector>

#include "server/KeyboardInteractiveProvider.h"

namespace server {

class PasswordAuthenticationProvider;

class PasswordKeyboardInteractiveProvider : public KeyboardInteractiveProvider {
public:
    static constexpr std::string_view NAME = "password";

    explicit PasswordKeyboardInteractiveProvider(
        std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers);
    ~PasswordKeyboardInteractiveProvider() override;

    std::vector<KBIPrompt> init(brenlow::ssh::Connection& connection, const std::string& username) override;
    bool setResponse(const std::vector<std::string>& answers, std::vector<KBIPrompt>& morePrompts) override;
    bool hasAuthenticated() const override { return authenticated_; }
    std::string getName() const override { return std::string(NAME); }
    std::string getInstruction() const override { return instruction_; }

private:
    brenlow::ssh::Connection* connection_ = nullptr;  // the one init was given
    std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers_;
    std::string username_;
    std::string instruction_;
    std::string password_;  // the last password answer; wiped on destruction
    int state_ = 1;
    int attemptsLeft_ = 2;
    bool authenticated_ = false;
};

}  // namespace server
