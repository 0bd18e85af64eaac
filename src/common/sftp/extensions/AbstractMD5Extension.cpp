/*
 * Builds the MD5 reply in one packet, fields in wire order, and hands it to the subsystem for
 * sending.
 */
#include "common/sftp/extensions/AbstractMD5Extension.h"

#include <utility>

#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/util/Packet.h"

namespace common::sftp::extensions {

void AbstractMD5Extension::sendReply(std::uint32_t requestId, std::span<const std::uint8_t> hash,
                                     common::sftp::server::SftpSubsystem& subsystem) const {
    // Sized to fit exactly: type, id, then two strings with 4-byte lengths. A 16-byte hash gives 1
    // + 4 + 4 + 8 + 4 + 16 = 37.
    common::util::Packet packet(1 + 4 + 4 + MD5_HASH.size() + 4 + hash.size());
    packet.write(static_cast<std::uint8_t>(common::sftp::server::SftpSubsystem::SSH_FXP_EXTENDED_REPLY));
    packet.writeInt(requestId);
    // Both MD5 extensions answer under the one name.
    packet.writeString(MD5_HASH, WIRE_CHARSET);
    packet.writeBinaryString(hash);
    subsystem.sendMessage(std::move(packet));
}

}  // namespace common::sftp::extensions
