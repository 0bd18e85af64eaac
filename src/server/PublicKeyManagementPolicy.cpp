#include "server/PublicKeyManagementPolicy.h"

#include <utility>

#include "brenlow/ssh/Connection.h"
#include "platform/Errors.h"

namespace server {

void PublicKeyManagementPolicy::grantTo(Grant grant) {
    if (!grant) throw platform::NullPointerException("grant");
    auto shared = std::make_shared<const Grant>(std::move(grant));
    std::lock_guard lock(mutex_);
    grant_ = std::move(shared);
}

void PublicKeyManagementPolicy::grantToUsers(std::set<std::string> usernames) {
    grantTo([usernames = std::move(usernames)](std::string_view username) {
        return usernames.contains(std::string(username));
    });
}

void PublicKeyManagementPolicy::grantToEveryone() {
    grantTo([](std::string_view) { return true; });
}

void PublicKeyManagementPolicy::grantToNobody() {
    std::lock_guard lock(mutex_);
    grant_.reset();
}

bool PublicKeyManagementPolicy::isGranted(const brenlow::ssh::Connection& connection) const {
    std::shared_ptr<const Grant> grant;
    {
        std::lock_guard lock(mutex_);
        grant = grant_;
    }
    if (!grant) return false;
    // The connection's user name is set only once authentication has completed.
    const auto username = connection.getUsername();
    return username.has_value() && (*grant)(*username);
}

}  // namespace server
