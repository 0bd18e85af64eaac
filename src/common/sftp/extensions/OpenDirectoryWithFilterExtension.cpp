#include "common/sftp/extensions/OpenDirectoryWithFilterExtension.h"

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::extensions {

std::string OpenDirectoryWithFilterExtension::getName() const {
    return std::string(OPEN_DIRECTORY_WITH_FILTER);
}

void OpenDirectoryWithFilterExtension::processMessage(common::util::ByteArrayReader&, std::uint32_t requestId,
                                                      common::sftp::server::SftpSubsystem& subsystem) {
    subsystem.sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Not yet served");
}

}  // namespace common::sftp::extensions
