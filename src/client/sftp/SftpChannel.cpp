#include "client/sftp/SftpChannel.h"

#include <cctype>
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
#include "platform/Errors.h"

namespace client::sftp {

using common::logger::Log;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using Builder = common::sftp::SftpFileAttributes::SftpFileAttributesBuilder;

namespace {

constexpr std::int64_t SUBSYSTEM_TIMEOUT_MILLIS = 60000;

[[noreturn]] void unexpectedOk() {
    throw platform::IllegalStateException("Received unexpected SSH_FX_OK in status response!");
}

std::string idText(const common::util::UnsignedInteger32& id) {
    return std::to_string(id.longValue());
}

}  // namespace

// ---- The synchronizer.

bool SftpChannel::SftpThreadSynchronizer::requestBlock(const UnsignedInteger32& requestId, MessageHolder& holder) {
    const auto key = static_cast<std::uint32_t>(requestId.longValue());
    std::unique_lock lock(mutex_);
    auto take = [&] {
        auto it = channel_.responses_.find(key);
        if (it == channel_.responses_.end()) return false;
        holder.message = std::move(it->second);
        channel_.responses_.erase(it);
        return true;
    };
    if (take()) return false;
    if (blocking_) {
        cond_.wait(lock, [&] { return !blocking_ || channel_.responses_.contains(key); });
        take();
        return false;
    }
    blocking_ = true;
    return true;
}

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

SftpChannel::SftpChannel(std::shared_ptr<brenlow::ssh::Connection> con, std::int64_t timeoutMillis)
    : AbstractSubsystem(std::move(con)), waitMillis_(timeoutMillis) {
    setTimeout(timeoutMillis);
    openSession();
    auto session = getSession();
    if (!session) throw platform::IllegalStateException("Could not open session channel");
    version_ = initializeSftp(*session);
    getConnection()->setProperty("sftpVersion", version_);
}

SftpChannel::~SftpChannel() = default;

std::int32_t SftpChannel::getMaximumPacketSize() {
    return getConnection()->getContext().getPolicy<common::policy::FileSystemPolicy>()->getSftpMaxPacketSize();
}

AbstractSubsystem::UnsignedInteger32 SftpChannel::getMaximumWindowSize() {
    return getConnection()->getContext().getPolicy<common::policy::FileSystemPolicy>()->getSftpMaxWindowSize();
}

AbstractSubsystem::UnsignedInteger32 SftpChannel::getMinimumWindowSize() {
    return getConnection()->getContext().getPolicy<common::policy::FileSystemPolicy>()->getSftpMinWindowSize();
}

std::int32_t SftpChannel::initializeSftp(SessionChannelNG& session) {
    try {
        auto started = session.startSubsystem("sftp");
        if (!started->waitFor(waitMillis_).isSuccess())
            throw SshException(std::string("Could not start sftp subsystem"), SshException::SUBSYSTEM_START_FAILED);

        auto init = createPacket();
        init->write(SSH_FXP_INIT);
        init->writeInt(MAX_VERSION);
        Log::debug("Sending SSH_FXP_INIT version={}", MAX_VERSION);
        sendMessage(std::move(init));

        const auto reply = nextMessage();
        if (reply.empty()) throw platform::IndexOutOfBoundsException("The first SFTP reply is empty");
        if (reply[0] != SSH_FXP_VERSION) {
            session.close();
            throw SshException(std::string("Unexpected response from SFTP subsystem."), SshException::CHANNEL_FAILURE);
        }
        common::util::ByteArrayReader reader(reply);
        return processVersionMessage(reader);
    } catch (const common::ssh::SshIOException& e) {
        throw e.getRealException();
    } catch (const std::exception&) {
        throw SshException(std::current_exception(), SshException::CHANNEL_FAILURE);
    }
}

std::int32_t SftpChannel::processVersionMessage(common::util::ByteArrayReader& reader) {
    reader.skip(1);
    const auto server = static_cast<std::int32_t>(reader.readInt());
    version_ = server < 7 ? server : MAX_VERSION;
    Log::trace("Version is " + std::to_string(version_) + " [Server=" + std::to_string(server) +
               " Client=" + std::to_string(MAX_VERSION) + "]");

    std::map<std::string, std::vector<std::uint8_t>> extensions;
    while (reader.available() > 0) {
        auto name = reader.readString();
        auto data = reader.readBinaryString();
        Log::trace("Processed extension '" + name + "'");
        extensions.insert_or_assign(std::move(name), std::move(data));
    }
    extensions_ = extensions;

    if (version_ == 5) {
        if (auto it = extensions.find("supported"); it != extensions.end()) processSupported(it->second);
    } else if (version_ >= 6) {
        if (auto it = extensions.find("supported2"); it != extensions.end()) processSupported2(it->second);
    }

    if (version_ >= 4) {
        if (auto it = extensions.find("filename-charset"); it != extensions.end()) {
            setCharsetEncoding(std::string(it->second.begin(), it->second.end()));
            // Nobody waits for this reply: it stays in the table until close.
            const std::uint8_t dontTranslate[] = {0};
            sendExtensionMessage("filename-translation-control", dontTranslate);
        } else {
            setCharsetEncoding("UTF8");
        }
    } else {
        setCharsetEncoding("ISO-8859-1");
    }
    getConnection()->setProperty("sftpExtensions", std::move(extensions));
    return version_;
}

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
    if (r.available() < 4) return;
    const auto count = static_cast<std::int32_t>(r.readInt());
    for (std::int32_t i = 0; i < count; ++i) readName(r, into, kind);
}

}  // namespace

void SftpChannel::processSupported(std::span<const std::uint8_t> data) {
    common::util::ByteArrayReader r(data);
    readSupportedFields(r);
    while (r.available() >= 4) readName(r, supportedExtensions_, "extension");
    logSupported();
}

void SftpChannel::processSupported2(std::span<const std::uint8_t> data) {
    common::util::ByteArrayReader r(data);
    readSupportedFields(r);
    r.readShort();
    r.readShort();
    readCountedNames(r, supportedAttributeExtensions_, "attribute extension");
    readCountedNames(r, supportedExtensions_, "extension");
    logSupported();
}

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
    common::util::ByteArrayWriter probe;
    probe.writeString("sftp", charset);  // UnsupportedEncodingException for an unknown name
    std::lock_guard lock(charsetMutex_);
    charsetEncoding_ = std::string(charset);
}

std::string SftpChannel::getCharsetEncoding() const {
    std::lock_guard lock(charsetMutex_);
    return charsetEncoding_;
}

std::int32_t SftpChannel::getVersion() const {
    const std::any value = getConnection()->getProperty("sftpVersion");
    if (const auto* v = std::any_cast<std::int32_t>(&value)) return *v;
    return version_;  // only while negotiation has not filed it yet
}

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

AbstractSubsystem::UnsignedInteger32 SftpChannel::nextRequestId() {
    std::lock_guard lock(idMutex_);
    requestId_ = UnsignedInteger32::add(requestId_, 1);
    return requestId_;
}

std::unique_ptr<SftpMessage> SftpChannel::getResponse(const UnsignedInteger32& requestId) {
    MessageHolder holder;
    while (!holder.message) {
        if (!synchronizer_.requestBlock(requestId, holder)) continue;
        std::exception_ptr failure;
        try {
            auto message = std::make_unique<SftpMessage>(nextMessage());
            const auto key = static_cast<std::uint32_t>(message->getMessageId());
            std::size_t waiting = 0;
            {
                std::lock_guard lock(synchronizer_.mutex_);
                responses_.insert_or_assign(key, std::move(message));
                waiting = responses_.size();
            }
            if (Log::isTraceEnabled())
                Log::trace("There are " + std::to_string(waiting) + " SFTP responses waiting to be processed");
        } catch (const SshException&) {
            failure = std::current_exception();
        } catch (const std::exception&) {
            failure = std::make_exception_ptr(SshException(std::current_exception(), SshException::INTERNAL_ERROR));
        }
        synchronizer_.releaseBlock();
        if (failure) std::rethrow_exception(failure);
    }
    return std::move(holder.message);
}

std::size_t SftpChannel::getWaitingResponseCount() {
    std::lock_guard lock(synchronizer_.mutex_);
    return responses_.size();
}

void SftpChannel::unexpected(const std::string& message) {
    close();
    throw SshException(message, SshException::CHANNEL_FAILURE);
}

void SftpChannel::processStatusResponse(SftpMessage& reply, std::string_view path,
                                        const UnsignedInteger32& requestId) {
    const auto status = static_cast<std::int32_t>(reply.readInt());
    if (status == SftpStatusException::SSH_FX_OK) {
        Log::debug("Received SSH_FX_OK for {} requestId={}", std::string(path), idText(requestId));
        return;
    }
    if (getVersion() >= 3) {
        const auto message = reply.readString();
        Log::debug("Received {} with message {} for {}", SftpStatusException::getStatusMessage(status), message,
                   std::string(path));
        throw SftpStatusException(status, message);
    }
    Log::debug("Received {} for {}", SftpStatusException::getStatusMessage(status), std::string(path));
    throw SftpStatusException(status);
}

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
        auto handle = reply.readBinaryString();
        if (Log::isDebugEnabled())
            Log::debug("Received SSH_FXP_HANDLE for {} handle={}", file.getAbsolutePath(),
                       common::util::Base64::encodeBytes(handle, true));
        return std::make_shared<SftpHandle>(std::move(handle), shared_from_this(), file);
    }
    if (reply.getType() == SSH_FXP_STATUS) {
        processStatusResponse(reply, file.getAbsolutePath(),
                              UnsignedInteger32(static_cast<std::uint32_t>(reply.getMessageId())));
        unexpectedOk();
    }
    unexpected("The server responded with an unexpected message! id=" + std::to_string(reply.getType()));
}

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
        if (longname) ownerAndGroupFromLongname(*longname, builder);
        files.emplace_back(name, builder.build(), std::move(longname));
    }
    return files;
}

SftpFile SftpChannel::getSingleFileResponse(SftpMessage& reply, std::string_view requestName, std::string_view path,
                                            const UnsignedInteger32& requestId) {
    if (reply.getType() == SSH_FXP_NAME) {
        std::vector<SftpFile> files;
        try {
            files = extractFiles(reply);
        } catch (const platform::IOException& e) {
            // Wrapped like any I/O failure, whatever it carries.
            throw SshException(std::string(e.what()), SshException::INTERNAL_ERROR, std::current_exception());
        }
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
        auto attrs = Builder::of(reply, getVersion(), getCharsetEncoding()).build();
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

SftpFileAttributes SftpChannel::getAttributes(std::string_view path, std::uint8_t messageType,
                                              std::string_view messageName) {
    return guarded([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(messageType);
        packet->writeUINT32(id);
        packet->writeString(path, getCharsetEncoding());
        const auto version = getVersion();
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

SftpFileAttributes SftpChannel::getAttributes(std::string_view path) {
    return getAttributes(path, SSH_FXP_STAT, "SSH_FXP_STAT");
}

SftpFileAttributes SftpChannel::getLinkAttributes(std::string_view path) {
    return getAttributes(path, SSH_FXP_LSTAT, "SSH_FXP_LSTAT");
}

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

std::shared_ptr<SftpHandle> SftpChannel::openFile(std::string_view path, std::int32_t flags) {
    return openFile(path, flags,
                    Builder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, getCharsetEncoding()).build());
}

std::shared_ptr<SftpHandle> SftpChannel::openFile(std::string_view path, std::int32_t flags,
                                                  const SftpFileAttributes& attrs) {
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
            access |= 0x106;
            v5flags = 0x08;
            Log::trace("OPEN_APPEND present, adding ACE4_APPEND_DATA,ACE4_WRITE_DATA, ACE4_WRITE_ATTRIBUTES");
        }
        if (flags & OPEN_EXCLUSIVE) {
            Log::trace("OPEN_EXCLUSIVE present, adding SSH_FXF_CREATE_NEW");
        } else if ((flags & OPEN_CREATE) && (flags & OPEN_TRUNCATE)) {
            v5flags |= 1;
            Log::trace("OPEN_CREATE and OPEN_TRUNCATE present, adding SSH_FXF_CREATE_TRUNCATE");
        } else if (flags & OPEN_CREATE) {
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
        return sendOpen(path, access, v5flags, attrs);
    }
    return sendOpen(path, std::nullopt, flags, attrs);
}

std::shared_ptr<SftpHandle> SftpChannel::sendOpen(std::string_view path, std::optional<std::int32_t> desiredAccess,
                                                  std::int32_t flags, const SftpFileAttributes& attrs) {
    return guarded([&] {
        const auto version = getVersion();
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_OPEN);
        packet->writeUINT32(id);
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
        auto handle = getHandle(id, SftpFile(path, attrs));
        fireFileEvent(common::events::EventCodes::EVENT_SFTP_FILE_OPENED, common::events::EventCodes::ATTRIBUTE_FILE_NAME,
                      handle->getFile().getAbsolutePath());
        return handle;
    });
}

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

void SftpChannel::sendPathRequest(std::uint8_t type, const char* name, std::string_view path,
                                  const SftpFileAttributes* attrs) {
    getOKRequestStatus(postPathRequest(type, name, path, attrs), path);
}

void SftpChannel::makeDirectory(std::string_view path, const SftpFileAttributes& attrs) {
    guarded([&] {
        sendPathRequest(SSH_FXP_MKDIR, "SSH_FXP_MKDIR", path, &attrs);
    });
}

void SftpChannel::removeDirectory(std::string_view path) {
    guarded([&] {
        sendPathRequest(SSH_FXP_RMDIR, "SSH_FXP_RMDIR", path, nullptr);
    });
    fireFileEvent(common::events::EventCodes::EVENT_SFTP_DIRECTORY_DELETED,
                  common::events::EventCodes::ATTRIBUTE_DIRECTORY_PATH, path);
}

void SftpChannel::removeFile(std::string_view path) {
    guarded([&] {
        sendPathRequest(SSH_FXP_REMOVE, "SSH_FXP_REMOVE", path, nullptr);
    });
    fireFileEvent(common::events::EventCodes::EVENT_SFTP_FILE_DELETED, common::events::EventCodes::ATTRIBUTE_FILE_NAME,
                  path);
}

void SftpChannel::renameFile(std::string_view oldPath, std::string_view newPath, std::int32_t flags) {
    const auto version = getVersion();
    if (version < 2)
        throw SftpStatusException(SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                  "Renaming files is not supported by the server SFTP version " +
                                      std::to_string(version));
    guarded([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_RENAME);
        packet->writeUINT32(id);
        packet->writeString(oldPath, getCharsetEncoding());
        packet->writeString(newPath, getCharsetEncoding());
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
        return false;
    }
}

void SftpChannel::createSymbolicLink(std::string_view linkPath, std::string_view target) {
    const auto version = getVersion();
    if (version < 3)
        throw SftpStatusException(SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                                  "Symbolic links are not supported by the server SFTP version " +
                                      std::to_string(version));
    const bool targetFirst = version == 3 && targetFirstSymlink();
    guarded([&] {
        const auto id = nextRequestId();
        auto packet = createPacket();
        // Version 6 has no SYMLINK: links of both kinds are made by LINK, new path first.
        packet->write(version >= 6 ? SSH_FXP_LINK : SSH_FXP_SYMLINK);
        packet->writeUINT32(id);
        packet->writeString(targetFirst ? target : linkPath, getCharsetEncoding());
        packet->writeString(targetFirst ? linkPath : target, getCharsetEncoding());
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

void SftpChannel::changePermissions(std::string_view path, const common::sftp::PosixPermissions& permissions) {
    auto attrs = Builder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, getCharsetEncoding())
                     .withPermissions(permissions)
                     .build();
    setAttributes(path, attrs);
}

AbstractSubsystem::UnsignedInteger32 SftpChannel::sendExtensionMessage(std::string_view request,
                                                                       std::span<const std::uint8_t> data) {
    try {
        const auto id = nextRequestId();
        auto packet = createPacket();
        packet->write(SSH_FXP_EXTENDED);
        packet->writeUINT32(id);
        packet->writeString(request);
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
    if (newName) event.addAttribute(common::events::EventCodes::ATTRIBUTE_FILE_NEW_NAME, std::string(*newName));
    common::events::EventServiceImplementation::getInstance().fireEvent(event);
}

// ---- Closing.

void SftpChannel::close() {
    {
        std::lock_guard lock(synchronizer_.mutex_);
        responses_.clear();
    }
    if (auto session = getSession()) session->close();
}

bool SftpChannel::isClosed() const {
    auto session = getSession();
    return !session || session->isChannelClosed();
}

}  // namespace client::sftp
