#pragma once
// What the two MD5 extensions share: their reply, an SSH_FXP_EXTENDED_REPLY named "md5-hash".
#include <cstdint>
#include <span>

#include "common/sftp/extensions/AbstractDigestExtension.h"

namespace common::sftp::extensions {

class AbstractMD5Extension : public AbstractDigestExtension {
protected:
    using AbstractDigestExtension::AbstractDigestExtension;

    // The reply: type 201, the id, "md5-hash" and the hash as a string. Throws the send's
    // platform::IOException.
    void sendReply(std::uint32_t requestId, std::span<const std::uint8_t> hash,
                   common::sftp::server::SftpSubsystem& subsystem) const;
};

}  // namespace common::sftp::extensions
