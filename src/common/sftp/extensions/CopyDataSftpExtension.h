#pragma once
// "copy-data": copies a byte range from one open file handle to another on the server.
// Request: read handle, read offset, length (0: to the end of the source as it is when the copy
// starts), write handle, write offset. Answers SSH_FX_OK "The copy-data operation completed.", or
// SSH_FX_FAILURE "copy-data length exceeds the configured extension work limit" for a length above
// EXTENSION_WORK_LIMIT, SSH_FX_NO_SUCH_FILE for a handle that is not an open file of the session
// (or not open for the side it is used on), SSH_FX_PERMISSION_DENIED, else SSH_FX_FAILURE; each
// with the failure's text. Bytes copied before a failure stay written.
#include <cstdint>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class CopyDataSftpExtension : public AbstractSftpExtension {
public:
    CopyDataSftpExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
