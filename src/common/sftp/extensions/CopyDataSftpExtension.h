#pragma once
// "copy-data": copies a byte range from one open file handle to another on the server.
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
