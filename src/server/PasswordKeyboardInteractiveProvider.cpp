/*
 * Runs the password dialogue as a small state machine: init stores the connection and user and
 * returns the first prompt, then each setResponse call consumes one set of answers. State 1 checks
 * a password, state 2 takes a new one with its confirmation. The outcome is read from
 * hasAuthenticated, since setResponse also returns true when it merely asks for a new password.
 */
#include "server/PasswordKeyboardInteractiveProvider.h"

#include <openssl/crypto.h>

#include "common/util/Arrays.h"
#include "platform/Errors.h"
#include "server/PasswordAuthenticationProvider.h"

namespace server {

namespace {

constexpr std::string_view PASSWORD_PROMPT = "Password:";
constexpr std::string_view NEW_PASSWORD_PROMPT = "New Password:";
constexpr std::string_view CONFIRM_PASSWORD_PROMPT = "Confirm Password:";

void wipe(std::string& secret) noexcept {
    // Plain zeroing could be optimised away; OPENSSL_cleanse is not. It must run before clear(),
    // which sets the size to 0.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

std::span<const std::uint8_t> bytesOf(const std::string& text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PasswordKeyboardInteractiveProvider::PasswordKeyboardInteractiveProvider(
    std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers)
    : providers_(std::move(providers)) {}

PasswordKeyboardInteractiveProvider::~PasswordKeyboardInteractiveProvider() {
    wipe(password_);
}

std::vector<KBIPrompt> PasswordKeyboardInteractiveProvider::init(brenlow::ssh::Connection& connection,
                                                                 const std::string& username) {
    // Borrowed, not owned: the connection must stay alive for as long as setResponse may be
    // called.
    connection_ = &connection;
    username_ = username;
    instruction_ = "Enter password for " + username_;
    return {KBIPrompt{std::string(PASSWORD_PROMPT), false}};
}

bool PasswordKeyboardInteractiveProvider::setResponse(const std::vector<std::string>& answers,
                                                      std::vector<KBIPrompt>& morePrompts) {
    // Both checks come before the countdown, so a call they reject uses up no attempt.
    if (answers.empty()) throw platform::IllegalStateException("Not enough answers!");
    if (connection_ == nullptr) throw platform::IllegalStateException("The password dialogue has not been started");

    // Two answers are examined; the response to the third prompt only ends the dialogue.
    if (--attemptsLeft_ < 0) return false;

    // attemptsLeft_ starts at 2, so it is 1 here for the first answer and 0 for the second; the
    // third makes it -1 and has already returned.
    if (state_ == 1) {
        // Assignment alone could free the old buffer, or leave its tail, with the earlier password
        // still in it.
        wipe(password_);
        password_ = answers[0];
        for (const auto& provider : providers_) {
            switch (provider->verifyPassword(*connection_, username_, password_)) {
                case PasswordAuthenticationProvider::Verdict::REFUSED:
                    // Moves the loop on to the next provider; "Sorry, try again" is reached only
                    // when none accepted or asked for a change.
                    continue;
                case PasswordAuthenticationProvider::Verdict::ACCEPTED:
                    authenticated_ = true;
                    return true;
                case PasswordAuthenticationProvider::Verdict::CHANGE_REQUIRED:
                    state_ = 2;
                    instruction_ = "Enter new password for " + username_;
                    morePrompts.push_back(KBIPrompt{std::string(NEW_PASSWORD_PROMPT), false});
                    morePrompts.push_back(KBIPrompt{std::string(CONFIRM_PASSWORD_PROMPT), false});
                    return true;
            }
        }
        instruction_ = "Sorry, try again";
        morePrompts.push_back(KBIPrompt{std::string(PASSWORD_PROMPT), false});
        return false;
    }

    if (answers.size() < 2) throw platform::IllegalStateException("Not enough answers!");
    const std::string& newPassword = answers[0];
    const std::string& confirmation = answers[1];
    if (!common::util::Arrays::constantTimeEquals(bytesOf(newPassword), bytesOf(confirmation))) {
        instruction_ = "Passwords do not match! Enter new password for " + username_;
        morePrompts.push_back(KBIPrompt{std::string(NEW_PASSWORD_PROMPT), false});
        morePrompts.push_back(KBIPrompt{std::string(CONFIRM_PASSWORD_PROMPT), false});
        return true;
    }
    for (const auto& provider : providers_) {
        // password_ still holds the answer that led to CHANGE_REQUIRED and serves as the old
        // password. Every provider may be asked, not just the one that demanded the change.
        if (provider->changePassword(*connection_, username_, password_, newPassword)) {
            authenticated_ = true;
            wipe(password_);
            return true;
        }
    }
    return false;
}

}  // namespace server
