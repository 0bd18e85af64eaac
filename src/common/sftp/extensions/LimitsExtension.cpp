#include "common/sftp/extensions/LimitsExtension.h"

#include <algorithm>
#include <string>

#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/SftpLimits.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/util/Packet.h"

namespace common::sftp::extensions {

namespace {

using common::sftp::server::AbstractFileSystem;
using common::sftp::server::SftpSubsystem;

// The bytes of an incoming frame that are only its length word.
constexpr std::uint64_t LENGTH_PREFIX = 4;
// A DATA reply around its data: type, request id, data length.
constexpr std::uint64_t DATA_REPLY_FIELDS = 1 + 4 + 4;
// A WRITE request around its data: type, request id, the handle as a string of the length every
// handle of ours has, offset, data length.
constexpr std::uint64_t WRITE_REQUEST_FIELDS = 1 + 4 + 4 + AbstractFileSystem::HANDLE_LENGTH + 8 + 4;

std::uint64_t less(std::uint64_t value, std::uint64_t overhead) {
    return value > overhead ? value - overhead : 0;
}

}  // namespace

LimitsExtension::LimitsExtension() : AbstractSftpExtension(std::string(LIMITS)) {}

LimitsExtension::Limits LimitsExtension::limitsOf(const SftpSubsystem& subsystem) {
    Limits limits;
    // A frame whose length word is larger ends the connection, so that word is the packet limit
    // whichever way a client counts the prefix.
    limits.maxPacketLength = less(subsystem.incomingLimit(), LENGTH_PREFIX);

    // READ cuts and WRITE refuses data past the packet limit's data room; a reply must also fit
    // the packet announced, and a WRITE must fit the frame with its handle and fields.
    const auto dataRoom =
        static_cast<std::uint64_t>(common::sftp::SftpLimits::maximumDataLength(subsystem.maximumSftpPacketSize()));
    limits.maxReadLength = std::min(dataRoom, less(limits.maxPacketLength, DATA_REPLY_FIELDS));
    limits.maxWriteLength = std::min(dataRoom, less(limits.maxPacketLength, WRITE_REQUEST_FIELDS));

    // Files and directories are counted apart, so only the smaller limit holds for any mix.
    limits.maxOpenHandles = SftpSubsystem::MAXIMUM_OPEN_DIRECTORIES;
    const std::int32_t transfers = subsystem.getPolicy().getMaxConcurrentTransfers();
    if (transfers >= 0) limits.maxOpenHandles = std::min<std::uint64_t>(limits.maxOpenHandles, transfers);
    return limits;
}

void LimitsExtension::processMessage(common::util::ByteArrayReader&, std::uint32_t requestId,
                                     SftpSubsystem& subsystem) {
    const Limits limits = limitsOf(subsystem);
    common::util::Packet packet(64);
    packet.write(static_cast<std::uint8_t>(SftpSubsystem::SSH_FXP_EXTENDED_REPLY));
    packet.writeInt(requestId);
    for (std::uint64_t figure :
         {limits.maxPacketLength, limits.maxReadLength, limits.maxWriteLength, limits.maxOpenHandles})
        packet.writeUINT64(common::util::UnsignedInteger64::fromUint64(figure));
    // A failed send leaves the request unanswered; the operation answers it instead.
    subsystem.sendMessage(std::move(packet));
}

}  // namespace common::sftp::extensions
