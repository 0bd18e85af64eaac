#pragma once
// What the SFTP server needs of an extension that a FileSystemPolicy supplies by request name:
// it reads the rest of an SSH_FXP_EXTENDED request and answers it itself.
#include <cstdint>

#include "common/sftp/SftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::server {

class SftpSubsystem;

class SftpServerExtension : public common::sftp::SftpExtension {
public:
    // `request` is positioned after the extension name. Returns once the reply has been sent
    // through `subsystem`. A failure it raises means it sent no reply: the request is then
    // answered with SSH_FX_FAILURE for it. Runs on the thread of the operation.
    virtual void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                SftpSubsystem& subsystem) = 0;
};

}  // namespace common::sftp::server
