#pragma once
// The server tests' harness with the library's extensions added to the policy, and the pieces
// the extension tests share: request payloads and the SSH_FXP_EXTENDED_REPLY parser.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/sftp/extensions/BuiltInSftpExtensionFactory.h"
#include "common/sftp/server/ServerTestSupport.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace common::sftp::extensions::test {

using common::sftp::server::test::Bytes;
using common::sftp::server::test::HarnessOptions;
using common::sftp::server::test::ServerHarness;
using common::sftp::server::test::Status;

inline constexpr std::uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Harness options that serve every extension of the library (on top of `options`).
inline HarnessOptions withExtensions(HarnessOptions options = {}) {
    auto configure = options.configure;
    options.configure = [configure](common::policy::FileSystemPolicyBuilder& builder) {
        builder.withSFTPExtensionFactory(std::make_shared<BuiltInSftpExtensionFactory>());
        if (configure) configure(builder);
    };
    if (!options.clientVersion) options.clientVersion = 3;
    return options;
}

struct ExtendedReply {
    std::uint32_t id = 0;
    Bytes data;  // everything after the request id
};
inline ExtendedReply parseExtendedReply(const Bytes& message) {
    common::sftp::server::test::expectType(message, SSH_FXP_EXTENDED_REPLY);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(message).subspan(1));
    ExtendedReply reply;
    reply.id = r.readInt();
    auto rest = std::span<const std::uint8_t>(message).subspan(5);
    reply.data.assign(rest.begin(), rest.end());
    return reply;
}

// Sends one SSH_FXP_EXTENDED request whose payload `fill` writes, and returns the one reply.
template <typename Fill>
Bytes sendExtended(ServerHarness& server, std::uint32_t id, std::string_view name, Fill&& fill) {
    common::util::ByteArrayWriter payload;
    fill(payload);
    auto bytes = payload.toByteArray();
    return server.sendOne(server.requests().extended(id, name, bytes));
}

}  // namespace common::sftp::extensions::test
