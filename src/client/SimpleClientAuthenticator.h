#pragma once
// The base of the client's authenticators: the outcome operations the protocol client calls
// (success, partial success, failure) and cancellation by the user's side.
#include <atomic>
#include <string>
#include <vector>

#include "client/ClientAuthenticator.h"

namespace client {

class SimpleClientAuthenticator : public ClientAuthenticator {
public:
    // Consumes nothing.
    bool processMessage(common::util::ByteArrayReader& reader) override;
    bool isCancelled() const override { return cancelled_.load(); }

    void failure();
    // A full success: no method needs to follow.
    void success();
    // A success after which the server asks for the given methods (partial) or none.
    // Either way the future completes with success.
    void success(bool partial, std::vector<std::string> methods);
    void cancel();

    // Empty after a full success; the server's list after a partial one.
    std::vector<std::string> getContinuingMethods() const;
    // True once a success left methods to continue with: the user is not authenticated yet.
    bool isPartialSuccess() const noexcept { return partial_.load(); }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> partial_{false};
    std::vector<std::string> continuingMethods_;  // guarded by the future's lock
};

}  // namespace client
