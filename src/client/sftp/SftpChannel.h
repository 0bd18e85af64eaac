#pragma once
// The client end of the SFTP protocol over its own "sftp" subsystem channel: version
// negotiation, request ids, matching replies to requests, and every request form that does not
// act on an open handle (those are SftpHandle's).
//
// Construction blocks the caller: up to the time-out (a minute unless given) for the channel, the
// same for the subsystem and the same again for the VERSION reply. Make it with std::make_shared:
// handles keep their channel alive.
//
// Threads: any number may call requests at once. Each takes its own id and sends its own
// packet; at most one of them at a time reads a reply from the channel (the one the
// synchronizer elects) and files it by request id for whichever thread waits for it. Each wait
// for a reply is bounded by the response time-out (the construction time-out unless changed);
// close() ends every wait with the channel's failure.
//
// Replies are filed only for requests this channel sent and has not had answered: a reply with
// any other id is dropped, and after MAX_UNEXPECTED_REPLIES of them the channel is closed.
// Lock order: the synchronizer's lock is never held while reading, sending or firing events.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/sftp/AbstractSubsystem.h"
#include "client/sftp/SftpFile.h"
#include "client/sftp/SftpMessage.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpFileAttributes.h"

namespace client::sftp {

class SftpHandle;

class SftpChannel : public AbstractSubsystem, public std::enable_shared_from_this<SftpChannel> {
public:
    // The version this client asks for and the highest it speaks.
    static constexpr std::int32_t MAX_VERSION = 6;
    // Replies to requests never sent (or answered already) that the channel drops before it gives
    // up on the server.
    static constexpr std::size_t MAX_UNEXPECTED_REPLIES = 100;

    // Open flags as callers pass them (sent unchanged to version 3 and 4 servers).
    static constexpr std::int32_t OPEN_READ = 0x01;
    static constexpr std::int32_t OPEN_WRITE = 0x02;
    static constexpr std::int32_t OPEN_APPEND = 0x04;
    static constexpr std::int32_t OPEN_CREATE = 0x08;
    static constexpr std::int32_t OPEN_TRUNCATE = 0x10;
    static constexpr std::int32_t OPEN_EXCLUSIVE = 0x20;
    static constexpr std::int32_t OPEN_TEXT = 0x40;

    static constexpr std::uint8_t SSH_FXP_INIT = 1;
    static constexpr std::uint8_t SSH_FXP_VERSION = 2;
    static constexpr std::uint8_t SSH_FXP_OPEN = 3;
    static constexpr std::uint8_t SSH_FXP_CLOSE = 4;
    static constexpr std::uint8_t SSH_FXP_READ = 5;
    static constexpr std::uint8_t SSH_FXP_WRITE = 6;
    static constexpr std::uint8_t SSH_FXP_LSTAT = 7;
    static constexpr std::uint8_t SSH_FXP_SETSTAT = 9;
    static constexpr std::uint8_t SSH_FXP_OPENDIR = 11;
    static constexpr std::uint8_t SSH_FXP_READDIR = 12;
    static constexpr std::uint8_t SSH_FXP_REMOVE = 13;
    static constexpr std::uint8_t SSH_FXP_MKDIR = 14;
    static constexpr std::uint8_t SSH_FXP_RMDIR = 15;
    static constexpr std::uint8_t SSH_FXP_REALPATH = 16;
    static constexpr std::uint8_t SSH_FXP_STAT = 17;
    static constexpr std::uint8_t SSH_FXP_RENAME = 18;
    static constexpr std::uint8_t SSH_FXP_SYMLINK = 20;
    static constexpr std::uint8_t SSH_FXP_LINK = 21;  // version 6
    static constexpr std::uint8_t SSH_FXP_REALPATH_NO_CHECK = 1;
    static constexpr std::uint8_t SSH_FXP_STATUS = 101;
    static constexpr std::uint8_t SSH_FXP_HANDLE = 102;
    static constexpr std::uint8_t SSH_FXP_DATA = 103;
    static constexpr std::uint8_t SSH_FXP_NAME = 104;
    static constexpr std::uint8_t SSH_FXP_ATTRS = 105;
    static constexpr std::uint8_t SSH_FXP_EXTENDED = 200;

    // Hands a stored reply to a waiting caller.
    struct MessageHolder {
        std::unique_ptr<SftpMessage> message;
    };

    // Elects the one thread that reads replies, and guards the reply table.
    class SftpThreadSynchronizer {
    public:
        explicit SftpThreadSynchronizer(SftpChannel& channel) : channel_(channel) {}
        // True: the caller is now the reader. False: either the reply is in the holder, or the
        // caller waited until the reader gave up its role and should ask again.
        bool requestBlock(const UnsignedInteger32& requestId, MessageHolder& holder);
        // The same, waiting for another reader no later than the monotonic deadline (none: no
        // limit); false with an empty holder once it has passed.
        bool requestBlock(const UnsignedInteger32& requestId, MessageHolder& holder,
                          std::optional<std::int64_t> deadline);
        // Ends the reader role and wakes every waiting thread.
        void releaseBlock();
        bool isBlocking();

    private:
        friend class SftpChannel;
        SftpChannel& channel_;
        std::mutex mutex_;
        std::condition_variable cond_;
        bool blocking_ = false;  // guarded by mutex_
    };

    // Opens the channel, starts "sftp" and negotiates the version. platform::IllegalStateException
    // "Could not open session channel" when the channel does not open; SshException reason 20
    // "The server sent no SSH_FXP_VERSION within N ms"; otherwise SshException reason 6 carrying
    // the failure's own message ("The server sent SSH_FXP_VERSION with an invalid version N" for
    // one that is negative as a signed number, "Malformed SSH_FXP_VERSION reply: ..." for one cut
    // short) with the failure as cause.
    explicit SftpChannel(std::shared_ptr<brenlow::ssh::Connection> con);
    // The wait for the channel, for the subsystem, for VERSION and for each reply, in milliseconds.
    SftpChannel(std::shared_ptr<brenlow::ssh::Connection> con, std::int64_t timeoutMillis);
    ~SftpChannel() override;

    // The negotiated version, as filed on the connection ("sftpVersion").
    std::int32_t getVersion() const;
    std::string getCharsetEncoding() const;
    // platform::UnsupportedEncodingException for an unknown name (nothing changes);
    // SshException reason 4 before negotiation has given a version.
    void setCharsetEncoding(std::string_view charset);

    const std::optional<std::int64_t>& getSupportedAttributeMask() const noexcept { return supportedAttributeMask_; }
    const std::optional<std::int64_t>& getSupportedAttributeBits() const noexcept { return supportedAttributeBits_; }
    const std::optional<std::int64_t>& getSupportedOpenFlags() const noexcept { return supportedOpenFlags_; }
    const std::optional<std::int64_t>& getSupportedAccessMask() const noexcept { return supportedAccessMask_; }
    const std::optional<std::int32_t>& getMaxReadSize() const noexcept { return maxReadSize_; }
    const std::set<std::string>& getSupportedExtensions() const noexcept { return supportedExtensions_; }
    const std::set<std::string>& getSupportedAttributeExtensions() const noexcept {
        return supportedAttributeExtensions_;
    }
    // The VERSION extensions, raw ("sftpExtensions" on the connection holds the same table).
    const std::map<std::string, std::vector<std::uint8_t>>& getExtensions() const noexcept { return extensions_; }

    // How long a request waits for its reply; 0 or less waits without limit. Any thread; a
    // request takes the value when it starts waiting.
    void setResponseTimeout(std::int64_t millis) noexcept { responseTimeout_.store(millis); }
    std::int64_t getResponseTimeout() const noexcept { return responseTimeout_.load(); }

    // The largest byte count one READ may ask for: the reply must fit the frame length this
    // client accepts.
    std::int32_t getMaximumReadLength() const;

    // ---- Requests (paths are sent as given). Failures: SftpStatusException for a STATUS other
    // than OK; SshException reason 6 (channel closed) for an unexpected reply type; SshException
    // reason 5 for a request that cannot be built or a reply cut short (the message names the
    // reply, the request and what was wrong); SshException reason 12 when the reply does not come
    // within the response time-out (a late reply is then dropped). The SftpFile forms send the
    // bytes the server gave for the entry when it has them, else its path in the character set.
    common::sftp::SftpFileAttributes getAttributes(std::string_view path, std::uint8_t messageType,
                                                   std::string_view messageName);
    common::sftp::SftpFileAttributes getAttributes(std::string_view path);
    common::sftp::SftpFileAttributes getLinkAttributes(std::string_view path);
    common::sftp::SftpFileAttributes getAttributes(const SftpFile& file);
    common::sftp::SftpFileAttributes getLinkAttributes(const SftpFile& file);
    std::string getAbsolutePath(std::string_view path);
    std::string getDefaultDirectory();
    std::shared_ptr<SftpHandle> openDirectory(std::string_view path);
    // OPENDIR of the entry as it is (no REALPATH, no STAT); its listing joins names to its bytes.
    std::shared_ptr<SftpHandle> openDirectory(const SftpFile& directory);
    std::shared_ptr<SftpHandle> openFile(std::string_view path, std::int32_t flags);
    std::shared_ptr<SftpHandle> openFile(std::string_view path, std::int32_t flags,
                                         const common::sftp::SftpFileAttributes& attrs);
    // The handle carries the entry itself, bytes and all.
    std::shared_ptr<SftpHandle> openFile(const SftpFile& file, std::int32_t flags);
    void makeDirectory(std::string_view path, const common::sftp::SftpFileAttributes& attrs);
    void removeDirectory(std::string_view path);
    void removeFile(std::string_view path);
    void removeDirectory(const SftpFile& directory);
    void removeFile(const SftpFile& file);
    void renameFile(std::string_view oldPath, std::string_view newPath, std::int32_t flags);
    // Creates `linkPath` pointing at `target`, whichever order the server reads the two in.
    void createSymbolicLink(std::string_view linkPath, std::string_view target);
    void setAttributes(std::string_view path, const common::sftp::SftpFileAttributes& attrs);
    void setAttributes(const SftpFile& file, const common::sftp::SftpFileAttributes& attrs);
    void changePermissions(std::string_view path, const common::sftp::PosixPermissions& permissions);
    // Sends the request and returns its id; the caller collects the reply.
    UnsignedInteger32 sendExtensionMessage(std::string_view request, std::span<const std::uint8_t> data);

    // ---- Supporting operations, also for SftpHandle and SftpClient.
    std::shared_ptr<common::util::Packet> createPacket();
    // Files the request's id (and type) as awaiting a reply, then sends it as the base does. Every
    // request but INIT goes out this way, or its reply will be dropped as unexpected.
    void sendMessage(std::shared_ptr<common::util::Packet> packet);
    // The reply to that request will not be collected: it is dropped when it comes.
    void discardResponse(const UnsignedInteger32& requestId);
    // The path in the negotiated character set, as a request carries it (without the length).
    std::vector<std::uint8_t> encodePath(std::string_view path) const;
    // Writes the entry's path as a request string: its server bytes when it has them.
    void writePath(common::util::Packet& packet, const SftpFile& file) const;
    // The next id; the first request carries 1. platform::NumberFormatException once ids run out.
    UnsignedInteger32 nextRequestId();
    // Blocks until the reply with that id has arrived (at most the response time-out) and takes
    // it out of the table.
    std::unique_ptr<SftpMessage> getResponse(const UnsignedInteger32& requestId);
    void getOKRequestStatus(const UnsignedInteger32& requestId, std::string_view path);
    // Sends a request of that type naming the path (and the attributes, when given); its id.
    UnsignedInteger32 postPathRequest(std::uint8_t type, const char* name, std::string_view path,
                                      const common::sftp::SftpFileAttributes* attrs);
    UnsignedInteger32 postPathRequest(std::uint8_t type, const char* name, const SftpFile& file,
                                      const common::sftp::SftpFileAttributes* attrs);
    // The same, answered by an OK status; the failures of getOKRequestStatus.
    void sendPathRequest(std::uint8_t type, const char* name, std::string_view path,
                         const common::sftp::SftpFileAttributes* attrs);
    std::shared_ptr<SftpHandle> getHandle(const UnsignedInteger32& requestId, const SftpFile& file);
    std::shared_ptr<SftpHandle> getHandleResponse(SftpMessage& reply, const SftpFile& file);
    // Returns for SSH_FX_OK; throws SftpStatusException otherwise.
    void processStatusResponse(SftpMessage& reply, std::string_view path, const UnsignedInteger32& requestId);
    SftpFile getSingleFileResponse(SftpMessage& reply, std::string_view requestName, std::string_view path,
                                   const UnsignedInteger32& requestId);
    std::vector<SftpFile> extractFiles(SftpMessage& reply);
    common::sftp::SftpFileAttributes extractAttributes(SftpMessage& reply, std::string_view path,
                                                       const UnsignedInteger32& requestId);

    // Empties the reply table and closes the channel. Any thread.
    void close();
    bool isClosed() const;
    // Replies read and not yet collected.
    std::size_t getWaitingResponseCount();

protected:
    std::int32_t getMaximumPacketSize() override;
    UnsignedInteger32 getMaximumWindowSize() override;
    UnsignedInteger32 getMinimumWindowSize() override;

private:
    std::int32_t initializeSftp(SessionChannelNG& session);
    // Files one received frame for its waiting request, or drops it (see the class comment).
    void fileReply(std::vector<std::uint8_t> frame);
    // The reply did not come in time: the caller's failure, unless it came just now.
    std::unique_ptr<SftpMessage> timedOut(const UnsignedInteger32& requestId, std::int64_t timeoutMillis);
    common::sftp::SftpFileAttributes statRequest(std::uint8_t messageType, std::string_view messageName,
                                                 std::string_view path, const SftpFile* file);
    void removeRequest(std::uint8_t type, const char* name, const SftpFile& file);
    std::int32_t processVersionMessage(common::util::ByteArrayReader& reader);
    // The five fields that open both "supported" and "supported2".
    void readSupportedFields(common::util::ByteArrayReader& reader);
    void processSupported(std::span<const std::uint8_t> data);
    void processSupported2(std::span<const std::uint8_t> data);
    void logSupported() const;
    // SSH_FXP_OPEN: the desired access travels only from version 5 on.
    // file: the entry whose bytes name the path, or null for the path as text.
    std::shared_ptr<SftpHandle> openWith(std::string_view path, const SftpFile* file, std::int32_t flags,
                                         const common::sftp::SftpFileAttributes& attrs);
    std::shared_ptr<SftpHandle> sendOpen(std::string_view path, const SftpFile* file,
                                         std::optional<std::int32_t> desiredAccess, std::int32_t flags,
                                         const common::sftp::SftpFileAttributes& attrs);
    void fireFileEvent(std::int32_t code, std::string_view attribute, std::string_view value,
                       std::optional<std::string_view> newName = std::nullopt);
    // Whether the server reads SYMLINK's two paths target first.
    bool targetFirstSymlink() const;
    [[noreturn]] void unexpected(const std::string& message);

    std::int64_t waitMillis_;
    mutable std::mutex charsetMutex_;
    std::string charsetEncoding_ = "UTF-8";  // guarded by charsetMutex_
    std::int32_t version_ = MAX_VERSION;
    std::mutex idMutex_;
    UnsignedInteger32 requestId_{0};  // guarded by idMutex_
    SftpThreadSynchronizer synchronizer_{*this};
    std::map<std::uint32_t, std::unique_ptr<SftpMessage>> responses_;  // guarded by synchronizer_.mutex_
    std::map<std::uint32_t, std::uint8_t> awaiting_;  // request id -> request type; guarded by synchronizer_.mutex_
    std::set<std::uint32_t> discarded_;               // guarded by synchronizer_.mutex_
    std::size_t unexpectedReplies_ = 0;               // guarded by synchronizer_.mutex_
    std::atomic<std::int64_t> responseTimeout_;

    std::optional<std::int64_t> supportedAttributeMask_, supportedAttributeBits_, supportedOpenFlags_,
        supportedAccessMask_;
    std::optional<std::int32_t> maxReadSize_;
    std::set<std::string> supportedExtensions_;
    std::set<std::string> supportedAttributeExtensions_;
    std::map<std::string, std::vector<std::uint8_t>> extensions_;
};

}  // namespace client::sftp
