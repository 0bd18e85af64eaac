#pragma once
// Decides about passwords, for the "password" method and for password dialogues over
// keyboard-interactive. The mechanism factory keeps providers in registration order; a password
// is accepted when a provider accepts it, and the first provider that does not refuse it decides.
//
// Every operation takes the user name of the request being checked: the claim is not
// authenticated yet, and nothing else may stand in for it.
//
// Providers are shared by every connection of a context and called from many connections' event
// queues at once, so implementations are thread-safe. A failure to consult the password store is
// platform::IOException, which ends the connection. Passwords are secrets: never log them.
#include <string>
#include <string_view>

namespace brenlow::ssh {
class Connection;
}

namespace server {

class PasswordAuthenticationProvider {
public:
    enum class Verdict {
        REFUSED,
        ACCEPTED,
        // Right, but it must be changed before the login completes.
        CHANGE_REQUIRED,
    };

    virtual ~PasswordAuthenticationProvider() = default;

    virtual Verdict verifyPassword(brenlow::ssh::Connection& connection, std::string_view username,
                                   std::string_view password) = 0;
    // Whether the change from `oldPassword` to `newPassword` is accepted and made. A provider
    // that changes no passwords answers false.
    virtual bool changePassword(brenlow::ssh::Connection& connection, std::string_view username,
                                std::string_view oldPassword, std::string_view newPassword) = 0;
};

}  // namespace server
