#pragma once
// One keyboard-interactive dialogue (RFC 4256): the prompts to show and what the answers mean.
// The mechanism frames the messages and enforces the limits on responses.
#include <memory>
#include <string>
#include <vector>

namespace brenlow::ssh {
class Connection;
}

namespace server {

// One prompt of an SSH_MSG_USERAUTH_INFO_REQUEST.
struct KBIPrompt {
    std::string prompt;
    bool echo = false;
};

class KeyboardInteractiveProvider {
public:
    virtual ~KeyboardInteractiveProvider() = default;

    // Starts the dialogue for the request's user name claim and returns the first prompts.
    virtual std::vector<KBIPrompt> init(brenlow::ssh::Connection& connection, const std::string& username) = 0;
    // Takes one set of answers, in prompt order, and adds the next exchange's prompts to
    // `morePrompts` (empty on entry); an empty list ends the dialogue. False when the answers
    // count as a failed attempt. platform::IllegalStateException "Not enough answers!" for fewer
    // answers than the dialogue needs.
    virtual bool setResponse(const std::vector<std::string>& answers, std::vector<KBIPrompt>& morePrompts) = 0;
    // Whether the dialogue has authenticated the user; asked when it is over.
    virtual bool hasAuthenticated() const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getInstruction() const = 0;
};

class KeyboardInteractiveAuthenticationProvider {
public:
    virtual ~KeyboardInteractiveAuthenticationProvider() = default;
    // A new dialogue for one request.
    virtual std::unique_ptr<KeyboardInteractiveProvider> createInstance(brenlow::ssh::Connection& connection) = 0;
};

}  // namespace server
