#pragma once
// "limits@openssh.com": the largest packet, READ and WRITE the server takes, and how many handles
// a session may hold open, so that a client sizes its requests to what is really enforced
// instead of guessing low.
#include <cstdint>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class LimitsExtension : public AbstractSftpExtension {
public:
    // The four figures of the reply; 0 stands for no limit of the server's own.
    struct Limits {
        std::uint64_t maxPacketLength = 0;
        std::uint64_t maxReadLength = 0;
        std::uint64_t maxWriteLength = 0;
        std::uint64_t maxOpenHandles = 0;
    };

    LimitsExtension();
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;

    // What the session enforces now: its incoming frame limit, the packet limit its READ and
    // WRITE operations cut and check against, and the policy's open-file and the fixed
    // open-directory limits.
    static Limits limitsOf(const common::sftp::server::SftpSubsystem& subsystem);
};

}  // namespace common::sftp::extensions
