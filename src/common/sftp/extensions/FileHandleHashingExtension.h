#pragma once
// "check-file-handle": check-file over an open file handle.
#include "common/sftp/extensions/FileHashingExtension.h"

namespace common::sftp::extensions {

class FileHandleHashingExtension : public FileHashingExtension {
public:
    FileHandleHashingExtension();

protected:
    Target getFileHandle(common::util::ByteArrayReader& request,
                         common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
