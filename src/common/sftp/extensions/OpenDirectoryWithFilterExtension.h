#pragma once
// "open-directory-with-filter" (vendor domain): a directory handle whose listing holds only the
// names a glob or regular expression accepts.
#include <cstdint>
#include <string>

#include "common/sftp/server/SftpServerExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class OpenDirectoryWithFilterExtension : public common::sftp::server::SftpServerExtension {
public:
    std::string getName() const override;
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
