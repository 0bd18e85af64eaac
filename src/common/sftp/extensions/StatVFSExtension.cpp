#include "common/sftp/extensions/StatVFSExtension.h"

#include <optional>
#include <string>

#include "common/files/FileVolume.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/util/Packet.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

namespace {

// The longest file name the reply announces; the local file layer has no other figure for it.
constexpr std::int64_t NAME_MAX_ANNOUNCED = 255;

}  // namespace

StatVFSExtension::StatVFSExtension() : AbstractSftpExtension(std::string(STATVFS)) {}

void StatVFSExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                      common::sftp::server::SftpSubsystem& subsystem) {
    std::optional<common::util::Packet> reply;
    try {
        std::string path = request.readString("UTF8");
        auto volume = sessionFileSystem(subsystem)->getVolume(path);
        // The whole reply is built before anything is sent, so a volume that fails half-way
        // is answered with a status alone.
        common::util::Packet packet(35000);
        packet.write(static_cast<std::uint8_t>(common::sftp::server::SftpSubsystem::SSH_FXP_EXTENDED_REPLY));
        packet.writeInt(requestId);
        packet.writeUINT64(volume->blockSize());
        packet.writeUINT64(volume->underlyingBlockSize());
        packet.writeUINT64(volume->blocks());
        packet.writeUINT64(volume->freeBlocks());
        packet.writeUINT64(volume->userFreeBlocks());
        packet.writeUINT64(volume->files());
        packet.writeUINT64(volume->freeFiles());
        packet.writeUINT64(volume->userFreeFiles());
        // The identifier is 32 bits; widened without sign so it reads the same in both widths.
        packet.writeUINT64(static_cast<std::int64_t>(static_cast<std::uint32_t>(volume->id())));
        packet.writeUINT64(volume->flags());
        packet.writeUINT64(NAME_MAX_ANNOUNCED);
        reply.emplace(std::move(packet));
    } catch (const platform::Exception&) {
        auto status = fileLayerStatus(std::current_exception(), {.noSuchFile = true, .unsupported = false});
        subsystem.sendStatusMessage(requestId, status.code, status.message);
        return;
    }
    // A failed send leaves the request unanswered; the operation answers it instead.
    subsystem.sendMessage(std::move(*reply));
}

}  // namespace common::sftp::extensions
