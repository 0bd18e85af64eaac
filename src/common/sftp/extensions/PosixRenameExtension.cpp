#include "common/sftp/extensions/PosixRenameExtension.h"

#include <string>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

PosixRenameExtension::PosixRenameExtension() : AbstractSftpExtension(std::string(POSIX_RENAME)) {}

void PosixRenameExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                          common::sftp::server::SftpSubsystem& subsystem) {
    common::sftp::server::StatusReply reply{common::sftp::SftpStatusException::SSH_FX_OK, "Rename completed."};
    try {
        std::string oldPath = request.readString("UTF8");
        std::string newPath = request.readString("UTF8");
        // One replacing rename: removing the target first would lose it whenever the rename
        // then fails, and would let another client see the name missing in between.
        sessionFileSystem(subsystem)->renameFileReplacing(oldPath, newPath);
    } catch (const platform::Exception&) {
        // Every refusal but a denied permission is a plain failure, a missing source among them.
        reply = fileLayerStatus(std::current_exception(), {});
    }
    subsystem.sendStatusMessage(requestId, reply.code, reply.message);
}

}  // namespace common::sftp::extensions
