#include "common/sftp/extensions/StatVFSExtension.h"

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::extensions {

StatVFSExtension::StatVFSExtension() : AbstractSftpExtension(std::string(STATVFS)) {}

void StatVFSExtension::processMessage(common::util::ByteArrayReader&, std::uint32_t requestId,
                                      common::sftp::server::SftpSubsystem& subsystem) {
    subsystem.sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Not yet served");
}

}  // namespace common::sftp::extensions
