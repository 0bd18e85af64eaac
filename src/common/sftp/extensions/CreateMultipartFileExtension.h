#pragma once
// "create-multipart-file" (vendor domain): the local file layer has no multipart transfers, so
// this only tells the client so for a path it may use.
#include <cstdint>
#include <string>

#include "common/sftp/server/SftpServerExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class CreateMultipartFileExtension : public common::sftp::server::SftpServerExtension {
public:
    std::string getName() const override;
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
