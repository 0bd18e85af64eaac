#pragma once
// "check-file-name": check-file over a file named by path, opened for the request.
#include "common/sftp/extensions/FileHashingExtension.h"

namespace common::sftp::extensions {

class FilenameHashingExtension : public FileHashingExtension {
public:
    FilenameHashingExtension();

protected:
    Target getFileHandle(common::util::ByteArrayReader& request,
                         common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
