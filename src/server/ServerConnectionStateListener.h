#pragma once
// Told about the life of the server's connections: made (after admission and registration),
// its connection service started (the user has authenticated), ended. Registered on the server
// context; each call runs on the connection's events queue, except disconnected, which runs in the
// transport's clean-up. A listener's failure is logged and does not reach the connection.
namespace brenlow::ssh {
class Connection;
}

namespace server {

class ServerConnectionStateListener {
public:
    virtual ~ServerConnectionStateListener() = default;

    virtual void connected(brenlow::ssh::Connection& connection) = 0;
    virtual void connectionServiceStarted(brenlow::ssh::Connection& connection) = 0;
    virtual void disconnected(brenlow::ssh::Connection& connection) = 0;
};

}  // namespace server
