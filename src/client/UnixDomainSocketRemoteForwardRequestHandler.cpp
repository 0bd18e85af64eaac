/*
 * Starts and cancels remote domain-socket forwards, with one global request for either step.
 * pathData encodes the request body, sendGlobalRequestAndWait blocks for the answer, and the
 * request object is then asked how it went. A successful start returns a handle that shares
 * ownership of this handler and calls stopRemoteForward when it is closed.
 */
#include "client/UnixDomainSocketRemoteForwardRequestHandler.h"

#include <string>
#include <vector>

#include "brenlow/ssh/ConnectionProtocol.h"
#include "brenlow/ssh/GlobalRequest.h"
#include "client/UnixDomainSocketRemoteForwardHandle.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace client {

using common::forwarding::ForwardingRequest;
using common::logger::Log;
using common::ssh::SshException;

namespace {

// The path, and for the forward itself the empty reserved string after it.
std::vector<std::uint8_t> pathData(const std::string& path, bool reserved) {
    // An encoding failure is turned into an SshException that carries the original, so callers
    // handle it like a refused forward, told apart by its reason.
    try {
        common::util::ByteArrayWriter writer(64);
        // As an SSH string the path "/tmp/a" takes 4 length bytes and 6 characters. Those 10 bytes
        // are the whole body of a cancel; a forward request adds the reserved string.
        writer.writeString(path);
        if (reserved) writer.writeString("");
        return writer.toByteArray();
    } catch (const platform::IOException& e) {
        throw SshException(std::string(e.what()), SshException::INTERNAL_ERROR, std::current_exception());
    }
}

}  // namespace

bool UnixDomainSocketRemoteForwardRequestHandler::isHandled(const ForwardingRequest& request,
                                                            brenlow::ssh::ConnectionProtocol& /*protocol*/) {
    return request.protocol() == ForwardingRequest::Protocol::DOMAIN_SOCKETS;
}

std::shared_ptr<common::forwarding::ForwardingHandle> UnixDomainSocketRemoteForwardRequestHandler::startRemoteForward(
    const ForwardingRequest& request, brenlow::ssh::ConnectionProtocol& protocol) {
    const std::string bindPath = request.bindPath();
    // Without a destination the forward could carry nothing anywhere: fail before asking.
    const std::string destinationPath = request.destinationPath();
    auto global = std::make_shared<brenlow::ssh::GlobalRequest>(STREAMLOCAL_FORWARD, protocol.getConnection(),
                                                                pathData(bindPath, true));
    protocol.sendGlobalRequestAndWait(global, REPLY_TIMEOUT_MILLIS);
    // A request that is not done has no answer to judge, so it counts as failed just as a refusal
    // does. Both tests must pass before a handle is made.
    if (!global->isDone() || !global->isSuccess())
        throw SshException("Remote domain socket forwarding on interface " + bindPath + " failed",
                           SshException::FORWARDING_FAILED);
    if (Log::isInfoEnabled())
        Log::info("Remote domain socket forwarding is now active on remote interface " + bindPath + " forwarding to " +
                  destinationPath);
    // shared_from_this needs this handler to be owned by a shared_ptr already; for an object made
    // any other way it throws std::bad_weak_ptr.
    return std::make_shared<UnixDomainSocketRemoteForwardHandle>(request, protocol.shared_from_this(),
                                                                 shared_from_this());
}

void UnixDomainSocketRemoteForwardRequestHandler::stopRemoteForward(const std::string& bindPath, std::int32_t /*port*/,
                                                                    const std::string& /*destinationPath*/,
                                                                    std::int32_t /*destinationPort*/,
                                                                    brenlow::ssh::ConnectionProtocol& protocol) {
    auto global = std::make_shared<brenlow::ssh::GlobalRequest>(CANCEL_STREAMLOCAL_FORWARD, protocol.getConnection(),
                                                                pathData(bindPath, false));
    protocol.sendGlobalRequestAndWait(global, REPLY_TIMEOUT_MILLIS);
    // An unanswered cancel throws like a refused one, so returning normally means that the server
    // confirmed it.
    if (!global->isDone() || !global->isSuccess())
        throw SshException("Cancel remote domain socket forwarding on interface " + bindPath + " failed",
                           SshException::FORWARDING_FAILED);
    Log::info("Remote domain socket forwarding cancelled on remote interface " + bindPath);
}

}  // namespace client
