#pragma once
// Answers the server's announcement of its host keys. The client keeps no updater for announced
// keys, so it refuses every announcement without reading the keys and never asks the server to
// prove them.
//
// Threads: runs on the connection's incoming-message processing.
#include <string>
#include <vector>

#include "brenlow/ssh/GlobalRequestHandler.h"

namespace client {

class ConnectionProtocolClient;

class HostKeysGlobalRequestHandler : public brenlow::ssh::GlobalRequestHandler {
public:
    static constexpr const char* HOSTKEYS_REQUEST = "hostkeys";
    static constexpr const char* HOSTKEYS_OPENSSH_REQUEST = "hostkeys-00@openssh.com";

    // `protocol` owns this handler (through its handler table) and so outlives it.
    explicit HostKeysGlobalRequestHandler(ConnectionProtocolClient& protocol) : protocol_(protocol) {}

    // Always false: the connection service then answers SSH_MSG_REQUEST_FAILURE if a reply was
    // asked for.
    bool processGlobalRequest(brenlow::ssh::GlobalRequest& request, brenlow::ssh::ConnectionProtocol& connection,
                              bool wantReply, common::util::ByteArrayWriter& response) override;
    // "hostkeys", "hostkeys-00@openssh.com".
    std::vector<std::string> supportedRequests() override;

private:
    // Kept for the day announced keys are taken up; unused while they are refused.
    [[maybe_unused]] ConnectionProtocolClient& protocol_;
};

}  // namespace client
