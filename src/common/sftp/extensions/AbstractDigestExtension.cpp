#include "common/sftp/extensions/AbstractDigestExtension.h"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "common/files/OpenFile.h"
#include "common/logger/Log.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/OpenFlags.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/util/UnsignedInteger32.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

using common::logger::Log;
using common::sftp::server::AbstractFileSystem;
using common::util::UnsignedInteger64;

namespace {

// Kept even though unread: its address links in the default manager, which installs itself at
// start-up and so provides the digest registry used here.
[[gnu::used]] void (*const linkDefaultManager)() = &common::ssh::components::jce::JCEComponentManager::install;

constexpr std::string_view RANGE_EXCEEDS_LIMIT = "Hash range exceeds the configured extension work limit";

struct Algorithm {
    std::string_view requested;
    std::string_view digest;
};
constexpr std::array<Algorithm, 5> ALGORITHMS{{
    {"md5", "MD5"},
    {"sha1", "SHA-1"},
    {"sha256", "SHA-256"},
    {"sha384", "SHA-384"},
    {"sha512", "SHA-512"},
}};

// An uint64 of 2^63 or more is a negative number to the file layer: refused like an overlong range.
bool isNegative(const UnsignedInteger64& value) noexcept {
    return value.longValue() < 0;
}

}  // namespace

std::optional<std::string_view> AbstractDigestExtension::digestNameFor(std::string_view algorithm) {
    for (const auto& entry : ALGORITHMS)
        if (entry.requested == algorithm) return entry.digest;
    return std::nullopt;
}

std::unique_ptr<common::ssh::components::Digest> AbstractDigestExtension::createDigest(std::string_view algorithm) {
    auto digests = common::ssh::components::ComponentManager::getInstance().supportedDigests();
    return digests.getInstance(digestNameFor(algorithm).value_or(std::string_view()));
}

std::uint64_t AbstractDigestExtension::checkedRangeLength(AbstractFileSystem& fileSystem,
                                                          std::span<const std::uint8_t> handle,
                                                          const UnsignedInteger64& offset,
                                                          const UnsignedInteger64& length) {
    if (isNegative(offset) || isNegative(length) || length.value() > EXTENSION_WORK_LIMIT)
        throw platform::IOException(std::string(RANGE_EXCEEDS_LIMIT));
    if (length.value() != 0) return length.value();
    const std::int64_t fileLength = fileSystem.getFileForHandle(handle)->length();
    const std::uint64_t rest =
        fileLength > offset.longValue() ? static_cast<std::uint64_t>(fileLength - offset.longValue()) : 0;
    if (rest > EXTENSION_WORK_LIMIT) throw platform::IOException(std::string(RANGE_EXCEEDS_LIMIT));
    return rest;
}

std::vector<std::uint8_t> AbstractDigestExtension::doHash(std::string_view algorithm,
                                                          std::span<const std::uint8_t> handle,
                                                          const UnsignedInteger64& offset,
                                                          const UnsignedInteger64& length,
                                                          common::sftp::server::SftpSubsystem& subsystem) const {
    auto fileSystem = sessionFileSystem(subsystem);
    // A text-mode file reads on from where it stopped whatever offset is asked for, so no range
    // of it can be hashed faithfully.
    if (auto open = fileSystem->openFileFor(AbstractFileSystem::handleToString(handle)); open && open->isTextMode())
        throw platform::IOException("A file opened in text mode cannot be hashed by range");
    const std::uint64_t range = checkedRangeLength(*fileSystem, handle, offset, length);
    auto digest = createDigest(algorithm);
    // Every range gets its own buffer, never larger than the range itself.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(HASH_BUFFER_SIZE, range)));
    std::uint64_t hashed = 0;
    while (hashed < range) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), range - hashed));
        // No overflow: the offset is below 2^63 and the range at most the work limit.
        const std::int64_t count = fileSystem->readFile(handle, UnsignedInteger64::fromUint64(offset.value() + hashed),
                                                        std::span<std::uint8_t>(buffer).first(want));
        if (count <= 0) break;  // the end of the file: the hash covers what was there
        digest->putBytes(std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(count)));
        hashed += static_cast<std::uint64_t>(count);
    }
    if (hashed == 0) throw platform::EOFException();
    return digest->doFinal();
}

std::vector<std::uint8_t> AbstractDigestExtension::doHash(std::string_view algorithm, std::string_view path,
                                                          const UnsignedInteger64& offset,
                                                          const UnsignedInteger64& length,
                                                          common::sftp::server::SftpSubsystem& subsystem) const {
    auto fileSystem = sessionFileSystem(subsystem);
    OpenedHandle opened;
    opened.hold(fileSystem, openForReading(*fileSystem, path));
    auto hash = doHash(algorithm, opened.handle(), offset, length, subsystem);
    opened.release();
    return hash;
}

std::vector<std::uint8_t> AbstractDigestExtension::openForReading(AbstractFileSystem& fileSystem,
                                                                  std::string_view path) {
    return fileSystem.openFile(path, common::util::UnsignedInteger32(common::sftp::server::OpenFlags::SSH_FXF_READ),
                               std::nullopt, common::sftp::SftpFileAttributesBuilder().build());
}

void AbstractDigestExtension::OpenedHandle::hold(std::shared_ptr<AbstractFileSystem> fileSystem,
                                                 std::vector<std::uint8_t> handle) {
    release();
    fileSystem_ = std::move(fileSystem);
    handle_ = std::move(handle);
}

void AbstractDigestExtension::OpenedHandle::release() noexcept {
    auto fileSystem = std::exchange(fileSystem_, nullptr);
    if (!fileSystem) return;
    std::exception_ptr failure;
    try {
        fileSystem->closeFile(handle_);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        fileSystem->freeHandle(handle_);
        // The file was only read, so its close cannot change the answer: logged, not answered.
        if (failure) Log::debug("Could not close a file opened for hashing", failure);
    } catch (...) {
        // Only an allocation can fail here; the session's clean-up closes what stays in the table.
    }
}

}  // namespace common::sftp::extensions
