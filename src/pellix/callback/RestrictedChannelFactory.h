#pragma once
// What the proxy may open on the callback link, and nothing more: sessions that can only run the
// public-key subsystem, and, when there are trusted targets, "direct-tcpip" channels that reach
// only those targets. Every other channel type is refused as unknown, every other subsystem and
// every command as well. The subsystem itself is made by a default factory held as the delegate.
//
// Threads: called from the connection tasks of every link at once; it reads only its own
// immutable state.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/callback/TargetRedirect.h"
#include "pellix/callback/TrustedTargetSet.h"
#include "server/DefaultServerChannelFactory.h"

namespace pellix::callback {

class RestrictedChannelFactory : public server::DefaultServerChannelFactory {
public:
    static constexpr std::string_view SESSION_ONLY = "Only the public key subsystem session is enabled";
    static constexpr std::string_view SESSION_AND_TARGETS =
        "Only the trusted MCP direct TCP channel and public key subsystem session are enabled";
    static constexpr std::string_view SUBSYSTEM_ONLY = "Only the public key subsystem is enabled";
    static constexpr std::string_view NO_COMMANDS = "Command execution is disabled";

    // `redirect`: where the "direct-tcpip" channels to one of the targets really connect.
    explicit RestrictedChannelFactory(TrustedTargetSet targets, std::optional<TargetRedirect> redirect = std::nullopt);

    // An Rfc4819OnlySession for "session"; a TrustedLocalForwardingChannel for "direct-tcpip"
    // when there are targets. Anything else: brenlow::ssh::UnsupportedChannelException with the
    // refusal text above (the peer sees only "Unknown channel type <type>").
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;
    // The delegate's public-key subsystem for "publickey" and "publickey@vandyke.com";
    // UnsupportedChannelException "Only the public key subsystem is enabled" for any other name.
    std::shared_ptr<common::ssh::Subsystem> createSubsystem(
        std::string_view name, const std::shared_ptr<server::SessionChannelNG>& session) override;
    // Always UnsupportedChannelException "Command execution is disabled".
    void executeCommand(const std::shared_ptr<server::SessionChannelNG>& session,
                        const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment) override;

    const TrustedTargetSet& targets() const noexcept { return targets_; }

private:
    const std::shared_ptr<server::DefaultServerChannelFactory> delegate_;
    const TrustedTargetSet targets_;
    const std::optional<TargetRedirect> redirect_;
};

}  // namespace pellix::callback
