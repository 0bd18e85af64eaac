#include "client/HostKeysGlobalRequestHandler.h"

#include "client/ConnectionProtocolClient.h"
#include "common/logger/Log.h"

namespace client {

using common::logger::Log;

bool HostKeysGlobalRequestHandler::processGlobalRequest(brenlow::ssh::GlobalRequest& /*request*/,
                                                        brenlow::ssh::ConnectionProtocol& /*connection*/,
                                                        bool /*wantReply*/,
                                                        common::util::ByteArrayWriter& /*response*/) {
    // No updater exists for announced keys, so they are neither read nor proved nor stored.
    Log::debug("Remote server sent updated host keys but HostKeyUpdater is not configured");
    return false;
}

std::vector<std::string> HostKeysGlobalRequestHandler::supportedRequests() {
    return {HOSTKEYS_REQUEST, HOSTKEYS_OPENSSH_REQUEST};
}

}  // namespace client
