// SFTP replies as the client's channel reads them: the packet's type and request id, then the
// body of each reply type (VERSION with its extensions, STATUS, HANDLE, DATA, NAME entries with
// their attributes, ATTRS, EXTENDED_REPLY). The input is a version byte, a character-set byte,
// then the packet without its length.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "client/sftp/SftpMessage.h"
#include "common/sftp/SftpFile.h"
#include "common/sftp/SftpFileAttributes.h"
#include "platform/Errors.h"

namespace {

using Builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder;

void readBody(client::sftp::SftpMessage& reply, int version, const std::optional<std::string>& charset) {
    const std::string set = charset.value_or("UTF-8");
    switch (reply.getType()) {
        case 2:  // SSH_FXP_VERSION: the request id is the version; extension pairs follow
            while (reply.available() > 0) {
                reply.readString();
                reply.readBinaryString();
            }
            break;
        case 101:  // SSH_FXP_STATUS
            reply.readInt();
            if (reply.available() > 0) reply.readString(set);
            if (reply.available() > 0) reply.readString();
            break;
        case 102:  // SSH_FXP_HANDLE
        case 103:  // SSH_FXP_DATA
            reply.readBinaryString();
            break;
        case 104: {  // SSH_FXP_NAME
            const std::uint32_t count = reply.readInt();
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::string name = reply.readString(set);
                if (version < 4) reply.readString(set);
                const auto attributes = Builder::of(reply, version, charset).build();
                const common::sftp::SftpFile file("/" + name, attributes);
                file.getFilename();
                attributes.toLogString();
            }
            break;
        }
        case 105:  // SSH_FXP_ATTRS
            Builder::of(reply, version, charset).build().toLogString();
            break;
        default:  // SSH_FXP_EXTENDED_REPLY and anything else: the rest is the caller's
            while (reply.available() > 0)
                reply.readBinaryString();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    fuzz::Pieces in(data, size);
    const auto [version, charset] = fuzz::sftpDialect(in);
    const auto packet = in.rest();
    try {
        client::sftp::SftpMessage reply(std::vector<std::uint8_t>(packet.begin(), packet.end()));
        readBody(reply, version, charset);
    } catch (const platform::IOException&) {
        // A reply cut short, or text that does not decode; a refused input is expected.
    }
    return 0;
}
