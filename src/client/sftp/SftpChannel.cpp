/*
 * Speaks the client side of SFTP over one session channel: it negotiates a version, turns file
 * operations into request packets and decodes the answers. Several threads may have requests under
 * way at once. A request is recorded in awaiting_ under its id before it is sent, and whichever
 * waiting thread holds the reader role files incoming frames in responses_ for the others. The
 * synchronizer's mutex guards those maps, while the blocking read itself runs without it. The
 * constructor opens the channel, negotiates and then publishes the version on the connection, so
 * file requests can only follow it.
 */
#include "client/sftp/SftpChannel.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/PacketPool.h"
#include "brenlow/ssh/SshContext.h"
#include "client/SessionChannelNG.h"
#include "client/sftp/SftpFailures.h"
#include "client/sftp/SftpHandle.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventServiceImplementation.h"
#include "common/logger/Log.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using Builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder;

namespace {

// Used by the one-argument constructor. Opening the channel, starting the subsystem and waiting
// for the version reply each get this limit to themselves, so those three waits together can last
// 180 seconds. It is also the first limit for waiting on a response.
constexpr std::int64_t SUBSYSTEM_TIMEOUT_MILLIS = 60000;

// For a status of OK where the request needed a handle, a name or attributes.
// processStatusResponse() returns for OK alone, so a call placed right after it is reached in that
// case only.
[[noreturn]] void unexpectedOk() {
    throw platform::IllegalStateException("Received unexpected SSH_FX_OK in status response!");
}

std::string idText(const common::util::UnsignedInteger32& id) {
    return std::to_string(id.longValue());
}

}  // namespace

// ---- The synchronizer.

bool SftpChannel::SftpThreadSynchronizer::requestBlock(const UnsignedInteger32& requestId, MessageHolder& holder) {
    return requestBlock(requestId, holder, std::nullopt);
}

// True makes the caller the one reader: it must read a frame without this lock held and then call
// releaseBlock(). False means that holder has the reply, or that the wait ended without it because
// the reader stepped down or the deadline passed; the caller then checks holder and the clock and
// tries again. Example: A reads while B waits for id 7. A files reply 7 and releases, and B wakes,
// takes it and returns false with holder filled.
bool SftpChannel::SftpThreadSynchronizer::requestBlock(const UnsignedInteger32& requestId, MessageHolder& holder,
                                                       std::optional<std::int64_t> deadline) {
    const auto key = static_cast<std::uint32_t>(requestId.longValue());
    std::unique_lock lock(mutex_);
    // Must run with mutex_ held. The entry is erased as it is handed over, so a reply is collected
    // once.
    auto take = [&] {
        auto it = channel_.responses_.find(key);
        if (it == channel_.responses_.end()) return false;
        holder.message = std::move(it->second);
        channel_.responses_.erase(it);
        return true;
    };
    // Comes before the question of who reads. Otherwise this thread could become the reader and
    // block for a frame that another thread has already filed.
    if (take()) return false;
    if (blocking_) {
        // Also true when the reader role falls free, not just when this id has its reply. A reader
        // leaves once it has its own answer, and unless a waiter then took over, nobody would read
        // the remaining ones.
        const auto ready = [&] { return !blocking_ || channel_.responses_.contains(key); };
        if (!deadline) {
            cond_.wait(lock, ready);
        } else {
            // In slices on the monotonic clock, so the limit holds whatever the reader waits for.
            const auto& clock = platform::systemClock();
            while (!ready()) {
                const std::int64_t left = *deadline - clock.monotonicMillis();
                if (left <= 0) break;
                // The slice is the smaller of the time left and 50 ms: with 120 ms left the waits
                // are about 50, 50 and 20 ms. wait_for tests the predicate too, so a notification
                // can end a slice early.
                cond_.wait_for(lock, std::chrono::milliseconds(std::min<std::int64_t>(left, 50)), ready);
            }
        }
        // Tried even after the deadline, since the reply may have been filed during the last
        // slice. If it is not there, holder stays empty.
        take();
        return false;
    }
    blocking_ = true;
    return true;
}

// Gives up the reader role after one frame, whatever came of the read. fileReply() does not
// notify, so this is also how a waiter learns that its reply is there. All are woken, not one,
// because each waits for its own id and a single thread picked at random might not be the one just
// served.
void SftpChannel::SftpThreadSynchronizer::releaseBlock() {
    {
        std::lock_guard lock(mutex_);
        blocking_ = false;
    }
    cond_.notify_all();
}

bool SftpChannel::SftpThreadSynchronizer::isBlocking() {
    std::lock_guard lock(mutex_);
    return blocking_;
}

// ---- Construction and negotiation.

SftpChannel::SftpChannel(std::shared_ptr<brenlow::ssh::Connection> con)
    : SftpChannel(std::move(con), SUBSYSTEM_TIMEOUT_MILLIS) {}

// setTimeout() has to come before openSession(), which waits by that limit. The version is
// published last, after initializeSftp() has returned, so a failed negotiation files none.
SftpChannel::SftpChannel(std::shared_ptr<brenlow::ssh::Connection> con, std::int64_t timeoutMillis)
    : AbstractSubsystem(std::move(con)), waitMillis_(timeoutMillis), responseTimeout_(timeoutMillis) {
    setTimeout(timeoutMillis);
    openSession();
    auto session = getSession();
    if (!session) throw platform::IllegalStateException("Could not open session channel");
    version_ = initializeSftp(*session);
    getConnection()->setProperty("sftpVersion", version_);
}

// Detached before any member goes: the close hook is a virtual call that another thread may be
// about to make, and it must not meet an object already unwinding.
SftpChannel::~SftpChannel() {
    detachFromSession();
}

// This hook and the two below are asked by openSession() while the constructor is still running.
// They may use the connection and its policy, but nothing that negotiation sets later.
std::int32_t SftpChannel::getMaximumPacketSize() {
    return getConnection()->getContext().getPolicy<common::policy::FileSystemPolicy>()->getSftpMaxPacketSize();
}

AbstractSubsystem::UnsignedInteger32 SftpChannel::getMaximumWindowSize() {
    return getConnection()->getContext().getPolicy<common::policy::FileSystemPolicy>()->getSftpMaxWindowSize();
}

AbstractSubsystem::UnsignedInteger32 SftpChannel::getMinimumWindowSize() {
    return getConnection()->getContext().getPolicy<common::policy::FileSystemPolicy>()->getSftpMinWindowSize();
}

namespace {

// Construction failures keep their own text at the top, so the caller reads what went wrong.
[[noreturn]] void failStart(const std::exception& e, bool decoding) {
    // The exception being handled becomes the cause, so this may be called only from inside a
    // catch block; elsewhere the cause would be null.
    std::string what = e.what();
    if (decoding)
        what = "Malformed SSH_FXP_VERSION reply: " + (what.empty() ? std::string("the reply ended early") : what);
    throw SshException(what.empty() ? std::nullopt : std::optional<std::string>(what), SshException::CHANNEL_FAILURE,
                       std::current_exception());
}

}  // namespace

// Starts the subsystem, sends SSH_FXP_INIT and takes the first frame as the version reply. It
// reads with nextMessage() itself rather than through getResponse(), because a version reply
// carries no request id to file it under. waitMillis_ limits the start and the read separately.
std::int32_t SftpChannel::initializeSftp(SessionChannelNG& session) {
    std::optional<std::vector<std::uint8_t>> reply;
    try {
        auto started = session.startSubsystem("sftp");
        if (!started->waitFor(waitMillis_).isSuccess())
            throw SshException(std::string("Could not start sftp subsystem"), SshException::SUBSYSTEM_START_FAILED);

        auto init = createPacket();
        init->write(SSH_FXP_INIT);
        init->writeInt(MAX_VERSION);
        Log::debug("Sending SSH_FXP_INIT version={}", MAX_VERSION);
        // The base's send is named explicitly to pass by this class's override. The override takes
        // bytes 5 to 8 as a request id; here they hold the version number, which would be recorded
        // in awaiting_ as if it were a request.
        AbstractSubsystem::sendMessage(std::move(init));
        reply = nextMessage(waitMillis_);
    } catch (const common::ssh::SshIOException& e) {
        // The SshException carried inside the I/O failure goes out with its own reason, instead of
        // being wrapped as CHANNEL_FAILURE by failStart().
        throw e.getRealException();
    } catch (const std::exception& e) {
        failStart(e, false);
    }
    // No byte came in time. The test stands outside the try block so that the exception keeps its
    // STARTUP_TIMEOUT reason and does not pass through failStart().
    if (!reply) {
        session.close();
        throw SshException("The server sent no SSH_FXP_VERSION within " + std::to_string(waitMillis_) + " ms",
                           SshException::STARTUP_TIMEOUT);
    }
    try {
        // The type byte is read straight from the vector, so an empty frame has to be refused
        // before index 0 is touched.
        if (reply->empty()) throw platform::IndexOutOfBoundsException("The first SFTP reply is empty");
        if ((*reply)[0] != SSH_FXP_VERSION) {
            session.close();
            throw SshException(std::string("Unexpected response from SFTP subsystem."), SshException::CHANNEL_FAILURE);
        }
        common::util::ByteArrayReader reader(*reply);
        return processVersionMessage(reader);
    } catch (const common::ssh::SshIOException& e) {
        throw e.getRealException();
    } catch (const platform::IOException& e) {
        // The reply could not be decoded. The session is closed before the throw, and the flag
        // makes failStart() put the malformed-reply text in front of the reader's own message.
        session.close();
        failStart(e, true);
    } catch (const std::exception& e) {
        failStart(e, false);
    }
}

// Settles the version, takes in the server's extensions and chooses the charset for names. The
// order counts: setCharsetEncoding() refuses to work while version_ is -1, so the version is set
// first, and the local map is moved into the connection property last, after the lookups that use
// it.
std::int32_t SftpChannel::processVersionMessage(common::util::ByteArrayReader& reader) {
    // Steps over the type byte, which the caller has already checked.
    reader.skip(1);
    const std::uint32_t offered = reader.readInt();
    // A uint32 on the wire, but no version above 2^31 exists: read as signed it is negative,
    // and nothing this client does is defined for it.
    if (offered > 0x7FFFFFFFu) {
        if (auto session = getSession()) session->close();
        throw SshException("The server sent SSH_FXP_VERSION with an invalid version " + std::to_string(offered),
                           SshException::PROTOCOL_VIOLATION);
    }
    const auto server = static_cast<std::int32_t>(offered);
    // A server version below 7 is used as it stands, so 3 gives 3; from 7 on the result is
    // MAX_VERSION.
    version_ = server < 7 ? server : MAX_VERSION;
    Log::trace("Version is " + std::to_string(version_) + " [Server=" + std::to_string(server) +
               " Client=" + std::to_string(MAX_VERSION) + "]");

    std::map<std::string, std::vector<std::uint8_t>> extensions;
    // The rest of the frame is pairs of name and data until nothing is left. When a name comes
    // twice, the later data replaces the earlier.
    while (reader.available() > 0) {
        auto name = reader.readString();
        auto data = reader.readBinaryString();
        Log::trace("Processed extension '" + name + "'");
        extensions.insert_or_assign(std::move(name), std::move(data));
    }
    // A copy, because the local map is given away to the connection property at the end.
    extensions_ = extensions;

    // Versions 5 and 6 describe the server's abilities under different names and in different
    // layouts, so each name is looked up for its own version alone. A server that sends no such
    // extension leaves the supported fields as they were.
    if (version_ == 5) {
        if (auto it = extensions.find("supported"); it != extensions.end()) processSupported(it->second);
    } else if (version_ >= 6) {
        if (auto it = extensions.find("supported2"); it != extensions.end()) processSupported2(it->second);
    }

    if (version_ >= 4) {
        if (auto it = extensions.find("filename-charset"); it != extensions.end()) {
            setCharsetEncoding(std::string(it->second.begin(), it->second.end()));
            // Nobody waits for this reply: it is dropped when it comes.
            const std::uint8_t dontTranslate[] = {0};
            // The request is registered as awaited when it is sent. Discarding it marks the id, so
            // the late reply is not counted among the unexpected ones.
            discardResponse(sendExtensionMessage("filename-translation-control", dontTranslate));
        } else {
            setCharsetEncoding("UTF8");
        }
    } else {
        // Versions before 4 define no charset for names. ISO-8859-1 gives each byte value a
        // character of its own, so a name can be decoded and encoded again without loss.
        setCharsetEncoding("ISO-8859-1");
    }
    getConnection()->setProperty("sftpExtensions", std::move(extensions));
    return version_;
}

// The five uint32 values, 20 bytes in all, with which both layouts begin. The statements follow
// the wire order and cannot be rearranged.
void SftpChannel::readSupportedFields(common::util::ByteArrayReader& r) {
    supportedAttributeMask_ = r.readInt();
    supportedAttributeBits_ = r.readInt();
    supportedOpenFlags_ = r.readInt();
    supportedAccessMask_ = r.readInt();
    maxReadSize_ = static_cast<std::int32_t>(r.readInt());
}

namespace {

void readName(common::util::ByteArrayReader& r, std::set<std::string>& into, const char* kind) {
    auto name = r.readString();
    Log::trace("Server supports '" + name + "' " + kind);
    into.insert(std::move(name));
}

// A uint32 count and that many names, when the data holds a count at all.
void readCountedNames(common::util::ByteArrayReader& r, std::set<std::string>& into, const char* kind) {
    // Data that ends before the count is taken as an empty list, not as an error.
    if (r.available() < 4) return;
    const auto count = static_cast<std::int32_t>(r.readInt());
    for (std::int32_t i = 0; i < count; ++i)
        readName(r, into, kind);
}

}  // namespace

void SftpChannel::processSupported(std::span<const std::uint8_t> data) {
    common::util::ByteArrayReader r(data);
    readSupportedFields(r);
    // This layout has no count: names follow each other to the end of the data. Fewer than 4 bytes
    // cannot hold a name's length, so such a remainder is ignored.
    while (r.available() >= 4)
        readName(r, supportedExtensions_, "extension");
    logSupported();
}

void SftpChannel::processSupported2(std::span<const std::uint8_t> data) {
    common::util::ByteArrayReader r(data);
    readSupportedFields(r);
    // These two values are dropped; the reads just move the reader on to the name lists behind
    // them.
    r.readShort();
    r.readShort();
    readCountedNames(r, supportedAttributeExtensions_, "attribute extension");
    readCountedNames(r, supportedExtensions_, "extension");
    logSupported();
}

// Dereferences the optional fields, so it may run only after readSupportedFields() has filled
// them.
void SftpChannel::logSupported() const {
    if (!Log::isTraceEnabled()) return;
    Log::trace("supported-attribute-mask: " + std::to_string(*supportedAttributeMask_));
    Log::trace("supported-attribute-bits: " + std::to_string(*supportedAttributeBits_));
    Log::trace("supported-open-flags: " + std::to_string(*supportedOpenFlags_));
    Log::trace("supported-access-mask: " + std::to_string(*supportedAccessMask_));
    Log::trace("max-read-size: " + std::to_string(*maxReadSize_));
}

void SftpChannel::setCharsetEncoding(std::string_view charset) {
    if (version_ == -1) {
        throw SshException(std::string("SFTP Channel must be initialized before setting character set encoding"),
                           SshException::ILLEGAL_USAGE);
    }
    // Encodes a sample first. An unknown charset throws here, before the assignment, and the
    // earlier setting stays in force.
    common::util::ByteArrayWriter probe;
    probe.writeString("sftp", charset);  // UnsupportedEncodingException for an unknown name
    std::lock_guard lock(charsetMutex_);
    charsetEncoding_ = std::string(charset);
}

std::string SftpChannel::getCharsetEncoding() const {
    std::lock_guard lock(charsetMutex_);
    return charsetEncoding_;
}

// The connection property has the first say. The pointer form of any_cast gives null for an absent
// or differently typed value instead of throwing, and then version_ is used.
std::int32_t SftpChannel::getVersion() const {
    const std::any value = getConnection()->getProperty("sftpVersion");
    if (const auto* v = std::any_cast<std::int32_t>(&value)) return *v;
    return version_;  // only while negotiation has not filed it yet
}

// The largest data length whose reply still fits in a frame the base accepts. With a maximum
// packet length of 32768, 9 bytes of overhead leave 32759. The lower bound of 1 keeps the result
// positive for limits of 9 or less.
std::int32_t SftpChannel::getMaximumReadLength() const {
    // DATA reply: type byte, request id, data length.
    constexpr std::int64_t overhead = 1 + 4 + 4;
    const auto frame = static_cast<std::int64_t>(getConnection()->getContext().getMaximumPacketLength());
    return static_cast<std::int32_t>(std::max<std::int64_t>(1, frame - overhead));
}

// ---- Ids, packets and replies.

std::shared_ptr<common::util::Packet> SftpChannel::createPacket() {
    return getPacketPool().getPacket();
}

// The counter moves first and the new value is returned. The lock joins the two steps, so threads
// asking at the same time get different ids.
AbstractSubsystem::UnsignedInteger32 SftpChannel::nextRequestId() {
    std::lock_guard lock(idMutex_);
    requestId_ = UnsignedInteger32::add(requestId_, 1);
    return requestId_;
}

// Registers the request before its bytes go out. Another thread may be reading, and the reply
// could be filed before the base's send returns; an id not yet in awaiting_ would then count as
// unexpected. The lock is released before the send, which may block for window space.
void SftpChannel::sendMessage(std::shared_ptr<common::util::Packet> packet) {
    if (packet) {
        // The placeholder for the length, then the type and the request id.
        const auto bytes = packet->data();
        // Four bytes of length, one of type and four of id make 9, with the type at index 4 and
        // the id at 5 to 8. A shorter packet is sent without being registered.
        if (bytes.size() >= 9) {
            const auto id = static_cast<std::uint32_t>(common::util::ByteArrayReader::readInt(bytes, 5));
            std::lock_guard lock(synchronizer_.mutex_);
            awaiting_.insert_or_assign(id, bytes[4]);
            // An id that comes round again must not keep the discard mark of its earlier use.
            discarded_.erase(id);
        }
    }
    AbstractSubsystem::sendMessage(std::move(packet));
}

// For a request whose reply nobody will collect. A reply already filed is dropped at once. One
// still awaited has its id moved to discarded_, so that fileReply() drops it on arrival without
// counting it as unexpected. An id found in neither map is left alone.
void SftpChannel::discardResponse(const UnsignedInteger32& requestId) {
    const auto key = static_cast<std::uint32_t>(requestId.longValue());
    std::lock_guard lock(synchronizer_.mutex_);
    if (responses_.erase(key) > 0) return;
    if (awaiting_.erase(key) > 0) discarded_.insert(key);
}

// Sorts one frame by its request id: awaited replies go to responses_, discarded ones are dropped
// and the rest are counted. It runs on the thread that holds the reader role, which must call
// releaseBlock() afterwards to wake the reply's owner.
void SftpChannel::fileReply(std::vector<std::uint8_t> frame) {
    // Taken before the frame is moved away, for the error text below.
    const std::size_t length = frame.size();
    std::unique_ptr<SftpMessage> message;
    try {
        message = std::make_unique<SftpMessage>(std::move(frame));
    } catch (const platform::IOException&) {
        throw SshException("The server sent an SFTP reply of " + std::to_string(length) +
                               " bytes, too short for a type and a request id",
                           SshException::INTERNAL_ERROR, std::current_exception());
    }
    const auto key = static_cast<std::uint32_t>(message->getMessageId());
    std::size_t waiting = 0;
    std::size_t unexpected = 0;
    {
        std::lock_guard lock(synchronizer_.mutex_);
        // The id leaves awaiting_ with its first reply, so a second reply to the same request ends
        // in the unexpected branch. The stored type tells the message which kind of request it
        // answers.
        if (auto it = awaiting_.find(key); it != awaiting_.end()) {
            message->setRequestType(it->second);
            awaiting_.erase(it);
            responses_.insert_or_assign(key, std::move(message));
            waiting = responses_.size();
        } else if (discarded_.erase(key) > 0) {
            Log::debug("Dropped the uncollected reply to request {}", std::to_string(key));
            return;
        } else {
            unexpected = ++unexpectedReplies_;
        }
    }
    if (unexpected > 0) {
        Log::debug("Dropped a {} reply with request id {}, which this client never sent or had answered already",
                   sftpMessageName(message->getType()), std::to_string(key));
        // Stray replies are dropped until their number reaches the limit, and then the channel is
        // closed. This stands after the locked block because close() takes the same mutex.
        if (unexpected >= MAX_UNEXPECTED_REPLIES) {
            close();
            throw SshException("The server sent " + std::to_string(unexpected) +
                                   " replies to requests this client never sent; the channel is closed",
                               SshException::PROTOCOL_VIOLATION);
        }
        return;
    }
    if (Log::isTraceEnabled())
        Log::trace("There are " + std::to_string(waiting) + " SFTP responses waiting to be processed");
}

// Ends a wait whose deadline has passed. Another thread may have filed the reply since the caller
// last looked, so the map is checked once more under the lock and a reply found there is returned
// as a normal success. Otherwise the recorded request type gives the error its name, or plain
// "request" when the id is no longer recorded.
std::unique_ptr<SftpMessage> SftpChannel::timedOut(const UnsignedInteger32& requestId, std::int64_t timeoutMillis) {
    const auto key = static_cast<std::uint32_t>(requestId.longValue());
    std::uint8_t type = 0;
    {
        std::lock_guard lock(synchronizer_.mutex_);
        if (auto it = responses_.find(key); it != responses_.end()) {
            auto message = std::move(it->second);
            responses_.erase(it);
            return message;
        }
        if (auto it = awaiting_.find(key); it != awaiting_.end()) {
            type = it->second;
            awaiting_.erase(it);
            // A late reply is no one's now, but it is no sign of a hostile server either.
            discarded_.insert(key);
        }
    }
    const std::string request = type != 0 ? sftpMessageName(type) : std::string("request");
    throw SshException("No reply to " + request + " (request id " + idText(requestId) + ") within " +
                           std::to_string(timeoutMillis) + " ms",
                       SshException::CONNECTION_LOST);
}

// Waits for the reply to one request, with the waiting threads taking turns at the channel. The
// one that gets true from requestBlock() reads a single frame, files it for its owner, steps down
// and loops to see whether its own reply is there. Example: A wants 5 and B wants 6. A reads a
// frame for 6, files it and releases; B takes it, and one of the later turns brings 5. The
// deadline is fixed at the start, so frames for others do not prolong the wait.
std::unique_ptr<SftpMessage> SftpChannel::getResponse(const UnsignedInteger32& requestId) {
    const std::int64_t timeout = responseTimeout_.load();
    const auto& clock = platform::systemClock();
    std::optional<std::int64_t> deadline;
    // A timeout of 0 or less leaves the deadline empty, and the wait has no limit.
    if (timeout > 0) deadline = clock.monotonicMillis() + timeout;
    MessageHolder holder;
    while (!holder.message) {
        if (!synchronizer_.requestBlock(requestId, holder, deadline)) {
            // An empty holder alone is no failure, as the reader may merely have stepped down.
            // Only a passed deadline ends the wait here.
            if (!holder.message && deadline && clock.monotonicMillis() >= *deadline)
                return timedOut(requestId, timeout);
            continue;
        }
        std::exception_ptr failure;
        bool expired = false;
        try {
            std::optional<std::vector<std::uint8_t>> frame;
            if (!deadline) {
                frame = nextMessage();
            } else if (const std::int64_t left = *deadline - clock.monotonicMillis(); left > 0) {
                // The read is limited to the time left, not to the whole timeout. With none left,
                // frame stays empty and counts as expired, just like a read that got nothing.
                frame = nextMessage(left);
            }
            if (frame)
                fileReply(std::move(*frame));
            else
                expired = true;
        } catch (const SshException&) {
            failure = std::current_exception();
        } catch (const std::exception&) {
            failure = std::make_exception_ptr(SshException(std::current_exception(), SshException::INTERNAL_ERROR));
        }
        // Has to come before the throw and the return below. Leaving with the role still held
        // would keep the other threads waiting for a reader that is gone. After a failed read the
        // next thread to take the role meets the error stored by the base, so the waiters fail in
        // turn.
        synchronizer_.releaseBlock();
        if (failure) std::rethrow_exception(failure);
        if (expired) return timedOut(requestId, timeout);
    }
    return std::move(holder.message);
}

std::vector<std::uint8_t> SftpChannel::encodePath(std::string_view path) const {
    common::util::ByteArrayWriter writer;
    writer.writeString(path, getCharsetEncoding());
    // writeString() puts a 4-byte length in front of the text; cutting it off leaves the bare
    // encoded path.
    const auto bytes = writer.toByteArray();
    return {bytes.begin() + 4, bytes.end()};
}

// Path bytes that the file carries are sent as they are, so a name the current charset could not
// reproduce is not altered on its way. Only a file without them has its path encoded.
void SftpChannel::writePath(common::util::Packet& packet, const SftpFile& file) const {
    if (file.getPathBytes())
        packet.writeBinaryString(*file.getPathBytes());
    else
        packet.writeString(file.getAbsolutePath(), getCharsetEncoding());
}

// Counts replies that have arrived but not been collected. Requests still unanswered are in
// awaiting_ and do not count.
std::size_t SftpChannel::getWaitingResponseCount() {
    std::lock_guard lock(synchronizer_.mutex_);
    return responses_.size();
}

// For a reply whose type or content does not fit the request. It closes the whole channel, which
// ends the other requests on it too, and then throws.
void SftpChannel::unexpected(const std::string& message) {
    close();
    throw SshException(message, SshException::CHANNEL_FAILURE);
}

// Returns for SSH_FX_OK only and throws SftpStatusException for other codes. Callers that wanted
// data rely on this and treat a normal return as an error.
void SftpChannel::processStatusResponse(SftpMessage& reply, std::string_view path, const UnsignedInteger32& requestId) {
    const auto status = decodingReply(reply, path, [&] { return static_cast<std::int32_t>(reply.readInt()); });
    if (status == SftpStatusException::SSH_FX_OK) {
        Log::debug("Received SSH_FX_OK for {} requestId={}", std::string(path), idText(requestId));
        return;
    }
    // From version 3 a text follows the code. Earlier versions send the code alone, and reading on
    // would run past the end of the reply.
    if (getVersion() >= 3) {
        const auto message = decodingReply(reply, path, [&] { return reply.readString(); });
        Log::debug("Received {} with message {} for {}", SftpStatusException::getStatusMessage(status), message,
                   std::string(path));
        throw SftpStatusException(status, message);
    }
    Log::debug("Received {} for {}", SftpStatusException::getStatusMessage(status), std::string(path));
    throw SftpStatusException(status);
}

// Waits for the answer to a request that yields no data. Only a status will do; a reply of another
// type closes the channel through unexpected().
void SftpChannel::getOKRequestStatus(const UnsignedInteger32& requestId, std::string_view path) {
    guarded([&] {
        auto reply = getResponse(requestId);
        if (reply->getType() != SSH_FXP_STATUS) unexpected("The server responded with an unexpected message!");
        processStatusResponse(*reply, path, requestId);
    });
}

std::shared_ptr<SftpHandle> SftpChannel::getHandle(const UnsignedInteger32& requestId, const SftpFile& file) {
    return guarded([&] {
        auto reply = getResponse(requestId);
        return getHandleResponse(*reply, file);
    });
}

std::shared_ptr<SftpHandle> SftpChannel::getHandleResponse(SftpMessage& reply, const SftpFile& file) {
    if (reply.getType() == SSH_FXP_HANDLE) {
        // A handle is an opaque byte string, so it is read without a charset and shown in the log
        // as Base64.
        auto handle = decodingReply(reply, file.getAbsolutePath(), [&] { return reply.readBinaryString(); });
        if (Log::isDebugEnabled())
            Log::debug("Received SSH_FXP_HANDLE for {} handle={}", file.getAbsolutePath(),
                       common::util::Base64::encodeBytes(handle, true));
        // shared_from_this() needs the channel to be owned by a shared_ptr; on an object built any
        // other way it throws std::bad_weak_ptr.
        return std::make_shared<SftpHandle>(std::move(handle), shared_from_this(), file);
    }
    if (reply.getType() == SSH_FXP_STATUS) {
        processStatusResponse(reply, file.getAbsolutePath(),
                              UnsignedInteger32(static_cast<std::uint32_t>(reply.getMessageId())));
        unexpectedOk();
    }
    unexpected("The server responded with an unexpected message! id=" + std::to_string(reply.getType()));
}

// Reads the entries of an SSH_FXP_NAME reply in wire order: name, then the longname below version
// 4, then the attributes. The fields carry no tags, so decoding with another version than the
// server used would put the reader out of step.
std::vector<SftpFile> SftpChannel::extractFiles(SftpMessage& reply) {
    const auto charset = getCharsetEncoding();
    const auto version = getVersion();
    const auto count = reply.readInt();
    std::vector<SftpFile> files;
    for (std::uint32_t i = 0; i < count; ++i) {
        auto name = reply.readString(charset);
        std::optional<std::string> longname;
        if (version < 4) longname = reply.readString(charset);
        auto builder = Builder::of(reply, version, charset);
        // Has to happen before build(), which fixes the attributes, and before the longname is
        // moved into the file on the next line.
        if (longname) ownerAndGroupFromLongname(*longname, builder);
        files.emplace_back(name, builder.build(), std::move(longname));
    }
    return files;
}

SftpFile SftpChannel::getSingleFileResponse(SftpMessage& reply, std::string_view requestName, std::string_view path,
                                            const UnsignedInteger32& requestId) {
    if (reply.getType() == SSH_FXP_NAME) {
        auto files = decodingReply(reply, path, [&] { return extractFiles(reply); });
        // Exactly one entry is required, so an empty list is refused in the same way as two or
        // more.
        if (files.size() != 1) unexpected("Server responded to " + std::string(requestName) + " with too many files!");
        Log::debug("Received SSH_FXP_NAME with value {}", files[0].getAbsolutePath());
        return std::move(files[0]);
    }
    if (reply.getType() == SSH_FXP_STATUS) {
        processStatusResponse(reply, path, requestId);
        unexpectedOk();
    }
    unexpected("The server responded with an unexpected message");
}

SftpFileAttributes SftpChannel::extractAttributes(SftpMessage& reply, std::string_view path,
                                                  const UnsignedInteger32& requestId) {
    if (reply.getType() == SSH_FXP_ATTRS) {
        auto attrs =
            decodingReply(reply, path, [&] { return Builder::of(reply, getVersion(), getCharsetEncoding()).build(); });
        if (Log::isDebugEnabled())
            Log::debug("Received SSH_FXP_ATTRS for {} attrs={}", std::string(path), attrs.toLogString());
        return attrs;
    }
    if (reply.getType() == SSH_FXP_STATUS) {
        processStatusResponse(reply, path, requestId);
        unexpectedOk();
    }
    unexpected("The server responded with an unexpected message.");
}

// ---- Requests.

SftpFileAttributes SftpChannel::statRequest(std::uint8_t messageType, std::string_view messageName,
                                            std::string_view path, const SftpFile* file) {
    // With a file, its own path bytes can go out through writePath(), and path serves for the log
    // and for errors. With a null file, path itself is encoded and sent.
    return guarded([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(messageType);
        packet->writeUINT32(id);
        if (file)
            writePath(*packet, *file);
        else
            packet->writeString(path, getCharsetEncoding());
        const auto version = getVersion();
        // From version 4 a mask after the path says which attributes are wanted; earlier versions
        // have no such field, so nothing is written for them. 0x3FD is 0x1FD with bit 0x200 added
        // for version 5 and later.
        if (version >= 5) {
            packet->writeInt(0x3FD);
        } else if (version == 4) {
            packet->writeInt(0x1FD);
        }
        Log::debug("Sending {} for {}", std::string(messageName), std::string(path));
        sendMessage(std::move(packet));
        auto reply = getResponse(id);
        return extractAttributes(*reply, path, id);
    });
}

SftpFileAttributes SftpChannel::getAttributes(std::string_view path, std::uint8_t messageType,
                                              std::string_view messageName) {
    return statRequest(messageType, messageName, path, nullptr);
}

// STAT follows a symbolic link and describes its target, while the LSTAT that getLinkAttributes()
// sends describes the link itself.
SftpFileAttributes SftpChannel::getAttributes(std::string_view path) {
    return getAttributes(path, SSH_FXP_STAT, "SSH_FXP_STAT");
}

SftpFileAttributes SftpChannel::getLinkAttributes(std::string_view path) {
    return getAttributes(path, SSH_FXP_LSTAT, "SSH_FXP_LSTAT");
}

SftpFileAttributes SftpChannel::getAttributes(const SftpFile& file) {
    return statRequest(SSH_FXP_STAT, "SSH_FXP_STAT", file.getAbsolutePath(), &file);
}

SftpFileAttributes SftpChannel::getLinkAttributes(const SftpFile& file) {
    return statRequest(SSH_FXP_LSTAT, "SSH_FXP_LSTAT", file.getAbsolutePath(), &file);
}

// The server does the resolving. Its answer is a name list that must hold one entry, and that
// entry's path is the result.
std::string SftpChannel::getAbsolutePath(std::string_view path) {
    return guarded([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_REALPATH);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        // Version 6 lets the control byte out, meaning "no check"; some servers insist on it.
        if (getVersion() >= 6) packet->write(SSH_FXP_REALPATH_NO_CHECK);
        Log::debug("Sending SSH_FXP_REALPATH for {}", std::string(path));
        sendMessage(std::move(packet));
        auto reply = getResponse(id);
        return getSingleFileResponse(*reply, "SSH_FXP_REALPATH", path, id).getAbsolutePath();
    });
}

std::string SftpChannel::getDefaultDirectory() {
    return getAbsolutePath("");
}

// Takes three round trips: resolve the path, fetch its attributes, open it. The type is checked
// before the open, so a path that is no directory gets a clear message here. The returned handle's
// file keeps the path as the caller gave it, not the canonical one.
std::shared_ptr<SftpHandle> SftpChannel::openDirectory(std::string_view path) {
    const auto canonical = getAbsolutePath(path);
    auto attrs = getAttributes(canonical);
    if (attrs.getType() != SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY)
        throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE, std::string(path) + " is not a directory");
    return guarded([&] {
        const auto id = postPathRequest(SSH_FXP_OPENDIR, "SSH_FXP_OPENDIR", canonical, nullptr);
        return getHandle(id, SftpFile(path, attrs, std::string()));
    });
}

// Opens in one round trip, with no resolving and no check of the type; refusing something that is
// no directory is left to the server.
std::shared_ptr<SftpHandle> SftpChannel::openDirectory(const SftpFile& directory) {
    return guarded([&] {
        const auto id = postPathRequest(SSH_FXP_OPENDIR, "SSH_FXP_OPENDIR", directory, nullptr);
        return getHandle(id, directory);
    });
}

std::shared_ptr<SftpHandle> SftpChannel::openFile(std::string_view path, std::int32_t flags) {
    return openFile(path, flags,
                    Builder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, getCharsetEncoding()).build());
}

std::shared_ptr<SftpHandle> SftpChannel::openFile(std::string_view path, std::int32_t flags,
                                                  const SftpFileAttributes& attrs) {
    return openWith(path, nullptr, flags, attrs);
}

std::shared_ptr<SftpHandle> SftpChannel::openFile(const SftpFile& file, std::int32_t flags) {
    return openWith(file.getAbsolutePath(), &file, flags,
                    Builder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, getCharsetEncoding()).build());
}

std::shared_ptr<SftpHandle> SftpChannel::openWith(std::string_view path, const SftpFile* file, std::int32_t flags,
                                                  const SftpFileAttributes& attrs) {
    // From version 5 the caller's single flag word is split into an access mask and open flags;
    // before that it is sent unchanged. Example: OPEN_WRITE, OPEN_CREATE and OPEN_TRUNCATE give
    // access 0x102 and flags 1, while OPEN_APPEND with OPEN_CREATE gives access 0x106 and flags
    // 0x08 | 3 = 0x0B.
    if (getVersion() >= 5) {
        Log::trace("Converting openFile request to version 5+ format");
        std::int32_t access = 0;
        std::int32_t v5flags = 0;
        if (flags & OPEN_READ) {
            access = 0x081;
            Log::trace("OPEN_READ present, adding ACE4_READ_DATA, ACE4_READ_ATTRIBUTES");
        }
        if (flags & OPEN_WRITE) {
            access |= 0x102;
            Log::trace("OPEN_WRITE present, adding ACE4_WRITE_DATA, ACE4_WRITE_ATTRIBUTES ");
        }
        if (flags & OPEN_APPEND) {
            // 0x106 already contains the write bits 0x102, so append works without OPEN_WRITE, and
            // giving both changes nothing.
            access |= 0x106;
            v5flags = 0x08;
            Log::trace("OPEN_APPEND present, adding ACE4_APPEND_DATA,ACE4_WRITE_DATA, ACE4_WRITE_ATTRIBUTES");
        }
        // The low bits hold one number from 0 to 4, not a set of independent flags, so exactly one
        // branch may supply it. SSH_FXF_CREATE_NEW is 0, which is why nothing is set here. Testing
        // it first lets exclusive win over create and truncate, and the combined test must precede
        // the single ones.
        if (flags & OPEN_EXCLUSIVE) {
            Log::trace("OPEN_EXCLUSIVE present, adding SSH_FXF_CREATE_NEW");
        } else if ((flags & OPEN_CREATE) && (flags & OPEN_TRUNCATE)) {
            v5flags |= 1;
            Log::trace("OPEN_CREATE and OPEN_TRUNCATE present, adding SSH_FXF_CREATE_TRUNCATE");
        } else if (flags & OPEN_CREATE) {
            // 3 opens the file if it exists and creates it otherwise; the 2 in the last branch
            // demands an existing file.
            v5flags |= 3;
        } else if (flags & OPEN_TRUNCATE) {
            v5flags |= 4;
            Log::trace("OPEN_TRUNCATE present, adding SSH_FXF_TRUNCATE_EXISTING");
        } else {
            v5flags |= 2;
        }
        if (flags & OPEN_TEXT) {
            v5flags |= 0x20;
            Log::trace("OPEN_TEXT present adding SSH_FXF_ACCESS_TEXT_MODE");
        }
        return sendOpen(path, file, access, v5flags, attrs);
    }
    return sendOpen(path, file, std::nullopt, flags, attrs);
}

std::shared_ptr<SftpHandle> SftpChannel::sendOpen(std::string_view path, const SftpFile* file,
                                                  std::optional<std::int32_t> desiredAccess, std::int32_t flags,
                                                  const SftpFileAttributes& attrs) {
    return guarded([&] {
        const auto version = getVersion();
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_OPEN);
        packet->writeUINT32(id);
        if (file)
            writePath(*packet, *file);
        else
            packet->writeString(path, getCharsetEncoding());
        // Version 5 and later ask for the access apart from the open disposition.
        if (desiredAccess) packet->writeInt(*desiredAccess);
        packet->writeInt(flags);
        packet->write(attrs.toByteArray(version));
        if (Log::isDebugEnabled()) {
            if (desiredAccess)
                Log::debug("Sending SSH_FXP_OPEN for {} accessFlags={} flags={} attrs={}", std::string(path),
                           std::to_string(*desiredAccess), std::to_string(flags), attrs.toLogString());
            else
                Log::debug("Sending SSH_FXP_OPEN for {} flags={} attrs={}", std::string(path), std::to_string(flags),
                           attrs.toLogString());
        }
        sendMessage(std::move(packet));
        // When the caller passed no SftpFile, the handle gets one made from the path and the
        // attributes that were sent, not from attributes read back from the server.
        auto handle = getHandle(id, file ? *file : SftpFile(path, attrs));
        // Fired only once the handle has been received, so an open that the server refuses
        // produces no event.
        fireFileEvent(common::events::EventCodes::EVENT_SFTP_FILE_OPENED,
                      common::events::EventCodes::ATTRIBUTE_FILE_NAME, handle->getFile().getAbsolutePath());
        return handle;
    });
}

// Sends without waiting. The returned id is registered as awaited, so the caller must collect the
// reply with getOKRequestStatus() or getHandle(), or give it up with discardResponse(). A null
// attrs writes no attributes at all, as for requests that carry just a path.
AbstractSubsystem::UnsignedInteger32 SftpChannel::postPathRequest(std::uint8_t type, const char* name,
                                                                  std::string_view path,
                                                                  const SftpFileAttributes* attrs) {
    const auto id = nextRequestId();
    auto packet = createPacket();
    packet->write(type);
    packet->writeUINT32(id);
    packet->writeString(path, getCharsetEncoding());
    if (attrs) {
        packet->write(attrs->toByteArray(getVersion()));
        if (Log::isDebugEnabled())
            Log::debug("Sending {} for {} attrs={}", name, std::string(path), attrs->toLogString());
    } else {
        Log::debug("Sending {} for {}", name, std::string(path));
    }
    sendMessage(std::move(packet));
    return id;
}

// Works like the overload for text, except that the path goes through writePath(), which keeps the
// file's own bytes where it has them.
AbstractSubsystem::UnsignedInteger32 SftpChannel::postPathRequest(std::uint8_t type, const char* name,
                                                                  const SftpFile& file,
                                                                  const SftpFileAttributes* attrs) {
    const auto id = nextRequestId();
    auto packet = createPacket();
    packet->write(type);
    packet->writeUINT32(id);
    writePath(*packet, file);
    if (attrs) {
        packet->write(attrs->toByteArray(getVersion()));
        if (Log::isDebugEnabled())
            Log::debug("Sending {} for {} attrs={}", name, file.getAbsolutePath(), attrs->toLogString());
    } else {
        Log::debug("Sending {} for {}", name, file.getAbsolutePath());
    }
    sendMessage(std::move(packet));
    return id;
}

void SftpChannel::sendPathRequest(std::uint8_t type, const char* name, std::string_view path,
                                  const SftpFileAttributes* attrs) {
    getOKRequestStatus(postPathRequest(type, name, path, attrs), path);
}

void SftpChannel::makeDirectory(std::string_view path, const SftpFileAttributes& attrs) {
    guarded([&] { sendPathRequest(SSH_FXP_MKDIR, "SSH_FXP_MKDIR", path, &attrs); });
}

void SftpChannel::removeDirectory(std::string_view path) {
    guarded([&] { sendPathRequest(SSH_FXP_RMDIR, "SSH_FXP_RMDIR", path, nullptr); });
    // Follows the wait for the server's status, so the event is not sent ahead of the answer. The
    // other remove methods and renameFile() keep the same order.
    fireFileEvent(common::events::EventCodes::EVENT_SFTP_DIRECTORY_DELETED,
                  common::events::EventCodes::ATTRIBUTE_DIRECTORY_PATH, path);
}

void SftpChannel::removeFile(std::string_view path) {
    guarded([&] { sendPathRequest(SSH_FXP_REMOVE, "SSH_FXP_REMOVE", path, nullptr); });
    fireFileEvent(common::events::EventCodes::EVENT_SFTP_FILE_DELETED, common::events::EventCodes::ATTRIBUTE_FILE_NAME,
                  path);
}

void SftpChannel::removeRequest(std::uint8_t type, const char* name, const SftpFile& file) {
    guarded([&] { getOKRequestStatus(postPathRequest(type, name, file, nullptr), file.getAbsolutePath()); });
}

void SftpChannel::removeDirectory(const SftpFile& directory) {
    removeRequest(SSH_FXP_RMDIR, "SSH_FXP_RMDIR", directory);
    fireFileEvent(common::events::EventCodes::EVENT_SFTP_DIRECTORY_DELETED,
                  common::events::EventCodes::ATTRIBUTE_DIRECTORY_PATH, directory.getAbsolutePath());
}

void SftpChannel::removeFile(const SftpFile& file) {
    removeRequest(SSH_FXP_REMOVE, "SSH_FXP_REMOVE", file);
    fireFileEvent(common::events::EventCodes::EVENT_SFTP_FILE_DELETED, common::events::EventCodes::ATTRIBUTE_FILE_NAME,
                  file.getAbsolutePath());
}

void SftpChannel::renameFile(std::string_view oldPath, std::string_view newPath, std::int32_t flags) {
    const auto version = getVersion();
    // Tested before an id or a packet is taken, so a refused rename leaves no trace in awaiting_.
    if (version < 2)
        throw SftpStatusException(
            SftpStatusException::SSH_FX_OP_UNSUPPORTED,
            "Renaming files is not supported by the server SFTP version " + std::to_string(version));
    guarded([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_RENAME);
        packet->writeUINT32(id);
        packet->writeString(oldPath, getCharsetEncoding());
        packet->writeString(newPath, getCharsetEncoding());
        // Earlier versions have no flags field, so for them the caller's flags do not reach the
        // server.
        if (version >= 5) packet->writeInt(flags);
        Log::debug("Sending SSH_FXP_RENAME from {} to {} flags={}", std::string(oldPath), std::string(newPath),
                   std::to_string(flags));
        sendMessage(std::move(packet));
        getOKRequestStatus(id, newPath);
    });
    fireFileEvent(common::events::EventCodes::EVENT_SFTP_FILE_RENAMED, common::events::EventCodes::ATTRIBUTE_FILE_NAME,
                  oldPath, newPath);
}

bool SftpChannel::targetFirstSymlink() const {
    // The widely deployed server that only speaks version 3 reads the target first, against the
    // protocol draft; other servers (and that one's clients) follow the draft's link-first order.
    try {
        return getConnection()->getRemoteIdentification().find("OpenSSH") != std::string::npos;
    } catch (const std::exception& e) {
        Log::debug("No remote identification to choose the SYMLINK order: {}", std::string(e.what()));
        // With no identification to go by, the link-first order of the draft is used.
        return false;
    }
}

void SftpChannel::createSymbolicLink(std::string_view linkPath, std::string_view target) {
    const auto version = getVersion();
    if (version < 3)
        throw SftpStatusException(
            SftpStatusException::SSH_FX_OP_UNSUPPORTED,
            "Symbolic links are not supported by the server SFTP version " + std::to_string(version));
    // The server's identity matters for version 3 alone. For a link /a/l pointing to /b/t, a
    // target-first server is sent /b/t and then /a/l; any other gets /a/l and then /b/t.
    const bool targetFirst = version == 3 && targetFirstSymlink();
    guarded([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        // Version 6 has no SYMLINK: links of both kinds are made by LINK, new path first.
        packet->write(version >= 6 ? SSH_FXP_LINK : SSH_FXP_SYMLINK);
        packet->writeUINT32(id);
        packet->writeString(targetFirst ? target : linkPath, getCharsetEncoding());
        packet->writeString(targetFirst ? linkPath : target, getCharsetEncoding());
        // True asks for a symbolic link; with false, LINK makes a hard one.
        if (version >= 6) packet->writeBoolean(true);
        Log::debug("Sending {} to link {} to {}", std::string(version >= 6 ? "SSH_FXP_LINK" : "SSH_FXP_SYMLINK"),
                   std::string(linkPath), std::string(target));
        sendMessage(std::move(packet));
        getOKRequestStatus(id, linkPath);
    });
}

void SftpChannel::setAttributes(std::string_view path, const SftpFileAttributes& attrs) {
    guarded([&] { sendPathRequest(SSH_FXP_SETSTAT, "SSH_FXP_SETSTAT", path, &attrs); }, IOMessage::NONE);
}

void SftpChannel::setAttributes(const SftpFile& file, const SftpFileAttributes& attrs) {
    guarded(
        [&] {
            getOKRequestStatus(postPathRequest(SSH_FXP_SETSTAT, "SSH_FXP_SETSTAT", file, &attrs),
                               file.getAbsolutePath());
        },
        IOMessage::NONE);
}

void SftpChannel::changePermissions(std::string_view path, const common::sftp::PosixPermissions& permissions) {
    // Nothing but the permissions is set on the builder, and the file type is left unknown.
    auto attrs = Builder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, getCharsetEncoding())
                     .withPermissions(permissions)
                     .build();
    setAttributes(path, attrs);
}

// Returns the id without waiting. The caller collects the reply with getResponse() or drops it
// with discardResponse(), as the version negotiation does.
AbstractSubsystem::UnsignedInteger32 SftpChannel::sendExtensionMessage(std::string_view request,
                                                                       std::span<const std::uint8_t> data) {
    try {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_EXTENDED);
        packet->writeUINT32(id);
        packet->writeString(request);
        // Written raw, with no length in front, so the caller must have encoded the data in the
        // form the extension expects.
        packet->write(data);
        Log::debug("Sending SSH_FXP_EXTENDED request={} requestId={}", std::string(request), idText(id));
        sendMessage(std::move(packet));
        return id;
    } catch (const platform::IOException&) {
        throw SshException(std::current_exception(), SshException::INTERNAL_ERROR);
    }
}

void SftpChannel::fireFileEvent(std::int32_t code, std::string_view attribute, std::string_view value,
                                std::optional<std::string_view> newName) {
    common::events::Event event(static_cast<const void*>(this), code, true);
    event.addAttribute(attribute, std::string(value));
    // Only a rename supplies this second name; without it the event carries the one attribute.
    if (newName) event.addAttribute(common::events::EventCodes::ATTRIBUTE_FILE_NEW_NAME, std::string(*newName));
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

// ---- Closing.

void SftpChannel::close() {
    {
        // Replies filed but not collected are thrown away; awaiting_ and discarded_ keep their
        // entries, and no waiter is notified here. The session is closed after the lock is
        // released. Callers must not hold the synchronizer's mutex, which is taken here.
        std::lock_guard lock(synchronizer_.mutex_);
        responses_.clear();
    }
    if (auto session = getSession()) session->close();
}

bool SftpChannel::isClosed() const {
    // A missing session counts as closed, so callers need no null test of their own.
    auto session = getSession();
    return !session || session->isChannelClosed();
}

}  // namespace client::sftp
