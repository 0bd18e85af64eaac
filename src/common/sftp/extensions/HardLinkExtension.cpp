/*
 * Creates a hard link from two paths in the request and answers with one status. The reply starts
 * out as success and is replaced only if reading the request, reaching the file system or making
 * the link throws a platform exception.
 */
#include "common/sftp/extensions/HardLinkExtension.h"

#include <string>

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

HardLinkExtension::HardLinkExtension() : AbstractSftpExtension(std::string(HARDLINK)) {}

void HardLinkExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                       common::sftp::server::SftpSubsystem& subsystem) {
    common::sftp::server::StatusReply reply{common::sftp::SftpStatusException::SSH_FX_OK,
                                            "The hard link operation completed."};
    try {
        // The old path comes first on the wire. Both are read before the file system is touched,
        // so a truncated request creates no link.
        std::string oldPath = request.readString("UTF8");
        std::string newPath = request.readString("UTF8");
        sessionFileSystem(subsystem)->createLink(oldPath, newPath);
    } catch (const platform::Exception&) {
        // A missing source is reported as a plain failure, while a file layer without hard links
        // gets SSH_FX_OP_UNSUPPORTED.
        reply = fileLayerStatus(std::current_exception(), {.noSuchFile = false, .unsupported = true});
    }
    subsystem.sendStatusMessage(requestId, reply.code, reply.message);
}

}  // namespace common::sftp::extensions
