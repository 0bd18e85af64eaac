#pragma once
// "hardlink@openssh.com": makes a hard link at the new path to the file at the old path.
#include <cstdint>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class HardLinkExtension : public AbstractSftpExtension {
public:
    HardLinkExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
