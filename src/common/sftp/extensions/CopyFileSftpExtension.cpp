#include "common/sftp/extensions/CopyFileSftpExtension.h"

#include <string>

#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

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

    StatusReply reply = [&]() -> StatusReply {
        try {
            auto fileSystem = subsystem.getFileSystem();
            if (!fileSystem) throw platform::IOException("The SFTP file system is not initialized");
            if (Log::isDebugEnabled())
                Log::debug("copy-file {} to {}{}", common::sftp::server::escapeForLog(source),
                           common::sftp::server::escapeForLog(destination), overwrite ? " (overwrite)" : "");
            // The paths go as sent: the copy resolves "" like "." itself.
            fileSystem->copyFile(source, destination, overwrite);
            return {SftpStatusException::SSH_FX_OK, "The copy-file operation completed."};
        } catch (const common::sftp::server::FileExistsException& e) {
            return {SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS, e.what()};
        } catch (const platform::FileAlreadyExistsException& e) {
            // Made by someone else between the check and the exclusive create.
            return {SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS, e.what()};
        } catch (const common::permissions::PermissionDeniedException& e) {
            return {SftpStatusException::SSH_FX_PERMISSION_DENIED, e.what()};
        } catch (const platform::AccessDeniedException& e) {
            return {SftpStatusException::SSH_FX_PERMISSION_DENIED, e.what()};
        } catch (const platform::IOException& e) {
            Log::debug("copy-file failed", std::current_exception());
            return {SftpStatusException::SSH_FX_FAILURE, e.what()};
        }
    }();
    subsystem.sendStatusMessage(requestId, reply.code, reply.message);
}

}  // namespace common::sftp::extensions
