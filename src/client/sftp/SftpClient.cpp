/*
 * Turns path-based calls on remote files into requests on one SFTP channel. A builder gathers the
 * settings, and the client's constructor creates the channel from them. Paths given by callers go
 * through resolveRemotePath, which checks that the channel is still open and joins relative text
 * to the working directory that cd stores. Listings open a directory handle, read it page by page
 * against the entry and byte limits, and close it through a scope guard. Recursive removal is
 * built on those listings and works depth first, so a directory is removed after its contents.
 */
#include "client/sftp/SftpClient.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/sftp/SftpFailures.h"
#include "common/files/NioFileFactory.h"
#include "common/logger/Log.h"
#include "common/sftp/GlobSftpFileFilter.h"
#include "common/sftp/RegexSftpFileFilter.h"
#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/FileUtils.h"
#include "platform/Charset.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/LocalTime.h"
#include "platform/Properties.h"

namespace client::sftp {

using common::logger::Log;
using common::sftp::FileTime;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpStatusException;
using common::ssh::SshException;
using Builder = SftpFileAttributes::SftpFileAttributesBuilder;

namespace {

// 180 * 86,400,000 ms is more than 32 bits hold, so the constant and the arithmetic around it stay
// 64-bit.
constexpr std::int64_t RECENT_MILLIS = 15552000000LL;  // 180 days

bool isDirectory(const SftpFileAttributes& attrs) {
    return attrs.getType() == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY;
}

// Closes the handle whatever the listing did; a failed close does not hide the listing's own
// failure.
class HandleCloser {
public:
    explicit HandleCloser(std::shared_ptr<SftpHandle> handle) : handle_(std::move(handle)) {}
    // The exception is swallowed here because a destructor that throws, above all while another
    // exception unwinds the stack, would end the process.
    ~HandleCloser() {
        try {
            handle_->close();
        } catch (const std::exception& e) {
            Log::debug("Failed to close the directory handle: {}", std::string(e.what()));
        }
    }
    // A copy would close the same handle a second time.
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    std::shared_ptr<SftpHandle> handle_;
};

// `left` puts the text at the left and the fill after it: pad("root", 9, true) gives "root" and
// five spaces. Text at or over the width comes back uncut, so a long owner name shifts the later
// columns rather than losing characters.
std::string pad(std::string text, std::size_t width, bool left) {
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return left ? text + fill : fill + text;
}

}  // namespace

const std::string& SftpClient::openDirectoryWithFilterExtension() {
    // Built once, on the first call, with the thread-safe initialization of a local static;
    // callers may keep the reference.
    static const std::string name =
        "open-directory-with-filter@" + std::string(brenlow::ssh::ConnectionProtocol::VENDOR_DOMAIN);
    return name;
}

// ---- Builder

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withConnection(
    std::shared_ptr<brenlow::ssh::Connection> connection) {
    // Tested before the move, so a failed call leaves a connection stored earlier in place. The
    // constructor later checks just that one was set, not that it is still up.
    if (!connection || !connection->isConnected()) throw platform::IllegalStateException("Not connected.");
    connection_ = std::move(connection);
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withClient(const SshClient& client) {
    return withConnection(client.getConnection());
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withRemotePath(std::string remotePath) {
    remotePath_ = std::move(remotePath);
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withFileFactory(
    std::shared_ptr<common::files::AbstractFileFactory> factory) {
    fileFactory_ = std::move(factory);
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withLocalPath(std::string localPath) {
    localPath_ = std::move(localPath);
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withCustomRoots(std::vector<std::string> roots) {
    // Replaces the roots of an earlier call. The first of equal roots keeps its place: {"X:",
    // "Y:", "X:"} becomes {"X:", "Y:"}.
    customRoots_.clear();
    for (auto& root : roots) {
        if (std::find(customRoots_.begin(), customRoots_.end(), root) == customRoots_.end())
            customRoots_.push_back(std::move(root));
    }
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withFilenameCharset(std::string charset) {
    filenameCharset_ = std::move(charset);
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withChannelListener(
    std::shared_ptr<common::ssh::ChannelEventListener> listener) {
    // Adds to the listeners already given, where the other setters replace their value.
    listeners_.push_back(std::move(listener));
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withTimeout(std::int64_t timeoutMillis) {
    timeoutMillis_ = timeoutMillis;
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withListingLimits(std::size_t maxEntries,
                                                                                std::uint64_t maxBytes) {
    maxListingEntries_ = maxEntries;
    maxListingBytes_ = maxBytes;
    return *this;
}

SftpClient::SftpClientBuilder& SftpClient::SftpClientBuilder::withRemoveDepthLimit(std::size_t levels) {
    maxRemoveDepth_ = levels;
    return *this;
}

// Copies from the builder and leaves it unchanged, so it can build again: each client gets its own
// channel but shares the connection, the listeners and a file factory that was set. Plain `new` is
// used because the constructor is private and std::make_unique could not reach it.
std::unique_ptr<SftpClient> SftpClient::SftpClientBuilder::build() const {
    return std::unique_ptr<SftpClient>(new SftpClient(*this));
}

// ---- Construction

SftpClient::SftpClient(const SftpClientBuilder& builder) {
    fileFactory_ = builder.fileFactory_;
    if (!fileFactory_)
        fileFactory_ = std::make_shared<common::files::NioFileFactory>(
            common::files::NioFileFactory::NioFileFactoryBuilder().build());
    if (!builder.connection_)
        throw platform::IllegalStateException("Either an existing connection or an existing client must be provided.");
    // Without a timeout the channel's own default applies, so the optional is kept apart from a
    // value such as 0.
    channel_ = builder.timeoutMillis_ ? std::make_shared<SftpChannel>(builder.connection_, *builder.timeoutMillis_)
                                      : std::make_shared<SftpChannel>(builder.connection_);
    // Listeners can join only once the channel and its session exist, so they are added after
    // whatever the channel's constructor does.
    for (const auto& listener : builder.listeners_)
        channel_->getSession()->addEventListener(listener);
    localDirectory_ = fileFactory_->getFile(builder.localPath_.value_or(""));
    // Stored as given: unlike cd, this asks the server neither for the absolute form nor whether
    // it is a directory.
    if (builder.remotePath_) workingDirectory_ = *builder.remotePath_;
    customRoots_ = builder.customRoots_;
    maxListingEntries_ = builder.maxListingEntries_;
    maxListingBytes_ = builder.maxListingBytes_;
    maxRemoveDepth_ = builder.maxRemoveDepth_;
    if (builder.filenameCharset_) channel_->setCharsetEncoding(*builder.filenameCharset_);
}

SftpClient::~SftpClient() = default;

// ---- Paths

void SftpClient::verifyConnection() const {
    // Reached through resolveRemotePath, so a closed channel fails with this error before a
    // request is built. The channel may still close between this check and the request.
    if (channel_->isClosed())
        throw SshException(std::string("The SFTP connection has been closed"), SshException::CONNECTION_CLOSED);
}

bool SftpClient::isWindowsRoot(std::string_view path) const {
    // Both forms need three characters: "C:/data" matches the first test and "C:\data" the second,
    // while "C:" alone counts as relative. The letter ranges are spelled out so that the locale
    // plays no part.
    if (path.size() < 3) return false;
    const char c = path[0];
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && path[1] == ':' && path[2] == '/') return true;
    return path[2] == '\\';
}

// A case-sensitive comparison of text prefixes. With no custom roots set, any_of is false and the
// path is judged by the other tests.
bool SftpClient::startsWithCustomRoot(std::string_view path) const {
    return std::any_of(customRoots_.begin(), customRoots_.end(),
                       [&](const std::string& root) { return path.starts_with(root); });
}

std::string SftpClient::resolveRemotePath(std::string_view path) const {
    verifyConnection();
    std::string resolved;
    // A relative path is always below the working directory: testing whether its text happens
    // to start with the directory's text would leave "data2" unjoined under "data".
    if (path.starts_with("/") || workingDirectory_.empty() || isWindowsRoot(path) || startsWithCustomRoot(path)) {
        resolved = std::string(path);
    } else {
        resolved = workingDirectory_;
        // A directory that already ends in a slash gets no second one: "/" and "etc" give "/etc",
        // not "//etc".
        if (!resolved.ends_with("/")) resolved += '/';
        resolved += path;
    }
    // The size test keeps "/" itself whole. An empty path also relies on this step: under
    // "/home/u" it is joined to "/home/u/" and comes out as "/home/u".
    if (resolved.size() > 1 && resolved.back() == '/' &&
        !platform::SystemProperties::getBoolean("tolvane.disableSlashRemoval"))
        resolved.pop_back();
    return resolved;
}

// What gets stored is the server's answer, not the caller's text, so a "dir" holding ".." ends up
// in the form the server resolved it to. An empty `dir` skips resolveRemotePath and asks for the
// default directory.
void SftpClient::cd(std::string_view dir) {
    std::string actual =
        dir.empty() ? channel_->getAbsolutePath("") : channel_->getAbsolutePath(resolveRemotePath(dir));
    // An empty answer stands for the default directory and is accepted without a lookup. Failures
    // here and above leave workingDirectory_ as it was, since it is assigned last.
    if (!actual.empty() && !isDirectory(channel_->getAttributes(actual)))
        throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE, std::string(dir) + " is not a directory");
    Log::debug("Changing dir from {} to {}", workingDirectory_,
               actual.empty() ? std::string("user default dir") : actual);
    workingDirectory_ = std::move(actual);
}

std::string SftpClient::getAbsolutePath(std::string_view path) {
    return channel_->getAbsolutePath(resolveRemotePath(path));
}

SftpFileAttributes SftpClient::stat(std::string_view path) {
    return channel_->getAttributes(resolveRemotePath(path));
}

// Describes a symbolic link itself, where stat describes what the link points to.
SftpFileAttributes SftpClient::statLink(std::string_view path) {
    return channel_->getLinkAttributes(resolveRemotePath(path));
}

// ---- Listings

std::vector<SftpFile> SftpClient::ls() {
    return ls(workingDirectory_);
}

std::vector<SftpFile> SftpClient::ls(std::string_view path) {
    const auto actual = resolveRemotePath(path);
    Log::debug("Listing files for {}", actual);
    std::vector<SftpFile> children;
    // The lambda fills `children` by reference; if an exception leaves this call, the partial
    // listing is dropped with it.
    guarded(
        [&] {
            // The guard is created after the open succeeds, so a failed open leaves nothing to
            // close, and a limit error from listAll still closes the handle.
            auto handle = channel_->openDirectory(actual);
            HandleCloser closer(handle);
            listAll(*handle, actual, children);
        },
        IOMessage::NONE);
    return children;
}

void SftpClient::listAll(SftpHandle& handle, const std::string& where, std::vector<SftpFile>& into) {
    // Stops at the first page that adds nothing. The check follows the page, so memory can pass
    // the limit by up to one page. It counts the whole of `into`, which must therefore start
    // empty.
    while (handle.listChildren(into) > 0)
        checkListing(where, into.size(), handle);
}

void SftpClient::checkListing(const std::string& where, std::size_t entries, const SftpHandle& handle) const {
    // The limit itself is still allowed: with 1,000,000 entries as the limit, the 1,000,001st
    // fails the listing.
    if (entries > maxListingEntries_)
        throw SftpStatusException(
            SftpStatusException::SSH_FX_FAILURE,
            "The listing of " + where + " passed the limit of " + std::to_string(maxListingEntries_) + " entries");
    if (handle.getListedBytes() > maxListingBytes_)
        throw SftpStatusException(
            SftpStatusException::SSH_FX_FAILURE,
            "The listing of " + where + " passed the limit of " + std::to_string(maxListingBytes_) + " bytes");
}

std::vector<SftpFile> SftpClient::ls(std::string_view path, std::string_view filter, bool regexFilter,
                                     std::int32_t maxFiles) {
    const auto actual = resolveRemotePath(path);
    Log::debug("Listing files for {} with filter {}", actual, std::string(filter));
    // Looked up outside the try block: a missing directory fails here and is not mistaken for a
    // server without the filtering extension.
    const auto attrs = channel_->getAttributes(actual);
    const SftpFile directory(actual, attrs, formatLongname(attrs, common::util::FileUtils::getFilename(actual)));

    std::shared_ptr<SftpHandle> handle;
    std::unique_ptr<common::sftp::SftpFileFilter> localFilter;
    try {
        common::util::ByteArrayWriter payload;
        // The order is the message layout: path, filter, then one byte that is 1 for a regular
        // expression and 0 for a glob.
        payload.writeString(actual);
        payload.writeString(filter);
        payload.write(regexFilter ? 1 : 0);
        const auto bytes = payload.toByteArray();
        handle =
            channel_->getHandle(channel_->sendExtensionMessage(openDirectoryWithFilterExtension(), bytes), directory);
    } catch (const SftpStatusException&) {
        // Whatever its status code, an SFTP status error counts as a refusal and leads to the
        // local path; other exceptions go to the caller. If the real trouble was access to the
        // directory, the plain open below meets it again.
        if (platform::SystemProperties::getBoolean("tolvane.disableLocalFiltering"))
            throw SshException(std::string("Remote server does not support server side filtering"),
                               SshException::FILTERING_UNSUPPORTED);
        // Compile first: a bad expression then fails before a handle needs closing.
        if (regexFilter)
            localFilter = std::make_unique<common::sftp::RegexSftpFileFilter>(filter);
        else
            localFilter = std::make_unique<common::sftp::GlobSftpFileFilter>(filter);
        const auto opened = channel_->openDirectory(actual);
        // Wraps the server handle just opened in an object tied to `directory`, so both routes
        // leave the same kind of handle for the loop and its guard.
        handle = std::make_shared<SftpHandle>(opened->getHandle(), channel_, directory);
    }

    std::vector<SftpFile> results;
    guarded(
        [&] {
            // Covers the early exits as well: the breaks for maxFiles leave pages unread, and the
            // handle still has to be closed.
            HandleCloser closer(handle);
            // Counts entries before local filtering. Counting matches instead would let an endless
            // listing run on whenever the filter matches little.
            std::size_t seen = 0;
            while (true) {
                std::vector<SftpFile> page;
                // Only -1 ends this loop. An empty page does not, unlike in listAll.
                if (handle->listChildren(page) == -1) break;
                seen += page.size();
                checkListing(actual, seen, *handle);
                // Set only when the server refused to filter; otherwise the page already holds
                // just the matches.
                if (localFilter) {
                    Log::debug("Got page of {} files for {} before local filtering for {}", std::to_string(page.size()),
                               actual, std::string(filter));
                    std::size_t matched = 0;
                    for (auto& file : page) {
                        if (!localFilter->matches(file.getFilename())) continue;
                        results.push_back(std::move(file));
                        ++matched;
                    }
                    Log::debug("Got page of {} files for {} after local filtering {}", std::to_string(matched), actual,
                               std::string(filter));
                } else {
                    Log::debug("Got page of {} files for {} with filter {}", std::to_string(page.size()), actual,
                               std::string(filter));
                    for (auto& file : page)
                        results.push_back(std::move(file));
                }
                // Negative and zero are handled before the cast: -1 would turn into a huge
                // unsigned number, and 0 would be reached by the first page. With maxFiles 10 and
                // pages of 8 matches, the count goes 8, then 16, and 16 files are returned.
                if (maxFiles < 0) break;
                if (maxFiles != 0 && results.size() >= static_cast<std::size_t>(maxFiles)) break;
            }
        },
        IOMessage::NONE);
    return results;
}

// ---- Directories and removal

void SftpClient::mkdir(std::string_view dir) {
    const auto actual = resolveRemotePath(dir);
    Log::debug("Creating dir {}", std::string(dir));
    std::optional<SftpFileAttributes> existing;
    try {
        // Here success is the failing case. A status error is read as "nothing there", whatever
        // its code, and if the cause was something else the create request reports it.
        existing = channel_->getAttributes(actual);
    } catch (const SftpStatusException&) {
        channel_->makeDirectory(
            actual,
            Builder::ofType(SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY, channel_->getCharsetEncoding()).build());
        return;
    }
    Log::debug("File with name {} already exists!", std::string(dir));
    throw SftpStatusException(
        SftpStatusException::SSH_FX_FAILURE,
        std::string(isDirectory(*existing) ? "Directory" : "File") + " already exists named " + std::string(dir));
}

void SftpClient::mkdirs(std::string_view dir) {
    // Keeps an absolute path absolute; otherwise the prefixes stay relative, and stat and mkdir
    // resolve them against the working directory.
    std::string prefix = dir.starts_with("/") ? "/" : "";
    std::size_t at = 0;
    while (at <= dir.size()) {
        const auto slash = dir.find('/', at);
        const auto part = dir.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // Size + 1 ends the loop after the last part. For "/a//b" the parts are "", "a", "" and
        // "b"; the empty ones are skipped, so the levels tried are "/a" and "/a/b". A trailing
        // slash yields one more empty part.
        at = slash == std::string_view::npos ? dir.size() + 1 : slash + 1;
        if (part.empty()) continue;
        prefix += part;
        try {
            stat(prefix);
        } catch (const SftpStatusException&) {
            // mkdir looks the path up again before creating it, so a level that someone else
            // creates in between fails with "already exists".
            mkdir(prefix);
        }
        prefix += '/';
    }
}

void SftpClient::rm(std::string_view path, bool force, bool recurse) {
    const auto actual = resolveRemotePath(path);
    // The path itself, not what it points to: removing a link must never empty its target.
    const auto attrs = channel_->getLinkAttributes(actual);
    // force and recurse play no part here: they guard directory contents.
    if (!isDirectory(attrs)) {
        channel_->removeFile(actual);
        return;
    }
    std::vector<std::vector<std::uint8_t>> ancestors;
    removeTree(SftpFile(actual, attrs), true, force, recurse, ancestors);
}

void SftpClient::removeTree(const SftpFile& directory, bool top, bool force, bool recurse,
                            std::vector<std::vector<std::uint8_t>>& ancestors) {
    const auto& where = directory.getAbsolutePath();
    // The number of ancestors is the depth: 0 for the path given to rm, 1 for its subdirectories.
    // A limit of 256 lets level 256 through and stops at 257, before that directory is listed or
    // changed.
    if (ancestors.size() > maxRemoveDepth_)
        throw SftpStatusException(
            SftpStatusException::SSH_FX_FAILURE,
            "The tree is deeper than " + std::to_string(maxRemoveDepth_) + " levels; stopped at " + where);
    // Prefers the bytes the server listed, because two different names can decode to the same text
    // and would then look like one directory.
    auto self = directory.getPathBytes() ? *directory.getPathBytes() : channel_->encodePath(where);
    // Returns instead of throwing, so the walk goes on with the siblings.
    if (std::find(ancestors.begin(), ancestors.end(), self) != ancestors.end()) {
        Log::warn("Not entering {} again: it is a directory above it", where);
        return;
    }

    const auto isDotEntry = [](const SftpFile& f) { return f.getFilename() == "." || f.getFilename() == ".."; };
    // Tests the decoded name and the raw bytes, since a byte equal to '/' need not decode to that
    // character and removal may send the bytes back.
    const auto isSuspect = [](const SftpFile& f) {
        const auto& name = f.getFilename();
        const auto& bytes = f.getFilenameBytes();
        return name.empty() || name.find('/') != std::string::npos ||
               (bytes && std::find(bytes->begin(), bytes->end(), '/') != bytes->end());
    };

    // Only the subdirectories outlive this block: the rest of the level's listing is gone before
    // the walk goes deeper.
    std::vector<SftpFile> subdirectories;
    {
        std::vector<SftpFile> children;
        // The top path came from the caller as text. Deeper directories are opened through their
        // SftpFile, so the server gets the name as it listed it even if decoding lost something.
        if (top) {
            children = ls(where);
        } else {
            guarded(
                [&] {
                    auto handle = channel_->openDirectory(directory);
                    HandleCloser closer(handle);
                    listAll(*handle, where, children);
                },
                IOMessage::NONE);
        }
        // all_of is true for an empty listing, so a server that leaves out "." and ".." is handled
        // too. A suspect entry counts as content.
        if (!force && !std::all_of(children.begin(), children.end(), isDotEntry))
            throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE,
                                      "You cannot delete non-empty directory, use force=true to overide");
        // Files wait here until the whole listing is sorted. With "a.txt" and "sub" listed and no
        // recurse, the throw for "sub" comes while "a.txt" is still on the server.
        std::vector<SftpFile> files;
        for (auto& child : children) {
            if (isDotEntry(child)) continue;
            if (isSuspect(child)) {
                Log::warn("Skipping suspect path \"{}\" in the listing of {}",
                          platform::sanitizeUtf8(child.getFilename()), where);
                continue;
            }
            const int type = child.getAttributes().getType();
            if (type == SftpFileAttributes::SSH_FILEXFER_TYPE_DIRECTORY) {
                if (!recurse)
                    throw SftpStatusException(SftpStatusException::SSH_FX_FAILURE,
                                              "Directory has contents, cannot delete without recurse=true");
                subdirectories.push_back(std::move(child));
            } else if (type == SftpFileAttributes::SSH_FILEXFER_TYPE_REGULAR ||
                       type == SftpFileAttributes::SSH_FILEXFER_TYPE_SYMLINK) {
                // A link is removed as an entry and not followed, even when it points to a
                // directory, which keeps the walk inside the tree.
                files.push_back(std::move(child));
            }
        }
        children.clear();
        // A failure stops the removal here; files removed before it stay removed.
        for (const auto& file : files)
            channel_->removeFile(file);
    }

    // Used as a stack: while "/t/a/b" is handled it holds "/t" and "/t/a", and the pop lets
    // siblings see the same ancestors. An exception skips the pop, which does no harm because the
    // vector belongs to one rm call.
    ancestors.push_back(std::move(self));
    for (const auto& subdirectory : subdirectories)
        removeTree(subdirectory, false, force, recurse, ancestors);
    ancestors.pop_back();
    // Comes last because a server refuses to remove a directory that still has entries. The choice
    // between text and SftpFile matches the one made for listing.
    if (top)
        channel_->removeDirectory(where);
    else
        channel_->removeDirectory(directory);
}

void SftpClient::rmdir(std::string_view path) {
    const auto actual = resolveRemotePath(path);
    // Contents are not looked at; whether a non-empty directory is refused is left to the server.
    if (!isDirectory(channel_->getAttributes(actual)))
        throw SftpStatusException(SftpStatusException::SSH_FX_NOT_A_DIRECTORY, "File is not a directory");
    channel_->removeDirectory(actual);
}

// ---- Rename, permissions, owners, links, files

void SftpClient::rename(std::string_view oldPath, std::string_view newPath) {
    const auto from = resolveRemotePath(oldPath);
    const auto to = resolveRemotePath(newPath);
    std::optional<SftpFileAttributes> target;
    try {
        // A status error means the new name is taken to be free, and the rename goes ahead as
        // asked.
        target = channel_->getAttributes(to);
    } catch (const SftpStatusException&) {
        channel_->renameFile(from, to, 0);
        return;
    }
    if (!isDirectory(*target))
        throw SftpStatusException(SftpStatusException::SSH_FX_FILE_ALREADY_EXISTS,
                                  std::string(newPath) + " already exists on the remote filesystem");
    // Renaming "a.txt" to an existing directory "docs" under "/home/u" asks for
    // "/home/u/docs/a.txt". That joined path is not looked up first, so a clash there is for the
    // server to answer.
    channel_->renameFile(
        from, common::util::FileUtils::checkEndsWith(to, "/") + common::util::FileUtils::lastPathElement(from), 0);
}

void SftpClient::rename(std::string_view oldPath, std::string_view newPath, bool posix) {
    if (!posix) {
        rename(oldPath, newPath);
        return;
    }
    // No lookup of the target here: an existing file is no error on this side, and a directory is
    // sent as the target itself instead of being moved into.
    const auto from = resolveRemotePath(oldPath);
    const auto to = resolveRemotePath(newPath);
    common::util::ByteArrayWriter payload;
    payload.writeString(from);
    payload.writeString(to);
    const auto bytes = payload.toByteArray();
    channel_->getOKRequestStatus(channel_->sendExtensionMessage("posix-rename@openssh.com", bytes), newPath);
}

void SftpClient::chmod(const common::sftp::PosixPermissions& permissions, std::string_view path) {
    channel_->changePermissions(resolveRemotePath(path), permissions);
}

void SftpClient::chown(std::string_view owner, std::string_view path) {
    // No group means "keep the present one", which chownWith has to read and send back.
    chownWith(path, owner, std::nullopt);
}

void SftpClient::chown(std::string_view owner, std::string_view group, std::string_view path) {
    chownWith(path, owner, std::string(group));
}

void SftpClient::chownWith(std::string_view path, std::string_view owner, const std::optional<std::string>& group) {
    const auto actual = resolveRemotePath(path);
    // Supplies the file type the builder starts from and the present group for when none was
    // given. The refusals below all come before setAttributes, so a refused call changes nothing.
    const auto current = channel_->getAttributes(actual);
    auto builder = Builder::ofType(current.getType(), channel_->getCharsetEncoding());
    builder.withUidOrUsername(std::string(owner));
    if (group) builder.withGidOrGroup(*group);

    const auto version = channel_->getVersion();
    if (version < 4) {
        // Version 3 writes uid and gid together, and an id left out would go out as 0: root.
        const auto attrs = builder.build();
        // The trial build shows whether the owner was numeric: "1000" yields a uid, "alice" yields
        // none.
        if (!attrs.uid())
            throw SftpStatusException(
                SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                "Owner " + std::string(owner) + " is not a numeric uid; this server only takes numeric owners");
        if (group && !attrs.gid())
            throw SftpStatusException(
                SftpStatusException::SSH_FX_OP_UNSUPPORTED,
                "Group " + *group + " is not a numeric gid; this server only takes numeric groups");
        if (!group) {
            if (!current.gid())
                throw SftpStatusException(
                    SftpStatusException::SSH_FX_FAILURE,
                    "The server did not report the group of " + actual + "; give the group as well");
            // With owner "1000" and a file in group 50, uid 1000 and gid 50 go out together.
            builder.withGid(*current.gid());
        }
        builder.withFlags(SftpFileAttributes::SSH_FILEXFER_ATTR_UIDGID);
    } else {
        if (!group) {
            auto currentGroup = current.group();
            // Falls back to the number written as text, so gid 50 becomes the group "50".
            if (!currentGroup && current.gid()) currentGroup = std::to_string(*current.gid());
            if (!currentGroup)
                throw SftpStatusException(
                    SftpStatusException::SSH_FX_FAILURE,
                    "The server did not report the group of " + actual + "; give the group as well");
            builder.withGidOrGroup(*currentGroup);
        }
        builder.withFlags(SftpFileAttributes::SSH_FILEXFER_ATTR_OWNERGROUP);
    }
    // Built anew, since the group and flags were added after the trial build.
    channel_->setAttributes(actual, builder.build());
}

void SftpClient::symlink(std::string_view target, std::string_view link) {
    // Under "/home/u", symlink("a", "b") stores "/home/u/a" in the link, while
    // relativeSymlink("a", "b") stores just "a".
    relativeSymlink(resolveRemotePath(target), link);
}

void SftpClient::relativeSymlink(std::string_view target, std::string_view link) {
    // The channel takes the link first and the target second, the reverse of this method's order.
    channel_->createSymbolicLink(resolveRemotePath(link), target);
}

// No guard is attached to the handle, so closing it is up to the caller.
std::shared_ptr<SftpHandle> SftpClient::openFile(std::string_view path, std::int32_t flags) {
    return channel_->openFile(resolveRemotePath(path), flags);
}

void SftpClient::close() {
    try {
        // Later calls that resolve a path then fail in verifyConnection.
        channel_->close();
    } catch (const SshException& e) {
        throw common::ssh::SshIOException(e);
    }
}

bool SftpClient::isClosed() const {
    return channel_->isClosed();
}

// ---- Long names

std::string SftpClient::formatLongname(const SftpFileAttributes& attrs, std::string_view name) {
    // Fixed-width columns with the name last and unpadded, so its length disturbs nothing. An
    // unknown link count or size is shown as 0, and an unknown time as twelve spaces.
    std::string line = pad(attrs.toPermissionsString(), 9, false);
    line += ' ';
    line += std::to_string(attrs.linkCount().value_or(0));
    line += ' ';
    line += pad(attrs.bestUsername(), 9, true);
    line += ' ';
    line += pad(attrs.bestGroup(), 9, true);
    line += ' ';
    line += pad(std::to_string(attrs.size() ? attrs.size()->longValue() : 0), 10, false);
    line += ' ';
    line += pad(getModTimeString(attrs.modifiedTime()), 12, false);
    line += ' ';
    line += name;
    return line;
}

std::string SftpClient::getModTimeString(const std::optional<FileTime>& time) {
    return getModTimeString(time, platform::systemClock().currentTimeMillis());
}

std::string SftpClient::getModTimeString(const std::optional<FileTime>& time, std::int64_t nowMillis) {
    if (!time) return "";
    // Fixed English names keep the line the same in every locale.
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Whole milliseconds: 5 s and 250,000,000 ns give 5250.
    const std::int64_t millis = time->getEpochSecond() * 1000 + time->getNano() / 1000000;
    // Parts are in local time, so the same file can show another hour or day on a machine in
    // another zone.
    const auto t = platform::localTimeParts(millis);
    char text[32];
    // The + 1 makes an age of exactly 180 days still recent. A future time gives a negative
    // difference and so shows the clock time too. Both formats are 12 characters wide for a
    // four-digit year, as in "Jan 05 14:30" and "Jan 05  2020", which keeps the column aligned.
    if (nowMillis - millis < RECENT_MILLIS + 1)
        std::snprintf(text, sizeof text, "%s %02d %02d:%02d", MONTHS[t.month - 1], t.day, t.hour, t.minute);
    else
        std::snprintf(text, sizeof text, "%s %02d  %d", MONTHS[t.month - 1], t.day, t.year);
    return text;
}

}  // namespace client::sftp
