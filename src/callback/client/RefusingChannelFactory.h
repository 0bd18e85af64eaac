#pragma once
// The channel factory a callback client starts with: the peer on the link is a remote party the
// node dialled, so nothing is served to it (no channel, hence no session and no subsystem, and no
// command) until an embedding installs a factory that grants what it means to offer.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/DefaultServerChannelFactory.h"

namespace callback::client {

class RefusingChannelFactory : public server::DefaultServerChannelFactory {
public:
    // Always brenlow::ssh::UnsupportedChannelException "<type> is not a supported channel type".
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;
    // Always brenlow::ssh::UnsupportedChannelException "No subsystem is enabled".
    std::shared_ptr<common::ssh::Subsystem> createSubsystem(
        std::string_view name, const std::shared_ptr<server::SessionChannelNG>& session) override;
    // Always brenlow::ssh::UnsupportedChannelException "Command execution is disabled".
    void executeCommand(const std::shared_ptr<server::SessionChannelNG>& session,
                        const std::vector<std::string>& arguments,
                        const std::map<std::string, std::string>& environment) override;
};

}  // namespace callback::client
