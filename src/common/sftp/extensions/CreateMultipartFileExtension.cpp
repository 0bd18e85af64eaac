#include "common/sftp/extensions/CreateMultipartFileExtension.h"

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::extensions {

std::string CreateMultipartFileExtension::getName() const {
    return std::string(CREATE_MULTIPART_FILE);
}

void CreateMultipartFileExtension::processMessage(common::util::ByteArrayReader&, std::uint32_t requestId,
                                                  common::sftp::server::SftpSubsystem& subsystem) {
    subsystem.sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Not yet served");
}

}  // namespace common::sftp::extensions
