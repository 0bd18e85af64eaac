#pragma once
// Asks the server to listen on a unix-domain socket path for the client
// ("streamlocal-forward@openssh.com") and to stop again
// ("cancel-streamlocal-forward@openssh.com").
//
// Threads: as DefaultRemoteForwardRequestHandler. Stateless; made with std::make_shared.
#include <cstdint>
#include <memory>
#include <string>

#include "brenlow/ssh/RemoteForwardRequestHandler.h"

namespace client {

class UnixDomainSocketRemoteForwardRequestHandler
    : public brenlow::ssh::RemoteForwardRequestHandler,
      public std::enable_shared_from_this<UnixDomainSocketRemoteForwardRequestHandler> {
public:
    static constexpr const char* STREAMLOCAL_FORWARD = "streamlocal-forward@openssh.com";
    static constexpr const char* CANCEL_STREAMLOCAL_FORWARD = "cancel-streamlocal-forward@openssh.com";
    static constexpr std::int64_t REPLY_TIMEOUT_MILLIS = 60000;

    // Unix-domain socket requests.
    bool isHandled(const common::forwarding::ForwardingRequest& request,
                   brenlow::ssh::ConnectionProtocol& protocol) override;
    // Answers a UnixDomainSocketRemoteForwardHandle. Throws common::ssh::SshException "Remote
    // domain socket forwarding on interface <path> failed" (reason 14), or reason 5 when the
    // request cannot be encoded.
    std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForward(
        const common::forwarding::ForwardingRequest& request, brenlow::ssh::ConnectionProtocol& protocol) override;
    // Cancels the forward on the path; only the path is sent. Throws SshException "Cancel remote
    // domain socket forwarding on interface <path> failed" (reason 14), or reason 5.
    void stopRemoteForward(const std::string& bindPath, std::int32_t port, const std::string& destinationPath,
                           std::int32_t destinationPort, brenlow::ssh::ConnectionProtocol& protocol);
};

}  // namespace client
