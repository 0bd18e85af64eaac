#pragma once
// "copy-file": copies a whole file by name on the server.
#include <cstdint>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class CopyFileSftpExtension : public AbstractSftpExtension {
public:
    CopyFileSftpExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
