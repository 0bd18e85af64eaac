#pragma once
// What the hashing extensions share: the digest of a byte range of a file, read through the
// session's file system in bounded chunks.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/extensions/AbstractSftpExtension.h"
#include "common/ssh/components/Digest.h"
#include "common/util/UnsignedInteger64.h"

namespace common::sftp::server {
class AbstractFileSystem;
class SftpSubsystem;
}  // namespace common::sftp::server

namespace common::sftp::extensions {

class AbstractDigestExtension : public AbstractSftpExtension {
public:
    // Bytes read per call while hashing.
    static constexpr std::size_t HASH_BUFFER_SIZE = 32768;
    // The character set of the paths, names and algorithm lists of these requests and replies.
    static constexpr std::string_view WIRE_CHARSET = "UTF8";

    // The registry's digest name for a client's algorithm name ("md5" → "MD5", "sha1" → "SHA-1",
    // "sha256", "sha384", "sha512" → "SHA-…"); none for any other name (exact match).
    static std::optional<std::string_view> digestNameFor(std::string_view algorithm);

protected:
    using AbstractSftpExtension::AbstractSftpExtension;

    // The digest of [offset, offset + length) of the open file (0: to the end of the file), as
    // far as the file reaches. `algorithm` is a client name ("md5", "sha1", "sha256", "sha384",
    // "sha512"). Throws platform::IOException "Hash range exceeds the configured extension work
    // limit", platform::EOFException (no message) when the range holds no byte, the digest
    // registry's SshException "<name> is not supported" for an unknown name, platform::IOException
    // for a file opened in text mode (its reads ignore offsets), the file system's failures.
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

    // A new digest for a client's algorithm name, made from a copy of the process-wide digest
    // registry. A name outside the table is asked for as "", so the registry refuses it with
    // SshException " is not supported".
    static std::unique_ptr<common::ssh::components::Digest> createDigest(std::string_view algorithm);
    // The bytes the range asks for: `length`, or for 0 the rest of the file from `offset` (0 when
    // the offset lies past its end). Throws "Hash range exceeds the configured extension work
    // limit" for an offset or length of 2^63 or more and for a range above EXTENSION_WORK_LIMIT,
    // InvalidHandleException when the length is 0 and the handle names no open file.
    static std::uint64_t checkedRangeLength(common::sftp::server::AbstractFileSystem& fileSystem,
                                            std::span<const std::uint8_t> handle,
                                            const common::util::UnsignedInteger64& offset,
                                            const common::util::UnsignedInteger64& length);
    // Opens the file read-only (no attributes) and returns the handle.
    static std::vector<std::uint8_t> openForReading(common::sftp::server::AbstractFileSystem& fileSystem,
                                                    std::string_view path);

    // A handle this extension opened: closed and forgotten on release() or destruction, whatever
    // the request's outcome. A failed close is logged only, since the answer does not depend on
    // it. Runs on the request's thread.
    class OpenedHandle {
    public:
        OpenedHandle() = default;
        OpenedHandle(const OpenedHandle&) = delete;
        OpenedHandle& operator=(const OpenedHandle&) = delete;
        ~OpenedHandle() { release(); }

        // Takes charge of `handle` of `fileSystem` (one handle at a time).
        void hold(std::shared_ptr<common::sftp::server::AbstractFileSystem> fileSystem,
                  std::vector<std::uint8_t> handle);
        std::span<const std::uint8_t> handle() const noexcept { return handle_; }
        // Closes and frees the handle once; later calls do nothing.
        void release() noexcept;

    private:
        std::shared_ptr<common::sftp::server::AbstractFileSystem> fileSystem_;
        std::vector<std::uint8_t> handle_;
    };
};

}  // namespace common::sftp::extensions
