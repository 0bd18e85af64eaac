/*
 * Answers a check-file request in two stages, first computing every hash and then sending a single
 * reply. processMessage lets the subclass read the file field, passes the rest of the request to
 * hashRequest, and gives the hashes to sendReply. hashRequest makes either one digest of the whole
 * range or one per block, and it checks the reply's size before reading any file data. A handle
 * opened for the request is released before either answer goes out.
 */
#include "common/sftp/extensions/FileHashingExtension.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "common/logger/Log.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/util/Packet.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

using common::sftp::server::AbstractFileSystem;
using common::sftp::server::SftpSubsystem;
using common::util::UnsignedInteger64;

namespace {

// Bytes of the reply with `count` hashes, its 4-byte length field included: length, type, id,
// the algorithm string, the hashes.
std::uint64_t replySize(std::string_view algorithm, std::uint64_t count, std::size_t digestSize) {
    // With "md5" and three 16-byte hashes this is 4 + 1 + 4 + 4 + 3 + 48 = 64 bytes.
    return 4 + 1 + 4 + 4 + algorithm.size() + count * digestSize;
}

}  // namespace

std::optional<std::string> FileHashingExtension::selectAlgorithm(std::string_view list) {
    // For "foo,md5" the first pass tests "foo" and sets start to 4; the second finds no comma and
    // tests "md5". The bound is <= so that an empty entry after a trailing comma is still tested,
    // and after the last entry start is size + 1, which ends the loop.
    for (std::size_t start = 0; start <= list.size();) {
        auto comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        const auto entry = list.substr(start, comma - start);
        // The entry is returned in the client's own spelling, and that spelling is what the reply
        // carries.
        if (digestNameFor(entry)) return std::string(entry);
        start = comma + 1;
    }
    return std::nullopt;
}

void FileHashingExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                          SftpSubsystem& subsystem) {
    OpenedHandle opened;
    std::string algorithm;
    std::vector<std::vector<std::uint8_t>> hashes;
    try {
        Target target = getFileHandle(request, subsystem);
        // Only a handle this request opened is held for closing; one the client passed in must
        // survive the request.
        if (target.opened) opened.hold(sessionFileSystem(subsystem), target.handle);
        hashes = hashRequest(request, target.handle, algorithm, subsystem);
    } catch (const std::bad_alloc&) {
        // Running out of memory is passed on to the caller instead of being turned into a status
        // by the catch-all below.
        throw;
    } catch (...) {
        const auto failure = std::current_exception();
        // Closed before the answer, so a client that sees it finds no file left open.
        opened.release();
        common::logger::Log::error("Failed to process EXT_CHECK_FILE", failure);
        // The code is SSH_FX_FAILURE whatever went wrong; only the text is taken from statusFor.
        subsystem.sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_FAILURE,
                                    common::sftp::server::statusFor(failure).message);
        return;
    }
    opened.release();
    // Sent outside the try block, so a failed send reaches the caller and does not trigger a
    // second answer to the same request id.
    sendReply(requestId, algorithm, hashes, subsystem);
}

std::vector<std::vector<std::uint8_t>> FileHashingExtension::hashRequest(common::util::ByteArrayReader& request,
                                                                         std::span<const std::uint8_t> handle,
                                                                         std::string& algorithm,
                                                                         SftpSubsystem& subsystem) const {
    // getFileHandle has already consumed the file field, so these reads must keep the wire order:
    // list, offset, length, block size.
    const std::string list = request.readString(WIRE_CHARSET);
    const UnsignedInteger64 offset = request.readUINT64();
    const UnsignedInteger64 length = request.readUINT64();
    // Read as signed, so a wire value of 0xFFFFFFFF becomes -1 and selects the single digest, as 0
    // and 1 do.
    const auto blockSize = static_cast<std::int32_t>(request.readInt());
    algorithm = selectAlgorithm(list).value_or(std::string());

    auto fileSystem = sessionFileSystem(subsystem);
    // The block arithmetic below uses this checked length and not the client's, because a length
    // of 0 means up to the end of the file.
    const std::uint64_t range = checkedRangeLength(*fileSystem, handle, offset, length);
    // Made once up front: an unknown algorithm fails before any reading, and its output size
    // tells how large the reply will be.
    const std::size_t digestSize = createDigest(algorithm)->doFinal().size();
    const auto maximum = static_cast<std::uint64_t>(subsystem.maximumSftpPacketSize());

    std::vector<std::vector<std::uint8_t>> hashes;
    if (blockSize < 2) {
        if (replySize(algorithm, 1, digestSize) > maximum)
            throw platform::IOException("check-file reply exceeds the maximum packet size");
        hashes.push_back(doHash(algorithm, handle, offset, length, subsystem));
        return hashes;
    }

    // Blocks run to the end of the range or of the file as it is now, whichever comes first.
    const auto fileLength =
        static_cast<std::uint64_t>(std::max<std::int64_t>(fileSystem->getFileForHandle(handle)->length(), 0));
    const std::uint64_t start = offset.value();
    // Taking the larger of fileLength and start keeps end from falling below start, where the
    // unsigned subtraction below would wrap; a start past the end of the file gives an empty range
    // and no hashes.
    const std::uint64_t end = std::min(start + range, std::max(fileLength, start));
    const auto block = static_cast<std::uint64_t>(blockSize);
    // Rounds up so a short last block counts. A 1000-byte file with offset 100, range 500 and
    // block size 200 gives end 600 and (500 + 199) / 200 = 3 blocks, of 200, 200 and 100 bytes.
    const std::uint64_t blocks = (end - start + block - 1) / block;
    if (replySize(algorithm, blocks, digestSize) > maximum)
        throw platform::IOException("check-file reply exceeds the maximum packet size");
    // Reserved only after the size check, so a tiny block size over a large range cannot demand
    // memory for more hashes than a reply may hold.
    hashes.reserve(static_cast<std::size_t>(blocks));
    for (std::uint64_t at = start; at < end; at += block) {
        const std::uint64_t count = std::min(block, end - at);
        try {
            hashes.push_back(doHash(algorithm, handle, UnsignedInteger64::fromUint64(at),
                                    UnsignedInteger64::fromUint64(count), subsystem));
        } catch (const platform::EOFException&) {
            break;  // the file shrank meanwhile: what was there has been hashed
        }
    }
    return hashes;
}

void FileHashingExtension::sendReply(std::uint32_t requestId, std::string_view algorithm,
                                     const std::vector<std::vector<std::uint8_t>>& hashes,
                                     SftpSubsystem& subsystem) const {
    // Counts just the fields written below, without the 4-byte length field that replySize
    // includes.
    std::size_t size = 1 + 4 + 4 + algorithm.size();
    for (const auto& hash : hashes)
        size += hash.size();
    common::util::Packet packet(size);
    packet.write(static_cast<std::uint8_t>(SftpSubsystem::SSH_FXP_EXTENDED_REPLY));
    packet.writeInt(requestId);
    packet.writeString(algorithm, WIRE_CHARSET);
    for (const auto& hash : hashes)
        packet.write(hash);
    subsystem.sendMessage(std::move(packet));
}

}  // namespace common::sftp::extensions
