#include "callback/client/RefusingChannelFactory.h"

#include "brenlow/ssh/UnsupportedChannelException.h"

namespace callback::client {

std::shared_ptr<brenlow::ssh::ChannelNG> RefusingChannelFactory::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection>) {
    throw brenlow::ssh::UnsupportedChannelException(std::string(channelType) + " is not a supported channel type");
}

std::shared_ptr<common::ssh::Subsystem> RefusingChannelFactory::createSubsystem(
    std::string_view, const std::shared_ptr<server::SessionChannelNG>&) {
    throw brenlow::ssh::UnsupportedChannelException("No subsystem is enabled");
}

void RefusingChannelFactory::executeCommand(const std::shared_ptr<server::SessionChannelNG>&,
                                            const std::vector<std::string>&,
                                            const std::map<std::string, std::string>&) {
    throw brenlow::ssh::UnsupportedChannelException("Command execution is disabled");
}

}  // namespace callback::client
