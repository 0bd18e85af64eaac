#pragma once
// The keys that may log in: public-key authentication asks whether an offered key is
// authorised, and the public-key subsystem lists, adds and removes a user's keys.
//
// Every operation takes the user name it is about. For authentication that is the user name of
// the request being checked; the connection's stored user name is the client's unauthenticated
// claim (it is set from each request before any method succeeds), so providers never read it.
// For key management it is the name the connection authenticated as.
//
// Providers are shared by every connection of a context and are called from the event queues
// of many connections at once, so implementations are thread-safe.
//
// Failures: an operation a provider does not offer throws platform::UnsupportedOperationException;
// a caller it refuses, server::SecurityException; add, platform::IllegalArgumentException for a
// key it cannot take; remove, platform::FileNotFoundException when its key store does not exist;
// any other failure to read or write its store, platform::IOException.
#include <memory>
#include <string_view>
#include <vector>

#include "common/publickey/SshPublicKeyFile.h"
#include "common/ssh/components/SshPublicKey.h"

namespace brenlow::ssh {
class Connection;
}

namespace server {

class PublicKeyAuthenticationProvider {
public:
    virtual ~PublicKeyAuthenticationProvider() = default;

    // Whether the key may log in as `username` on this connection.
    virtual bool checkKey(const common::ssh::components::SshPublicKey& key, std::string_view username,
                          brenlow::ssh::Connection& connection) = 0;
    // The provider's own decision behind checkKey.
    virtual bool isAuthorizedKey(const common::ssh::components::SshPublicKey& key, std::string_view username,
                                 brenlow::ssh::Connection& connection) = 0;
    // The keys the provider holds for `username`, as new files owned by the caller, in the
    // provider's order.
    virtual std::vector<std::unique_ptr<common::publickey::SshPublicKeyFile>> getKeys(
        std::string_view username, brenlow::ssh::Connection& connection) = 0;
    // Stores the key with its comment for `username`.
    virtual void add(const common::ssh::components::SshPublicKey& key, std::string_view comment,
                     std::string_view username, brenlow::ssh::Connection& connection) = 0;
    // Deletes the key of `username`.
    virtual void remove(const common::ssh::components::SshPublicKey& key, std::string_view username,
                        brenlow::ssh::Connection& connection) = 0;
};

}  // namespace server
