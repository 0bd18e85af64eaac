#pragma once
// "md5-hash-handle": the MD5 value of a byte range of an open file.
#include <cstdint>

#include "common/sftp/extensions/AbstractMD5Extension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class MD5HandleExtension : public AbstractMD5Extension {
public:
    MD5HandleExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
