#pragma once
// The only session the proxy may open on the callback link: a "subsystem" request for the
// public-key subsystem ("publickey" or "publickey@vandyke.com", exactly) goes on to the
// library's session handling; every other request (shells, commands, terminals, environment,
// other subsystems) is refused with SSH_MSG_CHANNEL_FAILURE when a reply was asked for, and the
// channel stays open.
//
// Threads: requests arrive on the connection's incoming-message processing, one at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/UnsupportedSession.h"

namespace pellix::callback {

class Rfc4819OnlySession : public server::UnsupportedSession {
public:
    explicit Rfc4819OnlySession(const std::shared_ptr<brenlow::ssh::Connection>& connection);

    // No shell ever starts here.
    bool startShell() override { return false; }
    void onChannelRequest(const std::string& requestType, bool wantReply,
                          const std::optional<std::vector<std::uint8_t>>& data) override;

    // Whether the request names the public-key subsystem in its data.
    static bool isPublicKeySubsystemRequest(const std::string& requestType,
                                            const std::optional<std::vector<std::uint8_t>>& data);
};

}  // namespace pellix::callback
