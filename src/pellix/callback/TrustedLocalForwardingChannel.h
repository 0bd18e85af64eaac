#pragma once
// The node's end of a "direct-tcpip" channel the proxy opens: it reads the destination before
// anything else and refuses one that is not a trusted local MCP endpoint without opening a
// socket or resolving a name; a trusted one goes on to the library's forwarding channel, whose
// permission check confirms the destination it read again against the same targets.
//
// Threads: openChannel runs on the connection's task for the incoming open; the channel only
// reads its own immutable copy of the targets.
#include <memory>
#include <optional>
#include <vector>

#include "brenlow/ssh/LocalForwardingChannel.h"
#include "pellix/callback/TargetRedirect.h"
#include "pellix/callback/TrustedTargetSet.h"
#include "platform/Resolver.h"

namespace pellix::callback {

class TrustedLocalForwardingChannel : public brenlow::ssh::LocalForwardingChannel {
public:
    TrustedLocalForwardingChannel(const std::shared_ptr<brenlow::ssh::Connection>& connection, TrustedTargetSet targets,
                                  std::optional<TargetRedirect> redirect = std::nullopt);

    // brenlow::ssh::ChannelOpenException reason 2 "Invalid direct-tcpip request" when the data
    // holds no destination host and port, reason 1 "Direct-tcpip destination is not trusted"
    // for any other destination than a trusted target; otherwise as the library's channel.
    std::optional<std::vector<std::uint8_t>> openChannel(
        const std::optional<std::vector<std::uint8_t>>& requestData) override;

protected:
    // The destination read for the connect must be a trusted target, and the context's
    // forwarding policy must agree.
    bool checkPermissions() override;
    // The redirect's address when the destination is its target, else the destination's own.
    brenlow::ssh::ConnectAddress createSocketAddress() override;

private:
    const TrustedTargetSet targets_;
    const std::optional<TargetRedirect> redirect_;
};

}  // namespace pellix::callback
