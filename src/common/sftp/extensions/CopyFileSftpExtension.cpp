#include "common/sftp/extensions/CopyFileSftpExtension.h"

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::extensions {

CopyFileSftpExtension::CopyFileSftpExtension() : AbstractSftpExtension(std::string(COPY_FILE)) {}

void CopyFileSftpExtension::processMessage(common::util::ByteArrayReader&, std::uint32_t requestId,
                                           common::sftp::server::SftpSubsystem& subsystem) {
    subsystem.sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Not yet served");
}

}  // namespace common::sftp::extensions
