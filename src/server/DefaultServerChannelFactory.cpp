/*
 * Turns the names a client sends into objects: channel types into channels, subsystem names into
 * subsystems, command names into registered commands. createChannel picks a helper by type, then
 * shows the new channel to the listeners before the caller gets it. createSubsystem and
 * executeCommand work on a session that already exists. A name that nothing serves ends in an
 * UnsupportedChannelException, not in a null result. A command's maker and the listener list are
 * copied out under their own mutex, so makers, commands and listeners run with no lock held.
 */
#include "server/DefaultServerChannelFactory.h"

#include <utility>

#include "brenlow/ssh/ChannelNG.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/LocalForwardingChannel.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/UnixDomainSocketLocalForwardingChannel.h"
#include "brenlow/ssh/UnsupportedChannelException.h"
#include "common/logger/Log.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Subsystem.h"
#include "platform/Errors.h"
#include "server/SessionChannelNG.h"
#include "server/UnsupportedSession.h"

namespace server {

using brenlow::ssh::UnsupportedChannelException;
using common::logger::Log;

namespace {

constexpr std::string_view SESSION = "session";
constexpr std::string_view SFTP = "sftp";
constexpr std::string_view PUBLICKEY = "publickey";
constexpr std::string_view PUBLICKEY_VANDYKE = "publickey@vandyke.com";

}  // namespace

DefaultServerChannelFactory::DefaultServerChannelFactory() = default;
DefaultServerChannelFactory::~DefaultServerChannelFactory() = default;

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultServerChannelFactory::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) {
    std::shared_ptr<brenlow::ssh::ChannelNG> channel;
    if (channelType == SESSION)
        channel = createSessionChannel(connection);
    else if (channelType == brenlow::ssh::LocalForwardingChannel::CHANNEL_TYPE)
        channel = createLocalForwardingChannel(connection);
    else if (channelType == brenlow::ssh::UnixDomainSocketLocalForwardingChannel::CHANNEL_TYPE)
        channel = createDirectStreamLocalForwardingChannel(connection);
    else
        channel = onCreateChannel(channelType, connection);
    // An unsupported type has already thrown by now, so listeners hear only of channels that
    // exist. An exception from a listener reaches the caller in place of the channel.
    if (channel) onChannelCreated(*channel);
    return channel;
}

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultServerChannelFactory::createSessionChannel(
    const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    return std::make_shared<UnsupportedSession>(connection, std::string(UnsupportedSession::DEFAULT_MESSAGE));
}

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultServerChannelFactory::createLocalForwardingChannel(
    const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    return std::make_shared<brenlow::ssh::LocalForwardingChannel>(brenlow::ssh::LocalForwardingChannel::CHANNEL_TYPE,
                                                                  connection);
}

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultServerChannelFactory::createDirectStreamLocalForwardingChannel(
    const std::shared_ptr<brenlow::ssh::Connection>& connection) {
    return std::make_shared<brenlow::ssh::UnixDomainSocketLocalForwardingChannel>(
        brenlow::ssh::UnixDomainSocketLocalForwardingChannel::CHANNEL_TYPE, connection);
}

std::shared_ptr<brenlow::ssh::ChannelNG> DefaultServerChannelFactory::onCreateChannel(
    std::string_view channelType, const std::shared_ptr<brenlow::ssh::Connection>&) {
    throw UnsupportedChannelException(std::string(channelType) + " is not a supported channel type");
}

std::shared_ptr<common::ssh::Subsystem> DefaultServerChannelFactory::createSubsystem(
    std::string_view name, const std::shared_ptr<SessionChannelNG>& session) {
    // Checked before the name, so a null session raises NullPointerException even when the name is
    // unknown too.
    if (!session) throw platform::NullPointerException("session");
    if (name == SFTP) return createSftpSubsystem(session);
    if (name == PUBLICKEY || name == PUBLICKEY_VANDYKE) return createPublicKeySubsystem(session);
    throw UnsupportedChannelException("");
}

std::shared_ptr<common::ssh::Subsystem> DefaultServerChannelFactory::createSftpSubsystem(
    const std::shared_ptr<SessionChannelNG>& session) {
    auto subsystem = std::make_shared<common::sftp::server::SftpSubsystem>();
    try {
        subsystem->init(session, session->getContext());
    } catch (const platform::IOException&) {
        // The exception thrown next carries neither text nor cause, so the I/O failure has to be
        // logged here or its details are lost. Other exception types are not caught and leave the
        // method as they are.
        Log::error("Failed to create sftp subsystem", std::current_exception());
        throw UnsupportedChannelException("");
    }
    return subsystem;
}

std::shared_ptr<common::ssh::Subsystem> DefaultServerChannelFactory::createPublicKeySubsystem(
    const std::shared_ptr<SessionChannelNG>&) {
    // TODO: make and init a PublicKeySubsystem here once its implementation is part of this
    // library; until then the subsystem is refused like an unknown one.
    Log::debug("The publickey subsystem is not available on this server");
    throw UnsupportedChannelException("");
}

void DefaultServerChannelFactory::registerCommand(std::string name, CommandMaker maker) {
    // An empty std::function is refused at registration, so executeCommand can read an empty maker
    // as a missing command.
    if (!maker) throw platform::NullPointerException("maker");
    std::lock_guard lock(commandsMutex_);
    commands_.insert_or_assign(std::move(name), std::move(maker));
}

void DefaultServerChannelFactory::executeCommand(const std::shared_ptr<SessionChannelNG>& session,
                                                 const std::vector<std::string>& arguments,
                                                 const std::map<std::string, std::string>& environment) {
    if (arguments.empty()) throw UnsupportedChannelException("No arguments provided");
    // Stays empty when the lookup finds nothing. It is a copy, so it can run after the lock is
    // released: another thread may replace the registration meanwhile, and a command may call
    // registerCommand itself without deadlocking.
    CommandMaker maker;
    {
        std::lock_guard lock(commandsMutex_);
        auto it = commands_.find(arguments.front());
        if (it != commands_.end()) maker = it->second;
    }
    if (!maker) throw UnsupportedChannelException("Command " + arguments.front() + " not found");
    auto command = maker();
    // A maker that returns null is reported just like a missing name: for the arguments "backup"
    // and "-v" both cases give "Command backup not found".
    if (!command) throw UnsupportedChannelException("Command " + arguments.front() + " not found");
    // The local unique_ptr owns the command, so the object is destroyed as soon as execute returns
    // or throws.
    command->execute(session, arguments, environment);
}

void DefaultServerChannelFactory::addListener(std::shared_ptr<brenlow::ssh::ChannelFactoryListener> listener) {
    // Null is dropped quietly, which lets onChannelCreated call each entry unchecked. Duplicates
    // are kept, so a listener added twice is told twice.
    if (!listener) return;
    std::lock_guard lock(listenersMutex_);
    listeners_.push_back(std::move(listener));
}

void DefaultServerChannelFactory::onChannelCreated(brenlow::ssh::ChannelNG& channel) {
    std::vector<std::shared_ptr<brenlow::ssh::ChannelFactoryListener>> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        // Works on a snapshot, so a listener may call addListener from its callback without
        // deadlocking or disturbing the loop; the newcomer first hears of a later channel.
        listeners = listeners_;
    }
    for (const auto& listener : listeners)
        listener->onChannelCreated(channel);
}

}  // namespace server
