#pragma once
// Told about a client connection's life. Nothing in the program registers one; callers may.
#include <memory>

namespace brenlow::ssh {
class Connection;
}

namespace client {

class ClientStateListener {
public:
    virtual ~ClientStateListener() = default;
    virtual void connected(const std::shared_ptr<brenlow::ssh::Connection>&) {}
    virtual void authenticationStarted(const std::shared_ptr<brenlow::ssh::Connection>&) {}
    // Every queued authenticator has run and the user is still not authenticated.
    virtual void noMoreAuthenticators(const std::shared_ptr<brenlow::ssh::Connection>&, bool partial) {}
    virtual void authenticated(const std::shared_ptr<brenlow::ssh::Connection>&) {}
    virtual void disconnected(const std::shared_ptr<brenlow::ssh::Connection>&) {}
};

}  // namespace client
