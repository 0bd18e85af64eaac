#pragma once
// Who may manage the public keys that log in, through the public-key subsystem: a grant over the
// user name a connection authenticated as. A new policy grants it to nobody, since a client that
// may add a key can keep itself logged in for good, and one that may remove keys can lock every
// other user out. Filed with SshContext::setPolicy and read with getPolicy<PublicKeyManagementPolicy>().
//
// Set up before connections are served; isGranted may then be called from any thread (the grant
// is guarded by the policy's own lock and called outside it).
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/ssh/Policy.h"

namespace brenlow::ssh {
class Connection;
}

namespace server {

class PublicKeyManagementPolicy : public common::ssh::Policy {
public:
    // Takes the authenticated user name; true grants key management.
    using Grant = std::function<bool(std::string_view username)>;

    // Each replaces the earlier grant.
    void grantTo(Grant grant);
    void grantToUsers(std::set<std::string> usernames);
    void grantToEveryone();
    void grantToNobody();

    // Whether the connection's authenticated user may list, add and remove keys. A connection
    // that has not authenticated never may.
    bool isGranted(const brenlow::ssh::Connection& connection) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Grant> grant_;  // guarded by mutex_; null grants nothing
};

}  // namespace server
