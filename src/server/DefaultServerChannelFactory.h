#pragma once
// Decides what serves what a client opens on the server: the channel of each SSH_MSG_CHANNEL_OPEN
// ("session", "direct-tcpip", "direct-streamlocal@openssh.com"), the subsystem of each
// "subsystem" request on a session ("sftp", "publickey", "publickey@vandyke.com") and the command
// of each "exec" request (none is registered, so every command is refused). Names are matched
// exactly, case included.
//
// An embedding narrows or widens this by subclassing and overriding the three virtual
// operations; the server context holds one factory (SshServerContext::setChannelFactory).
//
// Threads: called from the message handling of many connections at once; the command registry
// and the listener list have their own locks, never held while calling out.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ChannelFactory.h"

namespace common::ssh {
class Subsystem;
}

namespace server {

class SessionChannelNG;

class DefaultServerChannelFactory : public brenlow::ssh::ChannelFactory {
public:
    DefaultServerChannelFactory();
    ~DefaultServerChannelFactory() override;

    // A new, unopened channel for the type. Any other type: brenlow::ssh::UnsupportedChannelException
    // "<type> is not a supported channel type".
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;
    // A new subsystem already initialised for the session. An unknown name, or an init that
    // fails: brenlow::ssh::UnsupportedChannelException.
    virtual std::shared_ptr<common::ssh::Subsystem> createSubsystem(std::string_view name,
                                                                    const std::shared_ptr<SessionChannelNG>& session);
    // Runs an "exec" request through the command registry. Refuses with
    // brenlow::ssh::UnsupportedChannelException "No arguments provided" or "Command <name> not found".
    virtual void executeCommand(const std::shared_ptr<SessionChannelNG>& session,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment);

    // Told about every channel this factory creates, in registration order.
    void addListener(std::shared_ptr<brenlow::ssh::ChannelFactoryListener> listener);

protected:
    std::shared_ptr<brenlow::ssh::ChannelNG> createSessionChannel(
        const std::shared_ptr<brenlow::ssh::Connection>& connection);
    std::shared_ptr<brenlow::ssh::ChannelNG> createLocalForwardingChannel(
        const std::shared_ptr<brenlow::ssh::Connection>& connection);
    std::shared_ptr<brenlow::ssh::ChannelNG> createDirectStreamLocalForwardingChannel(
        const std::shared_ptr<brenlow::ssh::Connection>& connection);
    // Any other channel type: refused.
    std::shared_ptr<brenlow::ssh::ChannelNG> onCreateChannel(
        std::string_view channelType, const std::shared_ptr<brenlow::ssh::Connection>& connection);
    void onChannelCreated(brenlow::ssh::ChannelNG& channel);
    std::shared_ptr<common::ssh::Subsystem> createSftpSubsystem(const std::shared_ptr<SessionChannelNG>& session);
    std::shared_ptr<common::ssh::Subsystem> createPublicKeySubsystem(const std::shared_ptr<SessionChannelNG>& session);

private:
    std::mutex listenersMutex_;
    std::vector<std::shared_ptr<brenlow::ssh::ChannelFactoryListener>> listeners_;  // guarded
};

}  // namespace server
