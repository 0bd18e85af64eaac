#pragma once
// An open remote file or directory: the server's opaque handle, the channel that opened it and
// the entry of the opened path. Every call but the pipelined ones sends one request and waits for
// its reply; the transfer unit is the caller's length (a read may return fewer bytes). Holds no
// lock: calls from several threads each wait for their own reply through the channel.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/sftp/SftpFile.h"
#include "client/sftp/SftpMessage.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

namespace client::sftp {

class SftpChannel;

class SftpHandle {
public:
    using UnsignedInteger32 = common::util::UnsignedInteger32;
    using UnsignedInteger64 = common::util::UnsignedInteger64;

    SftpHandle(std::vector<std::uint8_t> handle, std::shared_ptr<SftpChannel> channel, SftpFile file);
    SftpHandle(const SftpHandle&) = delete;
    SftpHandle& operator=(const SftpHandle&) = delete;

    const std::vector<std::uint8_t>& getHandle() const noexcept { return handle_; }
    const SftpFile& getFile() const noexcept { return file_; }
    SftpChannel& getChannel() const noexcept { return *channel_; }
    bool isClosed() const noexcept { return closed_.load(); }

    // Bytes read into buffer[offset...], 0 for an empty DATA reply, or -1 at end of file. A length
    // above what one reply may carry is lowered to it, so fewer bytes may come back; more than
    // was asked for is SshException reason 3.
    // platform::IndexOutOfBoundsException "Output array size is smaller than read length!";
    // platform::NumberFormatException for a negative position (nothing sent).
    std::int32_t read(std::int64_t position, std::span<std::uint8_t> buffer, std::size_t offset, std::int32_t length);
    std::int32_t readFile(const UnsignedInteger64& position, std::span<std::uint8_t> buffer, std::size_t offset,
                          std::int32_t length);
    // platform::IndexOutOfBoundsException "Incorrect data array size!".
    void write(std::int64_t position, std::span<const std::uint8_t> buffer, std::size_t offset, std::int32_t length);
    void writeFile(const UnsignedInteger64& position, std::span<const std::uint8_t> buffer, std::size_t offset,
                   std::int32_t length);
    UnsignedInteger32 postWriteRequest(std::int64_t position, std::span<const std::uint8_t> buffer, std::size_t offset,
                                       std::int32_t length);

    // Up to `length` bytes from `position`, appended to `into` in file order, with at most
    // `inFlight` READ requests of at most `requestBytes` (lowered as read() lowers it) unanswered
    // at once. Stops at end of file, at an empty DATA reply, and before a request that would start
    // past the largest file offset. A short reply is followed by a request for the rest of its
    // range before anything later is taken, so the bytes stay contiguous. The count appended, or
    // -1 when the first range meets end of file. A failing reply (taken in file order) fails the
    // call as read() would, after the replies still outstanding are given up; `into` then holds
    // what came before it. platform::IllegalArgumentException for a request size or in-flight
    // count below 1; platform::NumberFormatException for a negative position (nothing sent).
    std::int32_t readPipelined(std::int64_t position, std::int32_t length, std::int32_t requestBytes,
                               std::size_t inFlight, std::vector<std::uint8_t>& into);
    // Writes `data` at `position` in WRITE requests of at most `requestBytes`, sent in file order
    // with at most `inFlight` unanswered at once; returns once every one is answered OK. The first
    // failing reply in the order sent fails the call as write() would, after the later replies are
    // given up (the server may have written those ranges already). The argument failures of
    // readPipelined.
    void writePipelined(std::int64_t position, std::span<const std::uint8_t> data, std::int32_t requestBytes,
                        std::size_t inFlight);

    // One page of entries: their count, or -1 at end of directory. A page of 0 entries counts as
    // the end too (OpenSSH's client stops there as well): a server that kept sending empty pages
    // would otherwise keep the caller reading for ever. SshException reason 5 for a count above
    // what the reply's bytes can hold.
    std::int32_t listChildren(const std::function<void(SftpFile)>& consumer);
    std::int32_t listChildren(std::vector<SftpFile>& into);
    std::int32_t extractFiles(SftpMessage& reply, std::optional<std::string> parent,
                              const std::function<void(SftpFile)>& consumer);
    // The bytes of NAME entries listChildren has decoded on this handle so far, for a caller that
    // bounds a listing.
    std::uint64_t getListedBytes() const noexcept { return listedBytes_.load(); }

    // Marks the handle closed first (a failed close still leaves it closed), then sends CLOSE.
    // platform::IOException "Failed to close handle." with the failure as cause. A second call
    // does nothing.
    void close();
    // SftpStatusException 100 "The handle is not an open file handle!" once closed.
    void checkValidHandle() const;

    bool operator==(const SftpHandle& other) const noexcept { return handle_ == other.handle_; }
    std::size_t hashCode() const noexcept;

private:
    // One READ of `asked` bytes (already lowered to what a reply may carry); its id.
    UnsignedInteger32 postReadRequest(const UnsignedInteger64& position, std::int32_t asked);
    // The data of a READ's reply, viewed in the reply that holds it: copied once, to where the
    // caller wants it.
    struct ReadData {
        std::unique_ptr<SftpMessage> reply;
        std::span<const std::uint8_t> bytes;
    };
    // The reply to that READ: its data, or nothing at end of file. The failures of read().
    std::optional<ReadData> readResponse(const UnsignedInteger32& id, const UnsignedInteger64& position,
                                         std::int32_t asked);
    // Gives up the replies of requests that will not be collected.
    void discardResponses(std::span<const UnsignedInteger32> ids);

    const std::vector<std::uint8_t> handle_;
    const std::shared_ptr<SftpChannel> channel_;
    const SftpFile file_;
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> listedBytes_{0};
};

}  // namespace client::sftp
