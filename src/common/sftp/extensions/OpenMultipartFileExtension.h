#pragma once
// "open-part-file" (vendor domain): opens one part of a multipart transfer; with the local file
// layer none exists, so the client is told the operation is unsupported.
#include <cstdint>
#include <string>

#include "common/sftp/server/SftpServerExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class OpenMultipartFileExtension : public common::sftp::server::SftpServerExtension {
public:
    std::string getName() const override;
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
