/*
 * Reads the password afresh for each prompt of a round and completes the round after the last
 * response is set. With no prompts it completes at once; an absent password is passed on as an
 * absent response.
 */
#include "client/PasswordOverKeyboardInteractiveCallback.h"

#include "client/PasswordAuthenticator.h"
#include "platform/Errors.h"

namespace client {

PasswordOverKeyboardInteractiveCallback::PasswordOverKeyboardInteractiveCallback(
    std::shared_ptr<PasswordAuthenticator> password)
    : password_(std::move(password)) {
    if (!password_) throw platform::NullPointerException("password");
}

void PasswordOverKeyboardInteractiveCallback::showPrompts(
    const std::string&, const std::string&, std::span<KeyboardInteractivePrompt> prompts,
    std::shared_ptr<KeyboardInteractivePromptCompletor> completor) {
    for (auto& prompt : prompts)
        prompt.setResponse(password_->getPassword());
    completor->complete();
}

}  // namespace client
