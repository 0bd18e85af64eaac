#pragma once
// The contract of every user-authentication method the client runs. An authenticator is a
// request future: the caller that queued it waits on it, and it completes once the server has
// answered the attempt (or the attempt could not be made). Authenticators are held by
// std::shared_ptr; the protocol client runs them one at a time.
//
// Threads: authenticate runs on the thread that starts the attempt (the caller's or the
// incoming-message task); processMessage on the incoming-message task.
#include <memory>
#include <mutex>
#include <string>

#include "common/ssh/AbstractRequestFuture.h"
#include "common/util/ByteArrayReader.h"

namespace client {

class TransportProtocolClient;

class ClientAuthenticator : public common::ssh::AbstractRequestFuture,
                            public std::enable_shared_from_this<ClientAuthenticator> {
public:
    // Starts the method, normally by posting one request. May complete the future at once
    // (with failure) when there is nothing to send.
    virtual void authenticate(TransportProtocolClient& transport, const std::string& username) = 0;
    // The RFC 4252 method name.
    virtual std::string getName() = 0;
    // Offered every user-authentication message while this authenticator is in progress; the
    // reader stands at the message number. True when the message was consumed here.
    virtual bool processMessage(common::util::ByteArrayReader& reader) = 0;
    // Whether the attempt was given up on the user's side (a prompt that gave nothing).
    virtual bool isCancelled() const { return false; }

    // The authenticator's own lock (the future's, re-entrant); held around its completion.
    std::recursive_mutex& getLock() const noexcept { return futureMutex(); }
};

}  // namespace client
