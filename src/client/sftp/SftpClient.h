#pragma once
// The file-system view over one SFTP channel that the tools use: a remote working directory
// against which every path given is resolved, and the operations on whole files and trees.
// There is no get or put: contents move through the SftpHandle that openFile returns.
//
// Threads: no lock of its own. Requests go through the channel, which matches replies for any
// number of callers; the working directory is a plain field (the last cd wins).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpFile.h"
#include "client/sftp/SftpHandle.h"
#include "common/files/AbstractFile.h"
#include "common/files/AbstractFileFactory.h"
#include "common/sftp/FileTime.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/ssh/ChannelEventListener.h"

namespace brenlow::ssh {
class Connection;
}

namespace client {
class SshClient;
}

namespace client::sftp {

class SftpClient {
public:
    // The vendor extension that filters a listing on the server; its domain is the library's.
    static const std::string& openDirectoryWithFilterExtension();

    // The most one listing takes in, as entries and as bytes of NAME entries, before it fails: a
    // server that never ends a listing must not exhaust memory.
    static constexpr std::size_t MAX_LISTING_ENTRIES = 1'000'000;
    static constexpr std::uint64_t MAX_LISTING_BYTES = 256ULL << 20;
    // How many directory levels below its path rm with recursion descends.
    static constexpr std::size_t MAX_REMOVE_DEPTH = 256;

    class SftpClientBuilder {
    public:
        static SftpClientBuilder create() { return SftpClientBuilder(); }

        // platform::IllegalStateException "Not connected." for a connection that is not up
        // (nothing is stored then).
        SftpClientBuilder& withConnection(std::shared_ptr<brenlow::ssh::Connection> connection);
        SftpClientBuilder& withClient(const SshClient& client);
        SftpClientBuilder& withRemotePath(std::string remotePath);
        SftpClientBuilder& withFileFactory(std::shared_ptr<common::files::AbstractFileFactory> factory);
        SftpClientBuilder& withLocalPath(std::string localPath);
        SftpClientBuilder& withCustomRoots(std::vector<std::string> roots);
        SftpClientBuilder& withFilenameCharset(std::string charset);
        SftpClientBuilder& withChannelListener(std::shared_ptr<common::ssh::ChannelEventListener> listener);
        // The wait for the channel, the subsystem and VERSION, and for each reply, in milliseconds.
        SftpClientBuilder& withTimeout(std::int64_t timeoutMillis);
        // Other bounds than MAX_LISTING_ENTRIES and MAX_LISTING_BYTES.
        SftpClientBuilder& withListingLimits(std::size_t maxEntries, std::uint64_t maxBytes);
        // Another bound than MAX_REMOVE_DEPTH.
        SftpClientBuilder& withRemoveDepthLimit(std::size_t levels);

        // platform::IllegalStateException "Either an existing connection or an existing client
        // must be provided." without a connection; the channel's failures otherwise.
        std::unique_ptr<SftpClient> build() const;

    private:
        friend class SftpClient;
        SftpClientBuilder() = default;

        std::shared_ptr<brenlow::ssh::Connection> connection_;
        std::optional<std::string> remotePath_;
        std::shared_ptr<common::files::AbstractFileFactory> fileFactory_;
        std::optional<std::string> localPath_;
        std::vector<std::string> customRoots_;  // in order, no repeats
        std::optional<std::string> filenameCharset_;
        std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners_;
        std::optional<std::int64_t> timeoutMillis_;
        std::size_t maxListingEntries_ = MAX_LISTING_ENTRIES;
        std::uint64_t maxListingBytes_ = MAX_LISTING_BYTES;
        std::size_t maxRemoveDepth_ = MAX_REMOVE_DEPTH;
    };

    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;
    ~SftpClient();

    SftpChannel& getSubsystemChannel() const noexcept { return *channel_; }
    const common::files::AbstractFile& getLocalDirectory() const noexcept { return *localDirectory_; }
    const std::vector<std::string>& getCustomRoots() const noexcept { return customRoots_; }

    // The working directory as stored; empty stands for the server's default directory.
    const std::string& pwd() const noexcept { return workingDirectory_; }
    // SftpStatusException 4 "<dir> is not a directory" (the directory stays as it was).
    void cd(std::string_view dir);
    // Absolute paths, Windows roots and custom roots stay as given; anything else is joined to
    // the working directory by path components; one trailing "/" is dropped (not from "/")
    // unless "tolvane.disableSlashRemoval" is true. ".", ".." and "~" go to the server as they
    // are. SshException 2 "The SFTP connection has been closed" once the channel is closed.
    std::string resolveRemotePath(std::string_view path) const;

    std::string getAbsolutePath(std::string_view path);
    common::sftp::SftpFileAttributes stat(std::string_view path);
    common::sftp::SftpFileAttributes statLink(std::string_view path);

    // SftpStatusException 4 when the listing passes the entry or byte limit (nothing is returned).
    std::vector<SftpFile> ls();
    std::vector<SftpFile> ls(std::string_view path);
    // Filtered on the server when it offers the vendor extension, else locally (a regular
    // expression or a glob). The page that reaches maxFiles is taken whole; 0 means no limit,
    // a negative count stops after the first page. SshException 57351 "Remote server does not
    // support server side filtering" when the server refuses and "tolvane.disableLocalFiltering"
    // is true.
    std::vector<SftpFile> ls(std::string_view path, std::string_view filter, bool regexFilter, std::int32_t maxFiles);

    // SftpStatusException 4 "Directory|File already exists named <dir>".
    void mkdir(std::string_view dir);
    void mkdirs(std::string_view dir);
    // A symbolic link (the path itself, not what it points to) is removed as a file. A
    // non-empty directory needs force; one with subdirectories needs recurse as well (refused
    // before anything in it is removed). Entries come back by the bytes the server listed them
    // under. An entry named "" or holding "/" is skipped with a warning ("suspect path"), as are
    // "." and ".." silently: joined to the parent they would name another file or the parent
    // itself. SftpStatusException 4 below the depth limit, with what lies above already removed.
    void rm(std::string_view path, bool force, bool recurse);
    // SftpStatusException 19 "File is not a directory".
    void rmdir(std::string_view path);
    // Into a directory when the target is one; SftpStatusException 11 "<newPath> already exists
    // on the remote filesystem" onto anything else that exists.
    void rename(std::string_view oldPath, std::string_view newPath);
    // posix: "posix-rename@openssh.com", sent whether or not the server announced it.
    void rename(std::string_view oldPath, std::string_view newPath, bool posix);
    void chmod(const common::sftp::PosixPermissions& permissions, std::string_view path);
    // Version 3 carries numeric ids only: a name there is refused (SftpStatusException 8), and
    // the file's group is kept only when the server reported it.
    void chown(std::string_view owner, std::string_view path);
    void chown(std::string_view owner, std::string_view group, std::string_view path);
    // Both paths resolved against the working directory.
    void symlink(std::string_view target, std::string_view link);
    // The target exactly as written, so a relative link stays relative.
    void relativeSymlink(std::string_view target, std::string_view link);
    // `flags`: SftpChannel's OPEN_* bits.
    std::shared_ptr<SftpHandle> openFile(std::string_view path, std::int32_t flags);

    // platform::IOException (an SshIOException carrying the SshException) when closing fails.
    void close();
    bool isClosed() const;

    // An ls-style line: permissions, links, owner, group, size, date, name.
    static std::string formatLongname(const common::sftp::SftpFileAttributes& attrs, std::string_view name);
    // "MMM dd HH:mm" within 180 days (future times included), else "MMM dd  yyyy"; "" for none.
    static std::string getModTimeString(const std::optional<common::sftp::FileTime>& time);
    static std::string getModTimeString(const std::optional<common::sftp::FileTime>& time, std::int64_t nowMillis);

private:
    explicit SftpClient(const SftpClientBuilder& builder);

    void verifyConnection() const;
    bool isWindowsRoot(std::string_view path) const;
    bool startsWithCustomRoot(std::string_view path) const;
    void chownWith(std::string_view path, std::string_view owner, const std::optional<std::string>& group);
    // Every page of the handle's listing, within the listing limits; `where` names it in failures.
    void listAll(SftpHandle& handle, const std::string& where, std::vector<SftpFile>& into);
    void checkListing(const std::string& where, std::size_t entries, const SftpHandle& handle) const;
    // Removes what the directory holds, then the directory. `ancestors` holds the path bytes of
    // the directories above it, so the walk never enters one of them again.
    void removeTree(const SftpFile& directory, bool top, bool force, bool recurse,
                    std::vector<std::vector<std::uint8_t>>& ancestors);

    std::string workingDirectory_;
    std::shared_ptr<common::files::AbstractFileFactory> fileFactory_;
    std::shared_ptr<SftpChannel> channel_;
    std::unique_ptr<common::files::AbstractFile> localDirectory_;
    std::vector<std::string> customRoots_;
    std::size_t maxListingEntries_ = MAX_LISTING_ENTRIES;
    std::uint64_t maxListingBytes_ = MAX_LISTING_BYTES;
    std::size_t maxRemoveDepth_ = MAX_REMOVE_DEPTH;
};

}  // namespace client::sftp
