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
#include <memory>
#include <string>
#include <string_view>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/SshClientContext.h"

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
