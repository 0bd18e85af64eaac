#include "pellix/callback/Rfc4819OnlySession.h"

#include <span>
#include <string_view>

#include "common/util/ByteArrayReader.h"
#include "platform/Errors.h"
#include "server/PublicKeySubsystem.h"

namespace pellix::callback {

namespace {

constexpr std::string_view SUBSYSTEM = "subsystem";
constexpr std::string_view PUBLICKEY_VANDYKE = "publickey@vandyke.com";

}  // namespace

Rfc4819OnlySession::Rfc4819OnlySession(const std::shared_ptr<brenlow::ssh::Connection>& connection)
    : UnsupportedSession(connection, std::string(DEFAULT_MESSAGE)) {}

bool Rfc4819OnlySession::isPublicKeySubsystemRequest(const std::string& requestType,
                                                     const std::optional<std::vector<std::uint8_t>>& data) {
    if (requestType != SUBSYSTEM || !data) return false;
    try {
        common::util::ByteArrayReader reader{std::span<const std::uint8_t>(*data)};
        const std::string name = reader.readString();
        return name == server::PublicKeySubsystem::SUBSYSTEM_NAME || name == PUBLICKEY_VANDYKE;
    } catch (const platform::Exception&) {
        // Data that is not a string names no subsystem.
        return false;
    }
}

void Rfc4819OnlySession::onChannelRequest(const std::string& requestType, bool wantReply,
                                          const std::optional<std::vector<std::uint8_t>>& data) {
    if (isPublicKeySubsystemRequest(requestType, data)) {
        UnsupportedSession::onChannelRequest(requestType, wantReply, data);
        return;
    }
    if (wantReply) sendRequestResponse(false);
}

}  // namespace pellix::callback
