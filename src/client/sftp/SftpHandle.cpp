/*
 * Sends the read, write, listing and close requests of one open handle over its channel and turns
 * the replies into bytes, entries or exceptions. Each request carries a fresh id, by which its
 * reply is later collected or given up. Single and pipelined reads share postReadRequest and
 * readResponse, and both kinds of write share postWriteRequest, so they differ mainly in how many
 * ids are outstanding. The closed flag is set before CLOSE is sent, and reads, writes and listings
 * test it before they send anything.
 */
#include "client/sftp/SftpHandle.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpFailures.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "platform/Errors.h"

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpStatusException;
using common::ssh::SshException;

namespace {

// Needs the status code already taken from the reply, since the text read here is the field right
// after it. Below version 3 no text is read and the exception carries the code alone.
[[noreturn]] void failStatus(SftpChannel& channel, SftpMessage& reply, std::int32_t status, std::string_view path) {
    if (channel.getVersion() < 3) throw SftpStatusException(status);
    throw SftpStatusException(status, decodingReply(reply, path, [&] { return reply.readString(); }));
}

void checkPipeline(std::int32_t requestBytes, std::size_t inFlight) {
    if (requestBytes < 1 || inFlight < 1)
        throw platform::IllegalArgumentException(
            "A pipelined transfer needs a request size and an in-flight count of at least 1");
}

// The least one NAME entry takes: its name, at version 3 its long name, and the attribute flags
// (with the type byte from version 4).
std::size_t minimumEntryBytes(std::int32_t version) {
    // An empty string still takes its 4 length bytes, so an entry needs at least 12 bytes below
    // version 4 and 9 from version 4 on.
    return version < 4 ? 4 + 4 + 4 : 4 + 4 + 1;
}

}  // namespace

SftpHandle::SftpHandle(std::vector<std::uint8_t> handle, std::shared_ptr<SftpChannel> channel, SftpFile file)
    : handle_(std::move(handle)), channel_(std::move(channel)), file_(std::move(file)) {}

// Hashes the raw handle bytes, the same data operator== compares, so equal handles have equal
// hashes.
std::size_t SftpHandle::hashCode() const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(handle_.data()), handle_.size()));
}

void SftpHandle::checkValidHandle() const {
    if (closed_.load())
        throw SftpStatusException(SftpStatusException::INVALID_HANDLE, "The handle is not an open file handle!");
}

std::int32_t SftpHandle::read(std::int64_t position, std::span<std::uint8_t> buffer, std::size_t offset,
                              std::int32_t length) {
    checkValidHandle();
    return readFile(UnsignedInteger64(position), buffer, offset, length);
}

std::int32_t SftpHandle::readFile(const UnsignedInteger64& position, std::span<std::uint8_t> buffer, std::size_t offset,
                                  std::int32_t length) {
    // Tested here as well as in read(), because callers can come in here directly with an unsigned
    // position.
    checkValidHandle();
    // An offset past the end gives a room of 0; the plain unsigned subtraction would wrap to a
    // huge value and let the length check pass.
    const std::size_t room = offset <= buffer.size() ? buffer.size() - offset : 0;
    if (length < 0 || room < static_cast<std::size_t>(length))
        throw platform::IndexOutOfBoundsException("Output array size is smaller than read length!");
    // A server may answer with as much as was asked for; a reply above the frame length this
    // client accepts would end the channel.
    const std::int32_t asked = std::min(length, channel_->getMaximumReadLength());
    const auto id = postReadRequest(position, asked);
    const auto data = readResponse(id, position, asked);
    // End of file is -1, while an empty DATA reply falls through and returns 0, so the caller can
    // tell them apart.
    if (!data) return -1;
    std::copy(data->bytes.begin(), data->bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    return static_cast<std::int32_t>(data->bytes.size());
}

// Sends one READ and returns its id without waiting, which lets readPipelined have several
// outstanding. Each id returned has to reach readResponse or discardResponses.
SftpHandle::UnsignedInteger32 SftpHandle::postReadRequest(const UnsignedInteger64& position, std::int32_t asked) {
    return guarded([&] {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        // The order of these writes is the wire layout: type, request id, handle, offset, length.
        packet->write(SftpChannel::SSH_FXP_READ);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        packet->writeUINT64(position);
        packet->writeInt(asked);
        // The test keeps the number-to-text conversions below from running for each request of a
        // large transfer when debug logging is off.
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_READ for {} bytes at position {} for {} requestId={}", std::to_string(asked),
                       position.toString(), file_.getFilename(), std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        return id;
    });
}

// Waits for the reply to one READ and sorts it into data, end of file or failure. An end-of-file
// status becomes an empty optional, and other statuses leave as SftpStatusException through
// failStatus.
std::optional<SftpHandle::ReadData> SftpHandle::readResponse(const UnsignedInteger32& id,
                                                             const UnsignedInteger64& position, std::int32_t asked) {
    return guarded([&]() -> std::optional<ReadData> {
        auto reply = channel_->getResponse(id);
        if (reply->getType() == SftpChannel::SSH_FXP_DATA) {
            const auto data =
                decodingReply(*reply, file_.getAbsolutePath(), [&] { return reply->readBinaryStringView(); });
            // RFC draft-ietf-secsh-filexfer-02 section 6.4: the server reads at most the length
            // asked for, so anything longer is not the requested range.
            if (data.size() > static_cast<std::size_t>(asked))
                throw SshException("The server sent " + std::to_string(data.size()) +
                                       " bytes in reply to SSH_FXP_READ of " + std::to_string(asked) + " bytes for " +
                                       file_.getAbsolutePath(),
                                   SshException::PROTOCOL_VIOLATION);
            if (Log::isDebugEnabled())
                Log::debug("Received SSH_FXP_DATA with {} bytes at position {} for {} requestId={}",
                           std::to_string(data.size()), position.toString(), file_.getFilename(),
                           std::to_string(id.longValue()));
            // The bytes are a view into the reply, so the two travel together. Moving the pointer
            // leaves the message where it is in memory, and the view stays valid until the
            // ReadData is destroyed.
            return ReadData{std::move(reply), data};
        }
        if (reply->getType() == SftpChannel::SSH_FXP_STATUS) {
            const auto status = decodingReply(*reply, file_.getAbsolutePath(),
                                              [&] { return static_cast<std::int32_t>(reply->readInt()); });
            if (status == SftpStatusException::SSH_FX_EOF) return std::nullopt;
            failStatus(*channel_, *reply, status, file_.getAbsolutePath());
        }
        // A reply that is neither DATA nor STATUS closes the handle before the failure is
        // reported, so later calls on it stop at checkValidHandle.
        close();
        throw SshException(std::string("The server responded with an unexpected message"),
                           SshException::CHANNEL_FAILURE);
    });
}

// Keeps a window of READ requests outstanding and takes their replies strictly from the front of
// the queue, which is kept in file order. That order lets the data simply be appended, whatever
// order the server answers in.
std::int32_t SftpHandle::readPipelined(std::int64_t position, std::int32_t length, std::int32_t requestBytes,
                                       std::size_t inFlight, std::vector<std::uint8_t>& into) {
    checkValidHandle();
    checkPipeline(requestBytes, inFlight);
    if (length < 0) throw platform::IndexOutOfBoundsException("Output array size is smaller than read length!");
    if (position < 0) throw platform::NumberFormatException();  // as UnsignedInteger64 fails, before anything is sent
    constexpr std::int64_t LAST = std::numeric_limits<std::int64_t>::max();
    // Lowered once here, so that each range is recorded with the size really asked for; a short
    // reply is recognised by comparing against that size.
    const std::int32_t unit = std::min(requestBytes, channel_->getMaximumReadLength());

    struct Pending {
        UnsignedInteger32 id;
        std::int64_t position;
        std::int32_t asked;
    };
    std::deque<Pending> pending;
    auto post = [&](std::int64_t at, std::int32_t asked) {
        checkValidHandle();  // as every read() checks it, for a handle closed meanwhile
        return Pending{postReadRequest(UnsignedInteger64(at), asked), at, asked};
    };
    // The ids are copied out and the queue emptied before anything is discarded. If discarding
    // throws inside the try block, the second call from the catch block finds no ids left to give
    // up twice.
    auto giveUp = [&] {
        std::vector<UnsignedInteger32> ids;
        for (const auto& p : pending)
            ids.push_back(p.id);
        pending.clear();
        discardResponses(ids);
    };
    std::int64_t requested = 0;  // bytes after `position` that sent requests cover
    bool sentAny = false;        // a length of 0 still asks once, so its answer is the server's
    std::int32_t total = 0;
    try {
        for (;;) {
            // The limit is tested by subtraction because position + requested could overflow. LAST
            // - requested cannot go negative, as requested never exceeds the 32-bit length.
            while (pending.size() < inFlight && (requested < length || !sentAny) && position <= LAST - requested) {
                // The last request takes what is left: a length of 100000 with a unit of 32768
                // gives three requests of 32768 and one of 1696.
                const auto asked = static_cast<std::int32_t>(std::min<std::int64_t>(unit, length - requested));
                pending.push_back(post(position + requested, asked));
                requested += asked;
                sentAny = true;
            }
            if (pending.empty()) break;
            // Taken off the queue before its reply is collected, so when readResponse throws,
            // giveUp discards the later ids and not this one.
            const Pending front = pending.front();
            pending.pop_front();
            const auto data = readResponse(front.id, UnsignedInteger64(front.position), front.asked);
            if (!data) {
                giveUp();
                // Reaching end of file after some bytes is an ordinary short result; -1 is kept
                // for the case where nothing was appended.
                return total == 0 ? -1 : total;
            }
            // Without this stop an empty reply would count as a short one, and the same range
            // would be asked for again without end. It also ends a call with length 0, which then
            // returns 0.
            if (data->bytes.empty()) break;
            into.insert(into.end(), data->bytes.begin(), data->bytes.end());
            const auto got = static_cast<std::int32_t>(data->bytes.size());
            total += got;
            // If 32768 bytes were asked for at 0 and 20000 came, a request for 12768 at 20000 goes
            // to the front of the queue. It takes the place of the request just removed, so the
            // in-flight limit still holds.
            if (got < front.asked) {
                if (front.position > LAST - got) break;  // no file reaches past it
                // The rest of this range before any later one, so nothing is taken out of order.
                pending.push_front(post(front.position + got, front.asked - got));
            }
        }
    } catch (...) {
        giveUp();
        throw;
    }
    // Leaving the loop on an empty reply can strand later requests, whose replies are given up
    // here; after a complete read the queue is already empty.
    giveUp();
    return total;
}

void SftpHandle::write(std::int64_t position, std::span<const std::uint8_t> buffer, std::size_t offset,
                       std::int32_t length) {
    checkValidHandle();
    writeFile(UnsignedInteger64(position), buffer, offset, length);
}

// The handle and range checks are left to postWriteRequest. Returning means that the server has
// answered this write with an OK status.
void SftpHandle::writeFile(const UnsignedInteger64& position, std::span<const std::uint8_t> buffer, std::size_t offset,
                           std::int32_t length) {
    const auto id = postWriteRequest(position.longValue(), buffer, offset, length);
    channel_->getOKRequestStatus(id, file_.getAbsolutePath());
}

// Sends one WRITE and returns without waiting. The caller must collect the status for the id or
// give it up, as writeFile and writePipelined do.
SftpHandle::UnsignedInteger32 SftpHandle::postWriteRequest(std::int64_t position, std::span<const std::uint8_t> buffer,
                                                           std::size_t offset, std::int32_t length) {
    checkValidHandle();
    const std::size_t room = offset <= buffer.size() ? buffer.size() - offset : 0;
    if (length < 0 || room < static_cast<std::size_t>(length))
        throw platform::IndexOutOfBoundsException("Incorrect data array size!");
    return guarded([&] {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_WRITE);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        packet->writeUINT64(UnsignedInteger64(position));
        packet->writeBinaryString(buffer, offset, static_cast<std::size_t>(length));
        if (Log::isDebugEnabled())
            Log::debug("Sending SSH_FXP_WRITE with {} bytes at position {} for {} requestId={}", std::to_string(length),
                       std::to_string(position), file_.getFilename(), std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        return id;
    });
}

void SftpHandle::writePipelined(std::int64_t position, std::span<const std::uint8_t> data, std::int32_t requestBytes,
                                std::size_t inFlight) {
    checkValidHandle();
    checkPipeline(requestBytes, inFlight);
    if (position < 0) throw platform::NumberFormatException();  // as UnsignedInteger64 fails, before anything is sent
    // Compares the space left with the size, since adding the two could overflow. With the
    // position 10 below the maximum, 10 bytes are accepted and 11 are refused.
    if (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - position) < data.size())
        throw platform::IllegalArgumentException("The data would end beyond the largest file offset");
    std::deque<UnsignedInteger32> pending;
    std::size_t sent = 0;
    try {
        // Runs until all data is sent and all statuses are collected, so empty data sends nothing
        // and returns at once.
        while (sent < data.size() || !pending.empty()) {
            // Refills the window, then waits for the oldest status. With 100000 bytes, requests of
            // 40000 and 2 in flight, two requests go out, the first is answered, and then the last
            // 20000 bytes are sent.
            while (pending.size() < inFlight && sent < data.size()) {
                const auto chunk = static_cast<std::int32_t>(
                    std::min<std::size_t>(static_cast<std::size_t>(requestBytes), data.size() - sent));
                pending.push_back(postWriteRequest(position + static_cast<std::int64_t>(sent), data, sent, chunk));
                sent += static_cast<std::size_t>(chunk);
            }
            // Taken off first: collecting the status consumes the reply whatever it says.
            const auto id = pending.front();
            pending.pop_front();
            channel_->getOKRequestStatus(id, file_.getAbsolutePath());
        }
    } catch (...) {
        // The id whose status failed has already left the queue, so just the later requests are
        // given up.
        discardResponses(std::vector<UnsignedInteger32>(pending.begin(), pending.end()));
        throw;
    }
}

void SftpHandle::discardResponses(std::span<const UnsignedInteger32> ids) {
    for (const auto& id : ids)
        channel_->discardResponse(id);
}

std::int32_t SftpHandle::listChildren(std::vector<SftpFile>& into) {
    return listChildren([&](SftpFile f) { into.push_back(std::move(f)); });
}

// Fetches one page per call, so a caller repeats it until -1 to see the whole directory. Entries
// reach the consumer while the page is being decoded, before the count is returned.
std::int32_t SftpHandle::listChildren(const std::function<void(SftpFile)>& consumer) {
    checkValidHandle();
    return guarded([&]() -> std::int32_t {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_READDIR);
        packet->writeUINT32(id);
        packet->writeBinaryString(handle_);
        Log::debug("Sending SSH_FXP_READDIR for {} requestId={}", file_.getFilename(), std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        auto reply = channel_->getResponse(id);
        if (reply->getType() == SftpChannel::SSH_FXP_NAME) {
            Log::debug("Received results");
            // The difference in unread bytes around the decoding is what the page took up,
            // including its entry count. A page that fails part way adds nothing to the total.
            const auto before = reply->available();
            const auto n = extractFiles(*reply, file_.getAbsolutePath(), consumer);
            listedBytes_ += before - reply->available();
            Log::debug("There are {} results in this packet", std::to_string(n));
            return n == 0 ? -1 : n;
        }
        if (reply->getType() == SftpChannel::SSH_FXP_STATUS) {
            const auto status = decodingReply(*reply, file_.getAbsolutePath(),
                                              [&] { return static_cast<std::int32_t>(reply->readInt()); });
            Log::debug("Received status {}", std::to_string(status));
            if (status == SftpStatusException::SSH_FX_EOF) return -1;
            failStatus(*channel_, *reply, status, file_.getAbsolutePath());
        }
        close();
        throw SshException(std::string("The server responded with an unexpected message"),
                           SshException::CHANNEL_FAILURE);
    });
}

std::int32_t SftpHandle::extractFiles(SftpMessage& reply, std::optional<std::string> parent,
                                      const std::function<void(SftpFile)>& consumer) {
    // Copied before a "/" is added to parent below, so failure messages name the path as it was
    // given.
    const std::string where = parent ? *parent : file_.getAbsolutePath();
    return decodingReply(reply, where, [&]() -> std::int32_t {
        std::vector<std::uint8_t> parentBytes;
        if (parent) {
            // For this handle's own path the bytes the server sent are preferred, because encoding
            // the text again could give other bytes when the name did not decode cleanly.
            parentBytes = parent == file_.getAbsolutePath() && file_.getPathBytes() ? *file_.getPathBytes()
                                                                                    : channel_->encodePath(*parent);
            if (parent->empty() || parent->back() != '/') parent->push_back('/');
            if (parentBytes.empty() || parentBytes.back() != '/') parentBytes.push_back('/');
        }
        // A uint32: read as signed, a count with the top bit set ended the listing as if done.
        const std::uint32_t count = reply.readInt();
        const auto version = channel_->getVersion();
        // Checked before the loop, by division so that a huge count cannot overflow a product.
        // With 100 bytes left at version 3, 100 / 12 allows 8 entries and a count of 9 is refused.
        if (count > reply.available() / minimumEntryBytes(version))
            throw SshException("The server sent a nonsensical number of entries (" + std::to_string(count) +
                                   ") in SSH_FXP_NAME for " + where + ": the reply holds " +
                                   std::to_string(reply.available()) + " bytes",
                               SshException::INTERNAL_ERROR);
        const auto charset = channel_->getCharsetEncoding();
        for (std::uint32_t i = 0; i < count; ++i) {
            // The bytes as sent beside the text: a name the character set cannot decode must still
            // name the same file when it goes back to the server.
            reply.mark();
            auto nameBytes = reply.readBinaryString();
            // Goes back to the mark so that the same string is read a second time as text; the
            // reply then stands just after the name, ready for the next field.
            reply.reset();
            auto name = reply.readString(charset);
            std::optional<std::string> longname;
            // The long name lies between the name and the attributes, so it must be consumed here
            // or the attributes would be decoded from the wrong place.
            if (version < 4) longname = reply.readString(charset);
            auto builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder::of(reply, version, charset);
            if (longname) ownerAndGroupFromLongname(*longname, builder);
            // parentBytes is copied for each entry because the next one needs it again, while the
            // name and its bytes belong to this entry alone and are moved.
            consumer(SftpFile::ofListing(parent.value_or(""), parentBytes, std::move(name), std::move(nameBytes),
                                         builder.build(), std::move(longname)));
        }
        return static_cast<std::int32_t>(count);
    });
}

void SftpHandle::close() {
    // The atomic exchange lets one caller through even when several threads close at once; the
    // others return without waiting for that close to finish.
    if (closed_.exchange(true)) return;
    try {
        const auto id = channel_->nextRequestId();
        auto packet = channel_->createPacket();
        packet->write(SftpChannel::SSH_FXP_CLOSE);
        packet->writeUINT32(id);
        // Writes the handle without checkValidHandle, which would throw here as the flag is
        // already set.
        packet->writeBinaryString(handle_);
        Log::debug("Sending SSH_FXP_CLOSE for {} requestId={}", file_.getFilename(), std::to_string(id.longValue()));
        channel_->sendMessage(std::move(packet));
        // Waits for the server's OK, so the closed event below is fired for a successful close and
        // not for a failed one.
        channel_->getOKRequestStatus(id, file_.getAbsolutePath());
        common::events::Event event(static_cast<const void*>(this), common::events::EventCodes::EVENT_SFTP_FILE_CLOSED,
                                    true);
        event.addAttribute(common::events::EventCodes::ATTRIBUTE_FILE_NAME, file_.getAbsolutePath());
        common::events::EventServiceImplementation::getInstance().fireEvent(event);
    } catch (const SshException&) {
        // The three handlers turn each kind of request failure into the same I/O exception, with
        // the original kept as its cause.
        throw platform::IOException("Failed to close handle.", std::current_exception());
    } catch (const SftpStatusException&) {
        throw platform::IOException("Failed to close handle.", std::current_exception());
    } catch (const common::ssh::SshIOException&) {
        throw platform::IOException("Failed to close handle.", std::current_exception());
    }
}

}  // namespace client::sftp
