#pragma once
// Asks the server to listen on a TCP port for the client ("tcpip-forward") and to stop again
// ("cancel-tcpip-forward"). The server may choose the port when 0 is asked for; the handle then
// reports, and cancels with, the port the server chose.
//
// Threads: both calls run on the caller's thread and block until the server answers or the
// 60000 ms wait ends; the connection service lets one such request be outstanding at a time.
// Stateless. Made with std::make_shared: each handle keeps its handler.
#include <cstdint>
#include <memory>
#include <string>

#include "brenlow/ssh/RemoteForwardRequestHandler.h"

namespace client {

class DefaultRemoteForwardRequestHandler : public brenlow::ssh::RemoteForwardRequestHandler,
                                           public std::enable_shared_from_this<DefaultRemoteForwardRequestHandler> {
public:
    static constexpr const char* TCPIP_FORWARD = "tcpip-forward";
    static constexpr const char* CANCEL_TCPIP_FORWARD = "cancel-tcpip-forward";
    static constexpr std::int64_t REPLY_TIMEOUT_MILLIS = 60000;

    // TCP requests.
    bool isHandled(const common::forwarding::ForwardingRequest& request,
                   brenlow::ssh::ConnectionProtocol& protocol) override;
    // Answers a DefaultRemoteForwardHandle. Throws common::ssh::SshException "Remote forwarding
    // on interface <address>:<port> failed" (reason 14) when the server refuses or stays silent,
    // reason 5 when the request cannot be encoded; an unset part of the request throws the
    // request's own failure before anything is sent.
    std::shared_ptr<common::forwarding::ForwardingHandle> startRemoteForward(
        const common::forwarding::ForwardingRequest& request, brenlow::ssh::ConnectionProtocol& protocol) override;
    // Cancels the forward listening on the address and port. The destination is not sent.
    // Throws SshException "Cancel remote forwarding on interface <address>:<port> failed"
    // (reason 14), or reason 5 when the request cannot be encoded.
    void stopRemoteForward(const std::string& bindAddress, std::int32_t port, const std::string& destinationAddress,
                           std::int32_t destinationPort, brenlow::ssh::ConnectionProtocol& protocol);
};

}  // namespace client
