#include "client/ConnectionProtocolClient.h"

#include <utility>
#include <vector>

#include "brenlow/ssh/ChannelFactory.h"
#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ConnectionTaskWrapper.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/SshTransport.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "client/ClientStateListener.h"
#include "client/HostKeysGlobalRequestHandler.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/logger/Log.h"
#include "common/permissions/UnauthorizedException.h"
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

namespace {

using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRole;
using common::forwarding::ForwardingType;
using common::logger::Log;

// The forwarding policy's verdict on binding the request; a refusal is logged and thrown.
void checkBindAllowed(SshClientContext& context, brenlow::ssh::Connection* connection, ForwardingType type,
                      const ForwardingRequest& request) {
    if (context.getForwardingPolicy()->validate(connection, ForwardingRole::BIND, type, request)) return;
    if (Log::isInfoEnabled()) Log::info("User not permitted to forward on " + request.toString());
    throw common::permissions::UnauthorizedException("");
}

}  // namespace

std::shared_ptr<common::forwarding::ForwardingHandle> ConnectionProtocolClient::bindLocal(
    const ForwardingRequest& request) {
    if (Log::isInfoEnabled()) Log::info("Requesting local forwarding on " + request.toString());
    auto connection = getConnection();
    checkBindAllowed(getContext(), connection.get(), ForwardingType::LOCAL, request);
    if (!connection) throw platform::IllegalStateException("Not connected.");
    auto handle = getContext().getForwardingManager().bindLocal(request, connection);
    if (Log::isInfoEnabled()) Log::info("Local forwarding is now active on local interface " + handle->toString());
    return handle;
}

std::shared_ptr<common::forwarding::ForwardingHandle> ConnectionProtocolClient::bindRemote(
    const ForwardingRequest& request) {
    if (Log::isInfoEnabled()) Log::info("Requesting remote forwarding on " + request.toString());
    auto connection = getConnection();
    checkBindAllowed(getContext(), connection.get(), ForwardingType::REMOTE, request);
    auto handle = getContext().getForwardingManager().bindRemote(request, shared_from_this());
    if (Log::isInfoEnabled()) Log::info("Remote forwarding is now active on local interface " + handle->toString());
    return handle;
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
