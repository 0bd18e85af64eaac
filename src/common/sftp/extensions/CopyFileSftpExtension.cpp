#include "common/sftp/extensions/CopyFileSftpExtension.h"

#include <string>

#include "common/logger/Log.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

namespace {

using common::logger::Log;
using common::sftp::SftpStatusException;
using common::sftp::server::StatusReply;

}  // namespace

CopyFileSftpExtension::CopyFileSftpExtension() : AbstractSftpExtension(std::string(COPY_FILE)) {}

void CopyFileSftpExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                           common::sftp::server::SftpSubsystem& subsystem) {
    // A request cut short fails here, before anything was sent: the operation answers it.
    std::string source = request.readString("UTF8");
    std::string destination = request.readString("UTF8");
    // Exactly 1 asks to overwrite; any other byte, or none at all, does not.
    bool overwrite = request.read() == 1;

    StatusReply reply{SftpStatusException::SSH_FX_OK, "The copy-file operation completed."};
    try {
        auto fileSystem = sessionFileSystem(subsystem);
        if (Log::isDebugEnabled())
            Log::debug("copy-file {} to {}{}", common::sftp::server::escapeForLog(source),
                       common::sftp::server::escapeForLog(destination), overwrite ? " (overwrite)" : "");
        // The paths go as sent: the copy resolves "" like "." itself. An existing target may also
        // be made by someone else between the check and the exclusive create.
        fileSystem->copyFile(source, destination, overwrite);
    } catch (const platform::Exception&) {
        Log::debug("copy-file failed", std::current_exception());
        reply = fileLayerStatus(std::current_exception(), {.alreadyExists = true});
    }
    subsystem.sendStatusMessage(requestId, reply.code, reply.message);
}

}  // namespace common::sftp::extensions
