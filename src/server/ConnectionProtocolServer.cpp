#include "server/ConnectionProtocolServer.h"

#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "common/logger/Log.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "platform/Errors.h"
#include "server/DefaultServerChannelFactory.h"
#include "server/ServerConnectionStateListener.h"
#include "server/SshServerContext.h"
#include "server/TransportProtocolServer.h"

namespace server {

using common::logger::Log;

ConnectionProtocolServer::ConnectionProtocolServer(const std::shared_ptr<TransportProtocolServer>& transport,
                                                   std::string username)
    : ConnectionProtocol(std::static_pointer_cast<brenlow::ssh::SshTransport>(transport), std::move(username)),
      serverContext_(transport->getServerContext()) {}

ConnectionProtocolServer::~ConnectionProtocolServer() = default;

SshServerContext& ConnectionProtocolServer::getContext() {
    return serverContext_;
}

std::shared_ptr<brenlow::ssh::ChannelNG> ConnectionProtocolServer::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) {
    return serverContext_.getChannelFactory()->createChannel(channelType, std::move(connection));
}

void ConnectionProtocolServer::onStart() {
    auto transport = getTransport();
    if (!transport) throw platform::IllegalStateException("The connection's transport has gone");
    serverContext_.getConnectionManager().registerConnection(*transport, shared_from_this());

    auto connection = getConnection();
    if (!connection) return;
    auto listeners = serverContext_.getStateListeners();
    if (listeners.empty()) return;
    addTask(common::ssh::ExecutorOperationSupport::eventsQueue(),
            std::make_shared<brenlow::ssh::ConnectionTaskWrapper>(
                connection, [listeners = std::move(listeners), connection] {
                    for (const auto& listener : listeners) {
                        try {
                            listener->connectionServiceStarted(*connection);
                        } catch (const std::exception&) {
                            Log::error("A connection-state listener failed", std::current_exception());
                        }
                    }
                }));
}

bool ConnectionProtocolServer::processForward(common::forwarding::ForwardingRequest::Protocol,
                                              common::util::ByteArrayReader&, common::util::ByteArrayWriter&) {
    Log::debug("Refusing a forwarding request: remote forwarding is not served");
    return false;
}

bool ConnectionProtocolServer::processForwardCancel(common::forwarding::ForwardingRequest::Protocol,
                                                    common::util::ByteArrayReader&, common::util::ByteArrayWriter&) {
    return false;
}

}  // namespace server
