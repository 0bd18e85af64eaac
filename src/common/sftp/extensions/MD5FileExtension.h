#pragma once
// "md5-hash": the MD5 value of a byte range of a file named by path.
#include <cstdint>

#include "common/sftp/extensions/AbstractMD5Extension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class MD5FileExtension : public AbstractMD5Extension {
public:
    MD5FileExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
