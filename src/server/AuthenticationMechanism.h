#pragma once
// One user-authentication method serving one SSH_MSG_USERAUTH_REQUEST. The authentication
// protocol creates a mechanism per request through the context's mechanism factory, starts it,
// offers it every follow-up message while its request is in progress, and takes its verdict
// through the protocol's outcome operations: exactly one of completedAuthentication,
// failedAuthentication or discardAuthentication, or a disconnect. A mechanism reports with the
// forms that take itself (completedAuthentication(*this) and so on): a client's new request
// aborts the one in progress (RFC 4252 section 5), and the aborted mechanism's late verdict is
// then ignored instead of deciding the new request.
//
// Threads: startRequest and processMessage run where the protocol handles messages (the
// transport's ordered service queue) and must not block; the work itself runs in tasks on the
// connection's events queue.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace server {

class AuthenticationMechanism {
public:
    virtual ~AuthenticationMechanism() = default;

    // The SSH method name, recorded in the completed list when the mechanism succeeds.
    virtual std::string getMethod() const = 0;
    // A message (number first) that arrived while this request is in progress; false when the
    // mechanism does not take it, which ends the connection. platform::IOException for a message
    // it takes but refuses.
    virtual bool processMessage(std::span<const std::uint8_t> message) = 0;
    // Starts handling the request. `requestData` is everything after the method name, absent
    // when nothing follows it. `username` is the request's claim, not yet authenticated.
    virtual bool startRequest(const std::string& username, std::optional<std::vector<std::uint8_t>> requestData) = 0;
};

}  // namespace server
