/*
 * Decides by name what the peer of a callback link may open: the channel type selects a restricted
 * session, a forwarding channel given the configured targets, or a refusal. A subsystem name has
 * to pass its own check before the delegate builds it, and commands are refused whatever they
 * contain. Refusals are thrown as UnsupportedChannelException, and the members are set in the
 * constructor and only read afterwards.
 */
#include "pellix/callback/RestrictedChannelFactory.h"

#include "brenlow/ssh/UnsupportedChannelException.h"
#include "pellix/callback/Rfc4819OnlySession.h"
#include "pellix/callback/TrustedLocalForwardingChannel.h"
#include "server/PublicKeySubsystem.h"
#include "server/SessionChannelNG.h"

namespace pellix::callback {

using brenlow::ssh::UnsupportedChannelException;

namespace {

constexpr std::string_view PUBLICKEY_VANDYKE = "publickey@vandyke.com";

}  // namespace

RestrictedChannelFactory::RestrictedChannelFactory(TrustedTargetSet targets, std::optional<TargetRedirect> redirect)
    : delegate_(std::make_shared<server::DefaultServerChannelFactory>()),
      targets_(std::move(targets)),
      redirect_(std::move(redirect)) {}

std::shared_ptr<brenlow::ssh::ChannelNG> RestrictedChannelFactory::createChannel(
    std::string_view channelType, std::shared_ptr<brenlow::ssh::Connection> connection) {
    // Tested before the targets, so a factory with an empty target set still serves sessions.
    if (channelType == server::SessionChannelNG::CHANNEL_TYPE) return std::make_shared<Rfc4819OnlySession>(connection);
    // Without targets even "direct-tcpip" ends here, with the text that names the session alone.
    if (targets_.empty()) throw UnsupportedChannelException(std::string(SESSION_ONLY));
    if (channelType == brenlow::ssh::LocalForwardingChannel::CHANNEL_TYPE)
        return std::make_shared<TrustedLocalForwardingChannel>(connection, targets_, redirect_);
    throw UnsupportedChannelException(std::string(SESSION_AND_TARGETS));
}

std::shared_ptr<common::ssh::Subsystem> RestrictedChannelFactory::createSubsystem(
    std::string_view name, const std::shared_ptr<server::SessionChannelNG>& session) {
    // The match is exact and case-sensitive, so "PublicKey" is refused; a name that passes reaches
    // the delegate unchanged.
    if (name != server::PublicKeySubsystem::SUBSYSTEM_NAME && name != PUBLICKEY_VANDYKE)
        throw UnsupportedChannelException(std::string(SUBSYSTEM_ONLY));
    return delegate_->createSubsystem(name, session);
}

void RestrictedChannelFactory::executeCommand(const std::shared_ptr<server::SessionChannelNG>&,
                                              const std::vector<std::string>&,
                                              const std::map<std::string, std::string>&) {
    throw UnsupportedChannelException(std::string(NO_COMMANDS));
}

}  // namespace pellix::callback
