#pragma once
// The server's end of "ssh-connection" (RFC 4254), one per authenticated connection. The
// authentication service makes it with the authenticated user name once SUCCESS is out, and the
// transport makes it the active service and starts it; starting registers it with the "server"
// connection manager (which completes the connection's authenticated future) and tells the
// context's connection-state listeners.
//
// Not served yet: channels (every SSH_MSG_CHANNEL_OPEN is refused with the base's failure
// answer), remote forwarding ("tcpip-forward" and its kin are refused), the future host-key
// announcement and its proofs.
//
// Threads: onStart and the request hooks run on the transport's ordered service queue; the
// listeners are told on the connection's events queue.
#include <memory>
#include <string>
#include <string_view>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "server/SshServerContext.h"

namespace server {

class TransportProtocolServer;

class ConnectionProtocolServer : public brenlow::ssh::ConnectionProtocol {
public:
    ConnectionProtocolServer(const std::shared_ptr<TransportProtocolServer>& transport, std::string username);
    ~ConnectionProtocolServer() override;

    SshServerContext& getContext() override;
    // Whatever the context's channel factory makes for the type, or its refusal.
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;

protected:
    // Registers with the context's connection manager (its failure passes out) and queues the
    // listeners' notice. Throws platform::IllegalStateException when the transport is gone.
    void onStart() override;
    void onStop() override {}
    // Refused, nothing written.
    bool processForward(common::forwarding::ForwardingRequest::Protocol protocol, common::util::ByteArrayReader& reader,
                        common::util::ByteArrayWriter& response) override;
    bool processForwardCancel(common::forwarding::ForwardingRequest::Protocol protocol,
                              common::util::ByteArrayReader& reader, common::util::ByteArrayWriter& response) override;

private:
    SshServerContext& serverContext_;
};

}  // namespace server
