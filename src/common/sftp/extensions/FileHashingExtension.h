#pragma once
// The "check-file" extensions: one digest of a byte range, or one per block of it, in the first
// algorithm of the client's list that the server knows.
//
// Request after the name: the file (handle or path, as the subclass reads it), the algorithm
// list (comma-separated), the offset and length (uint64; length 0: to the end of the file) and
// the block size (uint32; below 2 as a signed value: one digest of the whole range). In block
// mode the range is hashed block by block up to its end or the end of the file, whichever is
// first, the last block as long as what is left. The bytes hashed in one request are capped at
// EXTENSION_WORK_LIMIT, and a reply that would not fit the session's packet size is refused
// before anything is hashed.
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
    // Sends the check-file reply, or SSH_FXP_STATUS 4 with the failure's text for any failure
    // (an unknown algorithm, a range beyond the work limit, the end of the file in single mode, a
    // request cut short). Throws only when the reply itself cannot be sent.
    void processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                        common::sftp::server::SftpSubsystem& subsystem) override;

    // The first entry of the comma-separated list that names a known algorithm (exact match,
    // entries not trimmed); none when no entry does.
    static std::optional<std::string> selectAlgorithm(std::string_view list);

protected:
    using AbstractDigestExtension::AbstractDigestExtension;

    // The file the request names: read from the request, opened when it is a path.
    struct Target {
        std::vector<std::uint8_t> handle;
        // True when this request opened the handle and must close and forget it.
        bool opened = false;
    };
    // Reads the request's first field. Throws the reader's and the file system's failures.
    virtual Target getFileHandle(common::util::ByteArrayReader& request,
                                 common::sftp::server::SftpSubsystem& subsystem) = 0;

    // The reply: type 201, the id, the algorithm as a string, then the hashes back to back
    // without length prefixes. Throws the send's platform::IOException.
    void sendReply(std::uint32_t requestId, std::string_view algorithm,
                   const std::vector<std::vector<std::uint8_t>>& hashes,
                   common::sftp::server::SftpSubsystem& subsystem) const;

private:
    // The hashes the request asks for, in block order.
    std::vector<std::vector<std::uint8_t>> hashRequest(common::util::ByteArrayReader& request,
                                                       std::span<const std::uint8_t> handle, std::string& algorithm,
                                                       common::sftp::server::SftpSubsystem& subsystem) const;
};

}  // namespace common::sftp::extensions
