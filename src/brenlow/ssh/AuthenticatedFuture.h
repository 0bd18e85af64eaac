#pragma once
// Completes when user authentication of a connection has succeeded or failed. Made by the
// transport; completed with success when the connection protocol is attached and with failure
// when authentication gives up or the transport goes away first. Thread-safe.
#include <string>

#include "common/ssh/AbstractRequestFuture.h"

namespace brenlow::ssh {

class AuthenticatedFuture : public common::ssh::AbstractRequestFuture {
public:
    // `uuid` is the text of the transport's UUID, used in the completion's log line.
    explicit AuthenticatedFuture(std::string uuid) : uuid_(std::move(uuid)) {}

    // Logs the outcome at DEBUG, then completes the future (listeners run and waiters wake),
    // all under the future's lock.
    void done(bool success) override;

    // Completes with failure unless already done; the test and the completion are one step, so
    // a success that lands at the same moment is never overwritten. True when this call did it.
    bool failIfPending();

    const std::string& getUUID() const noexcept { return uuid_; }

private:
    const std::string uuid_;
};

}  // namespace brenlow::ssh
