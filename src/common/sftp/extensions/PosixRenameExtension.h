#pragma once
// "posix-rename@openssh.com": renames, replacing an existing target in one atomic step.
#include <cstdint>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class PosixRenameExtension : public AbstractSftpExtension {
public:
    PosixRenameExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
