#include "server/DefaultServerChannelFactory.h"

#include <utility>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "common/ssh/Subsystem.h"

namespace server {

DefaultServerChannelFactory::DefaultServerChannelFactory() = default;
DefaultServerChannelFactory::~DefaultServerChannelFactory() = default;

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultServerChannelFactory::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) {
    return onCreateChannel(channelType, connection);
}

std::shared_ptr<common::ssh::Subsystem> DefaultServerChannelFactory::createSubsystem(
    std::string_view, const std::shared_ptr<SessionChannelNG>&) {
    throw brenlow::ssh::UnsupportedChannelException("");
}

void DefaultServerChannelFactory::executeCommand(const std::shared_ptr<SessionChannelNG>&,
                                                 const std::vector<std::string>& arguments,
                                                 const std::map<std::string, std::string>&) {
    if (arguments.empty()) throw brenlow::ssh::UnsupportedChannelException("No arguments provided");
    throw brenlow::ssh::UnsupportedChannelException("Command " + arguments.front() + " not found");
}

void DefaultServerChannelFactory::addListener(std::shared_ptr<brenlow::ssh::ChannelFactoryListener> listener) {
    if (!listener) return;
    std::lock_guard lock(listenersMutex_);
    listeners_.push_back(std::move(listener));
}

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultServerChannelFactory::onCreateChannel(
    std::string_view channelType, const std::shared_ptr<brenlow::ssh::Connection>&) {
    throw brenlow::ssh::UnsupportedChannelException(std::string(channelType) + " is not a supported channel type");
}

void DefaultServerChannelFactory::onChannelCreated(brenlow::ssh::ChannelNG& channel) {
    std::vector<std::shared_ptr<brenlow::ssh::ChannelFactoryListener>> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        listeners = listeners_;
    }
    for (const auto& listener : listeners)
        listener->onChannelCreated(channel);
}

}  // namespace server
