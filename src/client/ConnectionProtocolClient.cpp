#include "client/ConnectionProtocolClient.h"

#include <utility>
#include <vector>

#include "brenlow/ssh/ChannelFactory.h"
#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "client/ClientStateListener.h"
#include "client/HostKeysGlobalRequestHandler.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "platform/Errors.h"

namespace client {

ConnectionProtocolClient::ConnectionProtocolClient(const std::shared_ptr<brenlow::ssh::SshTransport>& transport,
                                                   std::string username)
    : ConnectionProtocol(transport, std::move(username)) {}

SshClientContext& ConnectionProtocolClient::getContext() {
    return dynamic_cast<SshClientContext&>(ConnectionProtocol::getContext());
}

std::shared_ptr<brenlow::ssh::ChannelNG> ConnectionProtocolClient::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) {
    auto factory = getContext().getChannelFactory();
    if (!factory) {
        throw brenlow::ssh::UnsupportedChannelException(std::string(channelType) + " is not a supported channel type");
    }
    return factory->createChannel(channelType, std::move(connection));
}

void ConnectionProtocolClient::onStart() {
    SshClientContext& context = getContext();
    auto transport = getTransport();
    if (!transport) throw platform::IllegalStateException("The connection's transport has gone");
    // Attaches this service to the transport's Connection and completes its authenticated future;
    // a transport the manager does not know fails here and the failure goes to the caller.
    context.getConnectionManager().registerConnection(*transport, shared_from_this());

    addGlobalRequestHandler(std::make_shared<HostKeysGlobalRequestHandler>(*this));

    auto connection = getConnection();
    auto listeners = context.getStateListeners();
    if (!connection || listeners.empty()) return;
    addTask(common::ssh::ExecutorOperationSupport::eventsQueue(),
            std::make_shared<brenlow::ssh::ConnectionTaskWrapper>(connection,
                                                                  [listeners = std::move(listeners), connection] {
                                                                      // The connection service starting is the moment
                                                                      // the connection is usable.
                                                                      for (const auto& listener : listeners)
                                                                          listener->authenticated(connection);
                                                                  }));
}

bool ConnectionProtocolClient::processForward(common::forwarding::ForwardingRequest::Protocol /*protocol*/,
                                              common::util::ByteArrayReader& /*reader*/,
                                              common::util::ByteArrayWriter& /*response*/) {
    return false;
}

bool ConnectionProtocolClient::processForwardCancel(common::forwarding::ForwardingRequest::Protocol /*protocol*/,
                                                    common::util::ByteArrayReader& /*reader*/,
                                                    common::util::ByteArrayWriter& /*response*/) {
    return false;
}

}  // namespace client
