#pragma once
// The listening acceptor behind every local forward (and behind the listener a server opens for
// a peer's remote forward): a non-blocking listening socket served by the engine's accept
// threads; every connection it accepts is carried to the peer over a new channel of the
// acceptor's channel type. Subclasses choose the kind of socket (TCP or unix-domain), the
// address, the channel and the handle.
//
// Threads: bindInterface runs on the caller's thread (the forwarding manager serialises binds);
// finishAccept runs on the accept threads, possibly several at once for one socket (it is
// registered with every permanent accept thread, so an accept may find nothing waiting);
// stopListening may run on any thread. The fields set by bindInterface are written before the
// socket is registered and only read afterwards.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "brenlow/nio/ClientAcceptor.h"
#include "brenlow/ssh/ActiveTunnelManager.h"
#include "brenlow/ssh/ForwardingChannelFactory.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequest.h"
#include "platform/Resolver.h"

namespace platform {
class ServerSocketChannel;
class SocketChannel;
}  // namespace platform

namespace brenlow::ssh {

class ChannelNG;
class Connection;
class ConnectionProtocol;
class SshContext;

// Where a listening socket binds: a TCP address and port, or a unix-domain socket path.
using ListenAddress = std::variant<platform::InetSocketAddress, std::filesystem::path>;

class SocketListeningForwardingChannelFactoryImpl
    : public brenlow::nio::ClientAcceptor,
      public ForwardingChannelFactory,
      public std::enable_shared_from_this<SocketListeningForwardingChannelFactoryImpl> {
public:
    SocketListeningForwardingChannelFactoryImpl();
    ~SocketListeningForwardingChannelFactoryImpl() override;

    // Stores the request, protocol and channel type; makes the address and the socket, binds it
    // non-blocking with the context's forwarding backlog, registers it with the engine's accept
    // threads and answers createHandle(). Throws platform::IOException; a failure from the bind
    // on closes the socket first.
    std::shared_ptr<common::forwarding::ForwardingHandle> bindInterface(
        const common::forwarding::ForwardingRequest& request, const std::shared_ptr<ConnectionProtocol>& protocol,
        const std::string& channelType);

    // Closes the listening socket; a failure is logged at ERROR.
    void stopAccepting();
    // stopAccepting, then with killTunnels every channel opened through this acceptor.
    void stopListening(bool killTunnels);

    const std::shared_ptr<ActiveTunnelManager>& getTunnels() const noexcept { return tunnels_; }
    // Set by bindInterface (or by a subclass that knows its request at construction).
    const std::optional<common::forwarding::ForwardingRequest>& getRequest() const noexcept { return request_; }
    std::shared_ptr<platform::ServerSocketChannel> getListeningSocket() const noexcept { return socket_; }
    const std::optional<ListenAddress>& getBoundAddress() const noexcept { return boundAddress_; }
    // The connection protocol the forward belongs to; null once it has gone.
    std::shared_ptr<ConnectionProtocol> getConnectionProtocol() const { return protocol_.lock(); }

protected:
    // The listening machinery's hooks, in the order bindInterface and finishAccept use them.
    virtual ListenAddress createAddress(const common::forwarding::ForwardingRequest& request,
                                        ConnectionProtocol& protocol) = 0;
    // A new, unbound listening socket.
    virtual std::shared_ptr<platform::ServerSocketChannel> createSocketChannel() = 0;
    // The acceptor's own handle, made once the socket is bound and registered.
    virtual std::shared_ptr<common::forwarding::ForwardingHandle> createHandle() = 0;
    // Runs once the socket is bound, before anything can be accepted on it. Default: nothing.
    virtual void onBound() {}
    // Runs when bindInterface fails after createAddress, with the socket closed, so an acceptor
    // can undo what createAddress made. Must not throw. Default: nothing.
    virtual void onBindFailed() noexcept {}
    // Runs for each accepted (now non-blocking) socket before its channel is made.
    virtual void onAccept(const std::shared_ptr<platform::SocketChannel>& socket) = 0;
    // A new, unopened forwarding channel bound to the accepted socket.
    virtual std::shared_ptr<ChannelNG> createChannel(const std::string& channelType,
                                                     const std::shared_ptr<Connection>& connection,
                                                     const common::forwarding::ForwardingRequest& request,
                                                     const std::shared_ptr<platform::SocketChannel>& socket,
                                                     SshContext& context) = 0;

    // Accepts one connection and opens its channel; true once the listening socket has closed,
    // so the accept thread drops the registration. Failures are logged and the listener stays.
    bool finishAccept(const std::shared_ptr<platform::SelectionKey>& key,
                      const std::shared_ptr<brenlow::nio::ListeningInterface>& listeningInterface) override;

    void setRequest(common::forwarding::ForwardingRequest request) { request_ = std::move(request); }

private:
    void acceptOne();

    const std::shared_ptr<ActiveTunnelManager> tunnels_;
    std::optional<common::forwarding::ForwardingRequest> request_;
    // Weak: the protocol's connection holds this acceptor's handle until the forward closes.
    std::weak_ptr<ConnectionProtocol> protocol_;
    std::optional<ListenAddress> boundAddress_;
    std::string channelType_;
    std::shared_ptr<platform::ServerSocketChannel> socket_;
};

}  // namespace brenlow::ssh
