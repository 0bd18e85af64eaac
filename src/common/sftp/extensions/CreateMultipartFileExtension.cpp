#include "common/sftp/extensions/CreateMultipartFileExtension.h"

#include <string>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

std::string CreateMultipartFileExtension::getName() const {
    return std::string(CREATE_MULTIPART_FILE);
}

void CreateMultipartFileExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                                  common::sftp::server::SftpSubsystem& subsystem) {
    // The path is resolved all the same, so a path the client may not use is refused as such
    // rather than with the answer about multipart transfers.
    common::sftp::server::StatusReply reply{common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                            "Path does not support multipart extensions"};
    try {
        std::string path = subsystem.checkDefaultPath(subsystem.readFilename(request));
        // The local file layer's files never support multipart transfers, whatever the path.
        (void)sessionFileSystem(subsystem)->resolveFile(path);
    } catch (const platform::Exception&) {
        reply = fileLayerStatus(std::current_exception(), {.noSuchFile = true, .unsupported = false});
    }
    subsystem.sendStatusMessage(requestId, reply.code, reply.message);
}

}  // namespace common::sftp::extensions
