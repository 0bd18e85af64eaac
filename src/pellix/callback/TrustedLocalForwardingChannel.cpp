#include "pellix/callback/TrustedLocalForwardingChannel.h"

#include <cstdint>
#include <span>
#include <string>

#include "brenlow/ssh/ChannelOpenException.h"
#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"

namespace pellix::callback {

using brenlow::ssh::ChannelOpenException;

TrustedLocalForwardingChannel::TrustedLocalForwardingChannel(
    const std::shared_ptr<brenlow::ssh::Connection>& connection, TrustedTargetSet targets,
    std::optional<TargetRedirect> redirect)
    : LocalForwardingChannel(CHANNEL_TYPE, connection), targets_(std::move(targets)), redirect_(std::move(redirect)) {}

std::optional<std::vector<std::uint8_t>> TrustedLocalForwardingChannel::openChannel(
    const std::optional<std::vector<std::uint8_t>>& requestData) {
    std::string host;
    std::uint32_t port = 0;
    try {
        if (!requestData) throw platform::EOFException();
        common::util::ByteArrayReader reader{std::span<const std::uint8_t>(*requestData)};
        host = reader.readString();
        port = reader.readInt();
    } catch (const platform::Exception&) {
        throw ChannelOpenException("Invalid direct-tcpip request", ChannelOpenException::CONNECT_FAILED);
    }
    if (!targets_.isTrusted(host, port))
        throw ChannelOpenException("Direct-tcpip destination is not trusted",
                                   ChannelOpenException::ADMINISTRATIVELY_PROHIBITED);
    return LocalForwardingChannel::openChannel(requestData);
}

brenlow::ssh::ConnectAddress TrustedLocalForwardingChannel::createSocketAddress() {
    // The redirect's target by the same exact rule as every target, and nothing else, is
    // redirected; its own address needs no lookup.
    if (redirect_ && TrustedTargetSet({redirect_->target}).isTrusted(getTargetHost(), getTargetPort()))
        return redirect_->connectTo;
    return LocalForwardingChannel::createSocketAddress();
}

bool TrustedLocalForwardingChannel::checkPermissions() {
    if (!targets_.isTrusted(getTargetHost(), getTargetPort())) return false;
    return LocalForwardingChannel::checkPermissions();
}

}  // namespace pellix::callback
