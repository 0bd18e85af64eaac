#pragma once
// The "check-file" extensions: one digest of a byte range, or one per block of it, in the first
// algorithm of the client's list that the server knows.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/extensions/AbstractDigestExtension.h"
#include "common/util/ByteArrayReader.h"

namespace common::sftp::extensions {

class FileHashingExtension : public AbstractDigestExtension {
public:
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;

    // The first entry of the comma-separated list that names a known algorithm (exact match);
    // none when no entry does.
    static std::optional<std::string> selectAlgorithm(std::string_view list);

protected:
    using AbstractDigestExtension::AbstractDigestExtension;

    // The file the request names: read from the request, opened when it is a path.
    struct Target {
        std::vector<std::uint8_t> handle;
        // True when this request opened the handle and must close and forget it.
        bool opened = false;
    };
    virtual Target getFileHandle(common::util::ByteArrayReader& request,
                                 common::sftp::server::SftpSubsystem& subsystem) = 0;

    void sendReply(std::uint32_t requestId, std::string_view algorithm,
                   const std::vector<std::vector<std::uint8_t>>& hashes,
                   common::sftp::server::SftpSubsystem& subsystem) const;
};

}  // namespace common::sftp::extensions
