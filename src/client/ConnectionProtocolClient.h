#pragma once
// The client's end of the "ssh-connection" service, one per authenticated connection. The
// authentication client makes it on success, makes it the transport's active service and starts
// it; starting registers it with the client's connection manager, which completes the
// connection's authenticated future.
//
// On top of the shared connection service it refuses what a server has no business asking of a
// client: announced host keys are not taken up, forwarding requests from the server are refused,
// and the channels the server opens go through the context's channel factory.
//
// Threads: onStart and the request hooks run on the transport's incoming-message processing,
// like the rest of the base's dispatch. The state listeners are told on the events queue.
// bindLocal and bindRemote run on the caller's thread; a remote bind blocks until the server
// answers (up to 60000 ms).
#include <memory>
#include <string>
#include <string_view>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/SshClientContext.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequest.h"

namespace client {

class ConnectionProtocolClient : public brenlow::ssh::ConnectionProtocol {
public:
    ConnectionProtocolClient(const std::shared_ptr<brenlow::ssh::SshTransport>& transport, std::string username);

    // The transport's context. A transport made with any other kind of context is a programming
    // error: std::bad_cast.
    SshClientContext& getContext() override;
    // The context's channel factory decides; without one every type is refused
    // (UnsupportedChannelException).
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;

    // Listens here and carries each accepted connection to the server, once the context's
    // forwarding policy allows the LOCAL bind. Throws common::permissions::UnauthorizedException
    // (no message) when it refuses, and the forwarding manager's SshException unchanged.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindLocal(
        const common::forwarding::ForwardingRequest& request);
    // Asks the server to listen and carries its connections back here, once the policy allows the
    // REMOTE bind. Failures as bindLocal, including the remote-forward handlers' SshException.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindRemote(
        const common::forwarding::ForwardingRequest& request);

protected:
    // Registers with the context's connection manager (its failure passes out), adds the host-key
    // handler and queues the state listeners' notice. Throws platform::IllegalStateException when
    // the transport is already gone.
    void onStart() override;
    void onStop() override {}
    // The server may not make the client listen or stop listening: always refused, nothing written.
    bool processForward(common::forwarding::ForwardingRequest::Protocol protocol, common::util::ByteArrayReader& reader,
                        common::util::ByteArrayWriter& response) override;
    bool processForwardCancel(common::forwarding::ForwardingRequest::Protocol protocol,
                              common::util::ByteArrayReader& reader, common::util::ByteArrayWriter& response) override;
};

}  // namespace client
