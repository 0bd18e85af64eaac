#include "common/sftp/extensions/OpenMultipartFileExtension.h"

#include <string>
#include <vector>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/extensions/MultipartTransferRegistry.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

std::string OpenMultipartFileExtension::getName() const {
    return std::string(OPEN_PART_FILE);
}

void OpenMultipartFileExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                                common::sftp::server::SftpSubsystem& subsystem) {
    common::sftp::server::StatusReply reply{common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                            "The handle does not belong to a multipart transfer"};
    try {
        std::vector<std::uint8_t> handle = request.readBinaryString();
        auto transfer = MultipartTransferRegistry::getInstance().getTransfer(
            common::sftp::server::AbstractFileSystem::handleToString(handle));
        // The remaining fields are read whatever the lookup found, so a request cut short is
        // answered as malformed in every case.
        (void)subsystem.readFilename(request);  // the part identifier
        (void)request.readUINT64();             // offset
        (void)request.readUINT64();             // length
        // A transfer filed by some other file layer cannot be served through the local one.
        if (transfer) reply.message = "Path does not support multipart extensions";
    } catch (const platform::Exception&) {
        reply = fileLayerStatus(std::current_exception(), {.noSuchFile = true, .unsupported = false});
    }
    subsystem.sendStatusMessage(requestId, reply.code, reply.message);
}

}  // namespace common::sftp::extensions
