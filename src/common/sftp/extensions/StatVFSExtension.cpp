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
        // One reading for the whole reply, so its free counts never exceed its totals however
        // other processes move the store; a reading that fails is answered with a status alone.
        const auto figures = volume->figures();
        common::util::Packet packet(35000);
        packet.write(static_cast<std::uint8_t>(common::sftp::server::SftpSubsystem::SSH_FXP_EXTENDED_REPLY));
        packet.writeInt(requestId);
        packet.writeUINT64(figures.blockSize);
        packet.writeUINT64(figures.underlyingBlockSize);
        packet.writeUINT64(figures.blocks);
        packet.writeUINT64(figures.freeBlocks);
        packet.writeUINT64(figures.userFreeBlocks);
        packet.writeUINT64(figures.files);
        packet.writeUINT64(figures.freeFiles);
        packet.writeUINT64(figures.userFreeFiles);
        // The identifier is 32 bits; widened without sign so it reads the same in both widths.
        packet.writeUINT64(static_cast<std::int64_t>(static_cast<std::uint32_t>(figures.id)));
        packet.writeUINT64(figures.flags);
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
