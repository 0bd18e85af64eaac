#pragma once
// "copy-file": copies a whole file by name on the server. Request: source path, destination
// path (both "UTF8"), overwrite byte (exactly 1 means yes; missing means no). A destination that
// is a directory receives the source under its own name. Answers SSH_FX_OK "The copy-file
// operation completed.", SSH_FX_FILE_ALREADY_EXISTS when the target exists and may not be
// replaced, SSH_FX_PERMISSION_DENIED, else SSH_FX_FAILURE (a missing source, a directory source);
// each with the failure's text. A replaced file is swapped in whole, never left half-written.
#include <cstdint>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class CopyFileSftpExtension : public AbstractSftpExtension {
public:
    CopyFileSftpExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;
};

}  // namespace common::sftp::extensions
