#include "server/UnixDomainSocketServerRemoteForwardingChannelFactoryImpl.h"

#include <filesystem>
#include <system_error>

#include "brenlow/ssh/UnixDomainSocketRemoteForwardingChannel.h"
#include "common/events/EventCodes.h"
#include "common/logger/Log.h"

namespace server {

using common::logger::Log;

// A path the client named outlives the listener unless removed, and its file would refuse every
// later bind of the path. Removed on the first close only: by a later close the path may belong
// to another forward.
class UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::ServerListeningHandle
    : public UnixDomainSocketListeningHandle {
public:
    using UnixDomainSocketListeningHandle::close;
    using UnixDomainSocketListeningHandle::UnixDomainSocketListeningHandle;

    void close(bool killTunnels) override {
        const auto path = boundPath();
        UnixDomainSocketListeningHandle::close(killTunnels);
        if (closed_.exchange(true) || isTemporary() || !path) return;
        std::error_code error;
        // Only the socket: never a file or a link someone put there since.
        if (!std::filesystem::is_socket(std::filesystem::symlink_status(*path, error))) return;
        if (!std::filesystem::remove(*path, error) && error)
            Log::debug("Could not remove the forwarding socket {}: {}", *path, error.message());
    }

private:
    std::atomic<bool> closed_{false};
};

std::shared_ptr<common::forwarding::ForwardingHandle>
UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::createHandle() {
    // The base's handle knows whether the address was a temporary one.
    auto base = std::dynamic_pointer_cast<UnixDomainSocketListeningHandle>(
        UnixDomainSocketForwardingChannelFactory::createHandle());
    auto self = std::static_pointer_cast<UnixDomainSocketForwardingChannelFactory>(shared_from_this());
    return std::make_shared<ServerListeningHandle>(std::move(self), base && base->isTemporary());
}

std::string UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::getChannelType() {
    return brenlow::ssh::UnixDomainSocketRemoteForwardingChannel::CHANNEL_TYPE;
}

std::int32_t UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::getStartedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_REMOTE_STARTED;
}

std::int32_t UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::getStoppedEventCode() {
    return common::events::EventCodes::EVENT_FORWARDING_REMOTE_STOPPED;
}

std::shared_ptr<brenlow::ssh::ChannelNG> UnixDomainSocketServerRemoteForwardingChannelFactoryImpl::createChannel(
    const std::string& channelType, const std::shared_ptr<brenlow::ssh::Connection>& connection,
    const common::forwarding::ForwardingRequest& request, const std::shared_ptr<platform::SocketChannel>& socket,
    brenlow::ssh::SshContext& /*context*/) {
    return std::make_shared<brenlow::ssh::UnixDomainSocketRemoteForwardingChannel>(channelType, connection,
                                                                                   request.bindPath(), socket);
}

}  // namespace server
