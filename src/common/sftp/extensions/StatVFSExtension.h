#pragma once
// "statvfs@openssh.com": the figures of the volume holding a path.
#include <cstdint>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class StatVFSExtension : public AbstractSftpExtension {
public:
    StatVFSExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
