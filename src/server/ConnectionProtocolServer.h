#pragma once
// The server's end of "ssh-connection" (RFC 4254), one per authenticated connection. The
// authentication service makes it with the authenticated user name once SUCCESS is out, and the
// transport makes it the active service and starts it. Starting registers it with the "server"
// connection manager (which completes the connection's authenticated future), installs the
// host-key proof handler, and then, on the connection's events queue, announces the server's
// host keys and tells the context's connection-state listeners.
//
// Beyond the common engine it serves channel opens (through the context's channel factory),
// remote forwards ("tcpip-forward", "streamlocal-forward@openssh.com" and their cancels, under
// the context's ForwardingPolicy and StreamLocalForwardingPolicy) and host-key rotation: the
// "hostkeys-00@openssh.com" announcement and the "hostkeys-prove-00@openssh.com" proofs.
//
// Threads: onStart and the request hooks run on the transport's ordered service queue; the
// announcement and the listeners' notice run on the connection's events queue. The announced
// keys are written by the one and read by the other under announcedMutex_, so a proof sees
// either no announcement or a whole one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/GlobalRequestHandler.h"
#include "common/ssh/components/SshKeyPair.h"
#include "server/SshServerContext.h"

namespace server {

class TransportProtocolServer;

class ConnectionProtocolServer : public brenlow::ssh::ConnectionProtocol {
public:
    // What the server sends, with want-reply false, to list its host keys (an OpenSSH extension).
    static constexpr std::string_view HOSTKEYS_REQUEST = "hostkeys-00@openssh.com";
    // The proof request, by its full name and by the short name some clients send.
    static constexpr std::string_view HOSTKEYS_PROVE_REQUEST = "hostkeys-prove-00@openssh.com";
    static constexpr std::string_view HOSTKEYS_PROVE_SHORT_REQUEST = "hostkeys-prove";
    // What a proof asked by the short name signs in place of the request name.
    static constexpr std::string_view HOSTKEYS_PROVE_SHORT_SIGNED_NAME = "hostkeys-prove-0";

    class HostKeysProveGlobalRequestHandler;

    ConnectionProtocolServer(const std::shared_ptr<TransportProtocolServer>& transport, std::string username);
    ~ConnectionProtocolServer() override;

    SshServerContext& getContext() override;
    // Whatever the context's channel factory makes for the type, or its refusal.
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;
    // Null once the transport is gone.
    std::shared_ptr<TransportProtocolServer> getServerTransport() const;

    // Sends HOSTKEYS_REQUEST listing every host key the server holds and every future host key,
    // each key once however many algorithm names it is held under, and remembers them for the
    // proofs; also without future keys, so a client learns the key types it did not negotiate.
    // Failures are logged, never thrown.
    void advertiseFutureHostKeys();
    // A copy of the keys the last announcement listed, in its order.
    std::vector<common::ssh::components::SshKeyPair> getAdvertisedHostKeys() const;

    // What a host-key proof signs: string(name), string(session identifier), string(key blob).
    static std::vector<std::uint8_t> createHostKeysProofPayload(std::string_view name,
                                                                std::span<const std::uint8_t> sessionIdentifier,
                                                                std::span<const std::uint8_t> publicKeyBlob);

protected:
    // Registers with the context's connection manager (its failure passes out), installs the
    // proof handler and queues the announcement and the listeners' notice. Throws
    // platform::IllegalStateException when the transport is gone.
    void onStart() override;
    void onStop() override {}
    // Binds a listener for the client under the forwarding policy. A refusal, a path outside the
    // stream-local directory and a bind that fails (address in use, unresolvable, conflicting)
    // all answer failure and keep the connection; a truncated request throws the reader's
    // platform::IOException, which ends it.
    bool processForward(common::forwarding::ForwardingRequest::Protocol protocol, common::util::ByteArrayReader& reader,
                        common::util::ByteArrayWriter& response) override;
    // Closes one of this connection's listeners: for TCP the one asked for with this address and
    // port, or, when it was asked for with port 0, the one actually listening on this port.
    bool processForwardCancel(common::forwarding::ForwardingRequest::Protocol protocol,
                              common::util::ByteArrayReader& reader, common::util::ByteArrayWriter& response) override;

private:
    // The signature algorithm that proves a key: the key's own, except that an RSA key signs
    // with the RSA algorithm the key exchange negotiated, or else rsa-sha2-512, never SHA-1.
    std::string proofSigningAlgorithm(const common::ssh::components::SshPublicKey& key) const;

    SshServerContext& serverContext_;
    mutable std::mutex announcedMutex_;
    std::vector<common::ssh::components::SshKeyPair> announced_;  // guarded by announcedMutex_
};

// Answers the client's request that the server prove it holds the private halves of keys it
// announced; registered on its connection service under both request names.
class ConnectionProtocolServer::HostKeysProveGlobalRequestHandler : public brenlow::ssh::GlobalRequestHandler {
public:
    // `protocol` holds this handler in its handler table and so outlives it.
    explicit HostKeysProveGlobalRequestHandler(ConnectionProtocolServer& protocol) : protocol_(protocol) {}

    // One signature blob per requested key, in request order. Fails before any announcement,
    // for a key the announcement did not list, for data that does not parse and when signing
    // fails; no keys at all is success with empty data.
    bool processGlobalRequest(brenlow::ssh::GlobalRequest& request, brenlow::ssh::ConnectionProtocol& connection,
                              bool wantReply, common::util::ByteArrayWriter& response) override;
    // "hostkeys-prove", "hostkeys-prove-00@openssh.com".
    std::vector<std::string> supportedRequests() override;

private:
    ConnectionProtocolServer& protocol_;
};

}  // namespace server
