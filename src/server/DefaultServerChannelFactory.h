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
//
// The public-key subsystem is not wired yet: "publickey" and "publickey@vandyke.com" are refused
// until its implementation is linked into this library.
#include <functional>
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

// A command an "exec" request may run, made afresh for each request by the maker registered under
// its name.
class ExecutableCommand {
public:
    virtual ~ExecutableCommand() = default;
    // Runs the command on the session; the arguments include the command's name first. A refusal
    // is brenlow::ssh::UnsupportedChannelException or common::permissions::PermissionDeniedException.
    virtual void execute(const std::shared_ptr<SessionChannelNG>& session, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment) = 0;
};

class DefaultServerChannelFactory : public brenlow::ssh::ChannelFactory {
public:
    DefaultServerChannelFactory();
    ~DefaultServerChannelFactory() override;

    // A new, unopened channel for the type. Any other type: brenlow::ssh::UnsupportedChannelException
    // "<type> is not a supported channel type".
    std::shared_ptr<brenlow::ssh::ChannelNG> createChannel(
        std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) override;
    // A new subsystem already initialised for the session. An unknown name, or an init that
    // fails with an I/O failure: brenlow::ssh::UnsupportedChannelException without a message. A
    // refusal of init (common::permissions::PermissionDeniedException: no file system for this
    // session, say) passes unchanged.
    virtual std::shared_ptr<common::ssh::Subsystem> createSubsystem(std::string_view name,
                                                                    const std::shared_ptr<SessionChannelNG>& session);
    // Runs an "exec" request through the command registry. Refuses with
    // brenlow::ssh::UnsupportedChannelException "No arguments provided" or "Command <name> not found".
    virtual void executeCommand(const std::shared_ptr<SessionChannelNG>& session,
                                const std::vector<std::string>& arguments,
                                const std::map<std::string, std::string>& environment);

    // Told about every channel this factory creates, in registration order.
    void addListener(std::shared_ptr<brenlow::ssh::ChannelFactoryListener> listener);

    using CommandMaker = std::function<std::unique_ptr<ExecutableCommand>()>;
    // Files the maker under the exact name, replacing an earlier one. Nothing is registered by
    // default, so every "exec" is refused.
    void registerCommand(std::string name, CommandMaker maker);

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
    std::mutex commandsMutex_;
    std::map<std::string, CommandMaker, std::less<>> commands_;  // guarded by commandsMutex_
    std::mutex listenersMutex_;
    std::vector<std::shared_ptr<brenlow::ssh::ChannelFactoryListener>> listeners_;  // guarded
};

}  // namespace server
