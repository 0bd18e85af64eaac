#pragma once
// The public-key subsystem ("publickey", RFC 4819): an authenticated client lists, adds and
// removes the public keys that log in on this server, through the context's public-key
// authentication providers (the same providers that decide logins).
//
// Two layouts. A client that sends "version" with 2 or more speaks RFC 4819 for the rest of the
// session: "version" / uint32 2 replies, statuses with a language tag and the RFC's codes, "add"
// with the overwrite flag and attributes, keys listed as "publickey" responses. Any other client
// (no "version", or version 1) gets this server's own layout: the version reply is the banner
// and uint32 1, "add" is comment, algorithm and blob, keys are listed as comment, options and
// key text, statuses carry no language tag.
//
// Nobody may list, add or remove keys unless the context's PublicKeyManagementPolicy grants it
// to the connection's authenticated user; without it those requests are answered "Access
// denied." and no provider is asked. A key removed here stops authorising at once, on existing
// connections too.
//
// Made and initialised by the channel factory for one session channel; lives until the channel
// closes. Messages run one at a time on "Subsystem.queue.in"; the layout chosen by "version" is
// the only state kept between them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/ssh/Subsystem.h"

namespace brenlow::ssh {
class Connection;
}
namespace common::util {
class ByteArrayReader;
class ByteArrayWriter;
}  // namespace common::util

namespace server {

class PublicKeyAuthenticationProvider;

class PublicKeySubsystem : public common::ssh::Subsystem {
public:
    static constexpr std::string_view SUBSYSTEM_NAME = "publickey";

    // Status codes of this server's own layout.
    static constexpr std::uint32_t STATUS_SUCCESS = 0;
    static constexpr std::uint32_t STATUS_ACCESS_DENIED = 1;
    static constexpr std::uint32_t STATUS_NOT_SUPPORTED = 3;
    static constexpr std::uint32_t STATUS_STORE_NOT_FOUND = 4;
    static constexpr std::uint32_t STATUS_KEY_NOT_SUPPORTED = 5;
    static constexpr std::uint32_t STATUS_FAILURE = 6;

    // RFC 4819 section 3.3.1.
    static constexpr std::uint32_t SSH_PUBLICKEY_SUCCESS = 0;
    static constexpr std::uint32_t SSH_PUBLICKEY_ACCESS_DENIED = 1;
    static constexpr std::uint32_t SSH_PUBLICKEY_STORAGE_EXCEEDED = 2;
    static constexpr std::uint32_t SSH_PUBLICKEY_VERSION_NOT_SUPPORTED = 3;
    static constexpr std::uint32_t SSH_PUBLICKEY_KEY_NOT_FOUND = 4;
    static constexpr std::uint32_t SSH_PUBLICKEY_KEY_NOT_SUPPORTED = 5;
    static constexpr std::uint32_t SSH_PUBLICKEY_KEY_ALREADY_PRESENT = 6;
    static constexpr std::uint32_t SSH_PUBLICKEY_GENERAL_FAILURE = 7;
    static constexpr std::uint32_t SSH_PUBLICKEY_REQUEST_NOT_SUPPORTED = 8;
    static constexpr std::uint32_t SSH_PUBLICKEY_ATTRIBUTE_NOT_SUPPORTED = 9;

    // The protocol version of RFC 4819.
    static constexpr std::uint32_t RFC4819_VERSION = 2;

    PublicKeySubsystem();
    ~PublicKeySubsystem() override;

    void cleanupSubsystem() override {}
    // Reads the request name and serves the request. An unknown name in this server's own layout,
    // a request too short for its fields, or an own-layout "add" whose key does not decode throw
    // platform::IOException, which ends the subsystem and closes the channel unanswered.
    void onMessageReceived(std::vector<std::uint8_t> message) override;
    void onSubsystemFree() override {}

    void processVersion(common::util::ByteArrayReader& reader);
    void processAddKey(common::util::ByteArrayReader& reader);
    void processRemoveKey(common::util::ByteArrayReader& reader);
    void processKeyList();
    // RFC 4819 "listattributes": the one attribute kept, "comment".
    void processListAttributes();
    // Sends one status response in the session's layout.
    void writeStatusResponse(std::uint32_t code, std::string_view description);

    // The context's public-key providers for the connection, in registration order; none when
    // the context's mechanism factory is not a DefaultAuthenticationMechanismFactory.
    std::vector<std::shared_ptr<PublicKeyAuthenticationProvider>> getProviders(brenlow::ssh::Connection& connection);

    // Whether the client chose RFC 4819 with its "version".
    bool isRfc4819() const noexcept { return rfc4819_.load(); }

private:
    void dispatch(std::span<const std::uint8_t> message);
    // The connection when its user may manage keys; otherwise answers "Access denied." and
    // returns null.
    std::shared_ptr<brenlow::ssh::Connection> authorisedConnection();
    void sendPacket(const common::util::ByteArrayWriter& payload);

    std::atomic<bool> rfc4819_{false};
};

}  // namespace server
