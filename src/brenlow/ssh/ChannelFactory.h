#pragma once
// Makes the channel for a type the peer opens. Refuses an unknown type with
// UnsupportedChannelException, a forbidden one with
// common::permissions::PermissionDeniedException, or any with ChannelOpenException.
#include <memory>
#include <string_view>

namespace brenlow::ssh {

class ChannelNG;
class Connection;

class ChannelFactory {
public:
    virtual ~ChannelFactory() = default;
    virtual std::shared_ptr<ChannelNG> createChannel(std::string_view channelType,
                                                     std::shared_ptr<Connection> connection) = 0;
};

// Told about every channel a server-side factory creates.
class ChannelFactoryListener {
public:
    virtual ~ChannelFactoryListener() = default;
    virtual void onChannelCreated(ChannelNG& channel) = 0;
};

}  // namespace brenlow::ssh
