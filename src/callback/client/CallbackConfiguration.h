#pragma once
// One destination of a callback client and the credentials for it. A plain value the caller
// fills before CallbackClient::start, which copies it; the client only reads its copy.
#include <cstdint>
#include <memory>
#include <string>

#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPublicKey.h"

namespace common::policy {
class FileFactory;
}

namespace callback::client {

struct CallbackConfiguration {
    // The user name the peer must authenticate as with the mutual-key method; also the second
    // part of the identification comments.
    std::string username;
    std::string serverHost;
    std::int32_t serverPort = 0;
    // The node's key pair for the mutual-key method.
    common::ssh::components::SshKeyPair localKeyPair;
    // The peer's public key for the mutual-key method.
    std::shared_ptr<common::ssh::components::SshPublicKey> serverPublicKey;
    // Announced to the peer in the memo request once it has authenticated.
    std::string memo;
    // The first part of the identification comments.
    std::string clientName;
    // Milliseconds: the TCP connect time-out and the wait for the transport to start on the socket.
    std::int64_t connectTimeout = 10000;
    // Whether the session dials again after a connection has ended.
    bool reconnect = true;
    // Serves file access on the link; none (the default) refuses every file access.
    std::shared_ptr<common::policy::FileFactory> fileFactory;
};

}  // namespace callback::client
