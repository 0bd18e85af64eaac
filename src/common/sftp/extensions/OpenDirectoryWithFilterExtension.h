#pragma once
// "open-directory-with-filter" (vendor domain): a directory handle whose listing holds only the
// names a glob or regular expression accepts. Request: path, filter, flag byte (1: the filter is
// a regular expression; any other value or none: a glob). Filters longer than 1,024 bytes and
// ones that do not compile are refused with SSH_FX_FAILURE. The handle counts against
// SftpSubsystem::MAXIMUM_OPEN_DIRECTORIES like a plain one, but no transfer record is filed for
// it: the open fires EVENT_SFTP_DIR once (with the failure when it fails), the close none. A
// listener's veto, or a handle that could not be sent, frees the directory again.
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
