/*
 * Answers each md5-hash-handle request with SSH_FX_OP_UNSUPPORTED, without reading its fields or
 * touching a file; the request id lets the client match the answer to its request.
 */
#include "common/sftp/extensions/MD5HandleExtension.h"

#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::extensions {

MD5HandleExtension::MD5HandleExtension() : AbstractMD5Extension(std::string(MD5_HASH_HANDLE)) {}

void MD5HandleExtension::processMessage(common::util::ByteArrayReader&, std::uint32_t requestId,
                                        common::sftp::server::SftpSubsystem& subsystem) {
    subsystem.sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_OP_UNSUPPORTED, "Not yet served");
}

}  // namespace common::sftp::extensions
