/*
 * Starts and cancels TCP forwards on the server by sending global requests and waiting for each
 * answer. startRemoteForward encodes the bind address and port, sends them, works out the bound
 * port and returns a handle that holds this handler. Closing that handle leads back to
 * stopRemoteForward with the same address and the bound port. No state is kept between the calls;
 * what a cancel needs travels in the handle.
 */
#include "client/DefaultRemoteForwardRequestHandler.h"

#include <string>
#include <vector>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "client/DefaultRemoteForwardHandle.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace client {

using common::forwarding::ForwardingRequest;
using common::logger::Log;
using common::ssh::SshException;

namespace {

// string address, uint32 port: the data of both the forward and its cancel.
std::vector<std::uint8_t> addressAndPort(const std::string& address, std::int32_t port) {
    try {
        common::util::ByteArrayWriter writer(64);
        writer.writeString(address);
        writer.writeInt(port);
        return writer.toByteArray();
    } catch (const platform::IOException& e) {
        throw SshException(std::string(e.what()), SshException::INTERNAL_ERROR, std::current_exception());
    }
}

}  // namespace

bool DefaultRemoteForwardRequestHandler::isHandled(const ForwardingRequest& request,
                                                   brenlow::ssh::ConnectionProtocol& /*protocol*/) {
    return request.protocol() == ForwardingRequest::Protocol::TCP;
}

std::shared_ptr<common::forwarding::ForwardingHandle> DefaultRemoteForwardRequestHandler::startRemoteForward(
    const ForwardingRequest& request, brenlow::ssh::ConnectionProtocol& protocol) {
    // All four parts are read before sending. The destination is not part of the message, but an
    // incomplete request must fail before the server starts to listen.
    const std::string bindAddress = request.bindAddress();
    const std::int32_t bindPort = request.bindPort();
    const std::string destinationAddress = request.destinationAddress();
    const std::int32_t destinationPort = request.destinationPort();

    auto global = std::make_shared<brenlow::ssh::GlobalRequest>(TCPIP_FORWARD, protocol.getConnection(),
                                                                addressAndPort(bindAddress, bindPort));
    protocol.sendGlobalRequestAndWait(global, REPLY_TIMEOUT_MILLIS);
    // The wait itself does not report the outcome here: isDone tells whether an answer came and
    // isSuccess whether the server agreed. Both are needed before a handle may exist.
    if (!global->isDone() || !global->isSuccess()) {
        throw SshException("Remote forwarding on interface " + bindAddress + ":" + std::to_string(bindPort) + " failed",
                           SshException::FORWARDING_FAILED);
    }

    // A server asked for port 0 answers with the port it chose; the forwarded-tcpip opens it
    // sends later name that port, and so must the cancel.
    std::int32_t boundPort = bindPort;
    const auto reply = global->getData();
    // Without at least 4 bytes of reply data the requested port stands: 8080 with an empty reply
    // stays 8080, while port 0 with reply bytes 00 00 9C 40 becomes 40000.
    if (reply && reply->size() >= 4)
        boundPort = static_cast<std::int32_t>(common::util::ByteArrayReader::readInt(*reply, 0));

    Log::info("Remote forwarding is now active on remote interface {}", request.toString());
    // Both shared_from_this calls need objects already owned by a shared_ptr. The handle keeps the
    // handler alive but holds the protocol only weakly.
    return std::make_shared<DefaultRemoteForwardHandle>(request, bindAddress, destinationAddress,
                                                        protocol.shared_from_this(), shared_from_this(), boundPort,
                                                        destinationPort);
}

// The port must be the bound one, because the server finds the forward by address and port alone.
void DefaultRemoteForwardRequestHandler::stopRemoteForward(const std::string& bindAddress, std::int32_t port,
                                                           const std::string& /*destinationAddress*/,
                                                           std::int32_t /*destinationPort*/,
                                                           brenlow::ssh::ConnectionProtocol& protocol) {
    auto global = std::make_shared<brenlow::ssh::GlobalRequest>(CANCEL_TCPIP_FORWARD, protocol.getConnection(),
                                                                addressAndPort(bindAddress, port));
    protocol.sendGlobalRequestAndWait(global, REPLY_TIMEOUT_MILLIS);
    const std::string where = bindAddress + ":" + std::to_string(port);
    // A refusal and a missing answer both throw, so the line logged below means the server
    // confirmed the cancel.
    if (!global->isDone() || !global->isSuccess())
        throw SshException("Cancel remote forwarding on interface " + where + " failed",
                           SshException::FORWARDING_FAILED);
    Log::info("Remote forwarding cancelled on remote interface " + where);
}

}  // namespace client
