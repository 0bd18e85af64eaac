#pragma once
// What the hashing extensions share: the digest of a byte range of a file, read through the
// session's file system in bounded chunks.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/util/UnsignedInteger64.h"

namespace common::sftp::server {
class SftpSubsystem;
}

namespace common::sftp::extensions {

class AbstractDigestExtension : public AbstractSftpExtension {
public:
    // Bytes read per call while hashing.
    static constexpr std::size_t HASH_BUFFER_SIZE = 32768;

protected:
    using AbstractSftpExtension::AbstractSftpExtension;

    // The digest of [offset, offset + length) of the open file (0: to the end of the file), as
    // far as the file reaches. `algorithm` is a client name ("md5", "sha1", "sha256", "sha384",
    // "sha512"). Throws platform::IOException "Hash range exceeds the configured extension work
    // limit", platform::EOFException when the range holds no byte, the digest registry's failure
    // for an unknown name, the file system's failures.
    std::vector<std::uint8_t> doHash(std::string_view algorithm, std::span<const std::uint8_t> handle,
                                     const common::util::UnsignedInteger64& offset,
                                     const common::util::UnsignedInteger64& length,
                                     common::sftp::server::SftpSubsystem& subsystem) const;
    // The same for a file named by path: opened for reading, hashed with `algorithm`, and closed
    // and forgotten again whatever the outcome.
    std::vector<std::uint8_t> doHash(std::string_view algorithm, std::string_view path,
                                     const common::util::UnsignedInteger64& offset,
                                     const common::util::UnsignedInteger64& length,
                                     common::sftp::server::SftpSubsystem& subsystem) const;
};

}  // namespace common::sftp::extensions
