/*
 * Copies files and directory trees to and from a remote scp program, with one session channel and
 * one engine per transfer. A transfer first settles the local side: it opens the entry or target
 * directory and puts it to the judge, so a local refusal costs no channel. The engine then trades
 * records and answers with the peer, calling itself again for each directory, and works relative
 * to open descriptors instead of looking whole paths up again. runStep wraps the exchange and
 * closes the engine on failure; finish closes it after success and lets the remote exit status
 * decide the outcome.
 */
#include "client/scp/ScpClient.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <filesystem>

#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/scp/GlobRegExpMatching.h"
#include "common/files/AbstractFile.h"
#include "common/files/NioFileFactory.h"
#include "common/logger/Log.h"
#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/util/Uuid.h"
#include "platform/Errors.h"

namespace client::scp {

using common::files::AbstractFile;
using common::logger::Log;
using common::ssh::SshException;
using common::ssh::SshIOException;

namespace {

// The reason given to failures that carry none of their own; an SshException that passes through
// runStep keeps its own reason.
constexpr int REASON = SshException::CHANNEL_FAILURE;
constexpr int MAXIMUM_CHILDREN = 2147483647;

// Reading the bytes as unsigned matters: with a signed char, the bytes of a UTF-8 name from 0x80
// up would be negative and count as below 0x20. A line feed in a name would end its record early.
bool hasControl(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The permission bits of a record's octal mode field; nothing when it is not one.
std::optional<std::int32_t> parseMode(const std::string& field) {
    // Five octal digits come to at most 077777, so the sum below cannot overflow. "100644" has six
    // and yields nothing.
    if (field.empty() || field.size() > 5) return std::nullopt;
    std::int32_t mode = 0;
    for (char c : field) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + (c - '0');
    }
    // Drops the set-user-ID, set-group-ID and sticky bits: "04755" gives 0755. "0644" runs through
    // 0, 6, 52 and 420, which is 0644.
    return mode & 0777;
}

// The whole field must be one non-negative decimal number. "12a" stops before the end, "-1" fails
// the sign test, and a value beyond 64 bits comes back as an error from from_chars.
std::int64_t parseLength(const std::string& field) {
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), length);
    if (field.empty() || error != std::errc() || end != field.data() + field.size() || length < 0)
        throw platform::NumberFormatException("SCP invalid file length: " + field);
    return length;
}

// Fills four digits from the right, three bits each: 420 gives 4, 4, 6 and 0, read as "0644". Bits
// above the lowest twelve are lost.
std::string octalMode(std::int32_t mode) {
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, mode >>= 3)
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
    return text;
}

using platform::FileStatus;
using platform::FileType;
using platform::LocalDescriptor;

// A judge that lets everything through, for a client that was given none.
class OpenJudge : public LocalAccessJudge {
public:
    void beforeOpening(const std::string&) override {}
    void judgeOpened(const LocalDescriptor&, const std::string&, bool) override {}
    void judgeEntry(const LocalDescriptor&, const std::string&, const std::string&) override {}
};

// A file being received: under a temporary name in its target's directory until replace()
// renames it over the target; removed when it goes without that.
class PartialFile {
public:
    // Members are initialised in the order they are declared, so name_ must stay declared before
    // channel_, whose file is created under it. The random UUID keeps parallel downloads into one
    // directory apart.
    explicit PartialFile(const LocalDescriptor& directory)
        : directory_(directory),
          name_(".scp-" + common::util::Uuid::randomV4() + ".part"),
          channel_(directory.createFile(name_, 0666)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (done_) return;
        try {
            directory_.removeEntry(name_);
        } catch (const std::exception& e) {
            // The transfer's own failure is the one to report; the leftover is only logged.
            Log::warn("Could not remove the partial download {}: {}", name_, e.what());
        }
    }

    platform::FileChannel& channel() { return channel_; }
    // done_ is set only after the rename has worked. If the rename throws, the destructor still
    // removes the temporary file and the old target is left as it was.
    void replace(const std::string& target) {
        directory_.renameEntry(name_, target);
        done_ = true;
    }

private:
    // Only a reference: the directory's descriptor must outlive this object, as the destructor may
    // still remove an entry through it.
    const LocalDescriptor& directory_;
    const std::string name_;
    platform::FileChannel channel_;
    bool done_ = false;
};

// Where a download lands: in an existing directory, entries under their own names; otherwise the
// top-level record under the last element of the path, in its parent directory.
struct DownloadTarget {
    LocalDescriptor directory;
    // The directory's path as text, for the judge and for messages; files are reached through the
    // descriptor.
    std::string shown;
    // The name to store the top-level entry under. Empty means the entry keeps the name in its
    // record.
    std::optional<std::string> name;
};

// Settles where the download goes and returns the directory already opened and judged. For a
// missing "/data/new" that is "/data" with the name "new"; for an existing directory "/data" it is
// "/data" with no name. Parent directories that do not exist are created.
DownloadTarget openDownloadTarget(const std::string& localPath, const std::string& absolute, LocalAccessJudge& judge) {
    judge.beforeOpening(absolute);
    const std::optional<FileStatus> status = platform::fileStatus(absolute, true);
    if (status && status->type == FileType::DIRECTORY) {
        LocalDescriptor directory = LocalDescriptor::open(absolute, LocalDescriptor::Kind::DIRECTORY);
        judge.judgeOpened(directory, absolute, true);
        return {std::move(directory), absolute, std::nullopt};
    }
    if (status && status->type != FileType::REGULAR)
        throw SshException(localPath + " is not a regular file or directory", REASON);
    // "dir/" names the entry "dir"; the text is not normalised, as ".." applies after links.
    std::string text = absolute;
    // Stops at one character, so that "/" is not reduced to nothing.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    std::filesystem::path place(text);
    std::optional<platform::FileIdentity> existing;
    if (status) {
        // An existing file is replaced where its links lead, as a write in place would be.
        const LocalDescriptor file = LocalDescriptor::open(absolute, LocalDescriptor::Kind::ANY);
        // Takes the path of the file actually opened. With the path as given, the final rename
        // would replace a link itself and not the file it leads to.
        place = file.kernelPath();
        existing = file.identity();
    }
    const std::filesystem::path parent = place.parent_path();
    std::error_code ec;
    // With an error code, exists answers false instead of throwing when it cannot tell;
    // create_directories then throws if there is a real problem.
    if (!std::filesystem::exists(parent, ec)) std::filesystem::create_directories(parent);
    LocalDescriptor directory = LocalDescriptor::open(parent, LocalDescriptor::Kind::DIRECTORY);
    judge.judgeOpened(directory, parent.string(), true);
    const std::string name = place.filename().string();
    // The file was opened by path and its directory separately, so the name could have come to
    // mean another file in between. Comparing identities makes sure the entry to be replaced is
    // the one found at the start. A new file has nothing to compare.
    if (existing && directory.entryIdentity(name) != existing)
        throw SshException(place.string() + " changed while the download was prepared", REASON);
    return {std::move(directory), parent.string(), name};
}

// The local side's work before any channel opens; its failures (a refusal of the judge's among
// them) are thrown as the transfer's own.
template <typename Body>
auto locally(Body&& body) {
    // An SshException goes through unchanged, with its own reason. Any other standard exception,
    // such as one thrown by a judge, is wrapped with REASON and kept as the cause.
    try {
        return body();
    } catch (const SshException&) {
        throw;
    } catch (const std::exception& e) {
        throw SshException(e.what(), REASON, std::current_exception());
    }
}

void closeQuietly(ScpClientIO::ScpEngineIO& engine, bool afterFailure) {
    try {
        engine.close(afterFailure);
    } catch (const std::exception& e) {
        // The transfer's own outcome is what the caller needs; a lost EOF changes nothing then.
        Log::debug("Closing the scp channel failed: {}", e.what());
    }
}

// Runs one transfer step and turns its failure into what the caller sees: the engine closed, the
// remote program's own words added, the original kept as the cause. A channel failure that
// carries an SSH failure is that failure itself.
template <typename Body>
void runStep(ScpClientIO::ScpEngineIO& engine, Body&& body, const std::optional<std::string>& message = std::nullopt) {
    try {
        body();
    } catch (const SshIOException& e) {
        // The SSH failure is taken out before the engine is closed and thrown in place of the
        // channel failure. It gets neither the message prefix nor the remote diagnostics.
        const SshException real = e.getRealException();
        closeQuietly(engine, true);
        throw real;
    } catch (const SshException& e) {
        closeQuietly(engine, true);
        const auto diagnostics = engine.remoteDiagnostics();
        // With nothing to add, the bare throw passes on the same exception object and does not
        // wrap it again.
        if (diagnostics.empty() && !message) throw;
        throw SshException(message.value_or("") + e.what() + diagnostics, e.getReason(), std::current_exception());
    } catch (const std::exception& e) {
        closeQuietly(engine, true);
        throw SshException(message.value_or("") + e.what() + engine.remoteDiagnostics(), REASON,
                           std::current_exception());
    }
}

// A transfer that went through may still have failed on the remote side.
void finish(ScpClientIO::ScpEngineIO& engine) {
    // A failed close is only logged, so the exit status decides. No status at all counts as
    // success. Status 1 with the error text "disk full" gives "The remote scp exited with status
    // 1: disk full".
    closeQuietly(engine, false);
    const auto status = engine.exitStatus();
    if (status && *status != 0) {
        std::string text = "The remote scp exited with status " + std::to_string(*status);
        if (!engine.remoteErrors().empty()) text += ": " + engine.remoteErrors();
        throw SshException(text, REASON);
    }
}

}  // namespace

// judge_ starts as an OpenJudge and setLocalAccessJudge puts one back for null, so the transfer
// code uses it without a null check.
ScpClient::ScpClient(SshClient& client)
    : ScpClientIO(client),
      workingDirectory_(common::files::NioFileFactoryBuilder().build().getFile("")),
      judge_(std::make_shared<OpenJudge>()) {}

ScpClient::~ScpClient() = default;

std::unique_ptr<AbstractFile> ScpClient::resolveLocalPath(std::string_view path) const {
    return workingDirectory_->resolveFile(path);
}

// Trailing slashes are ignored: "/a/b/" and "b" both give "b". A path of slashes only gives "/",
// and an empty one gives an empty name.
std::string ScpClient::baseNameOf(std::string_view remotePath) {
    auto end = remotePath.find_last_not_of('/');
    if (end == std::string_view::npos) return std::string(remotePath.empty() ? "" : "/");
    const auto trimmed = remotePath.substr(0, end + 1);
    const auto slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

// The name becomes an entry of an open directory, so a slash or ".." would lead out of it. At the
// top level the name must also equal the last element of the requested path: a record "a.txt" is
// refused when "/x/b.txt" was asked for. Inside a directory no name is expected and only the form
// is checked.
void ScpClient::checkRecordName(const std::string& name, const std::optional<std::string>& expected) {
    // "." is a name only for the download of "." itself.
    const bool dotAllowed = expected && *expected == ".";
    if (name.empty() || name == ".." || (name == "." && !dotAllowed) || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw SshException("SCP received an invalid file name: " + printable(name), REASON);
    if (expected && name != *expected)
        throw SshException("SCP received " + printable(name) + " where " + printable(*expected) + " was requested",
                           REASON);
}

void ScpClient::get(std::string_view localPath, std::string_view remotePath, bool recursive) {
    if (localPath.empty()) throw SshException("A local path is required", REASON);
    if (remotePath.empty()) throw SshException("A remote path is required", REASON);
    // Done before the channel is opened, so a bad target or a refusal by the judge fails without
    // starting a remote command.
    DownloadTarget target = locally([&] {
        return openDownloadTarget(std::string(localPath), resolveLocalPath(localPath)->getAbsolutePath(), *judge_);
    });
    const std::string command = std::string("scp -f ") + (recursive ? "-r " : "") + quoteRemotePath(remotePath);
    const std::string expected = baseNameOf(remotePath);

    ScpEngine engine(*this, command, client_.openSessionChannel(OPEN_TIMEOUT_MILLIS));
    // Passing the expected name is what marks this call as the top level; the calls for
    // subdirectories pass none.
    runStep(engine, [&] { engine.readFromRemote(target.directory, target.shown, target.name, recursive, expected); });
    finish(engine);
}

void ScpClient::put(std::string_view localPathPattern, std::string_view remotePath, bool recursive) {
    const std::string pattern(localPathPattern);
    std::string parent = workingDirectory_->getAbsolutePath();
    std::string namePattern = pattern;
    const auto split = pattern.rfind('/');
    if (split != std::string::npos) {
        const std::string directory = pattern.substr(0, split + 1);
        parent = std::filesystem::path(directory).is_absolute() ? directory : parent + "/" + directory;
        namePattern = pattern.substr(split + 1);
    }
    // A malformed pattern is reported before the directory is listed, as the matcher's
    // IllegalArgumentException and not as an SshException.
    GlobRegExpMatching::validate(namePattern);
    const auto children = resolveLocalPath(parent)->getChildren(MAXIMUM_CHILDREN);
    const auto matches = GlobRegExpMatching().matchFileNamesWithPattern(children, namePattern);
    if (matches.empty()) throw SshException(pattern + "No file matches/File does not exist", REASON);
    put(matches, remotePath, recursive);
}

// Each path is a transfer of its own with its own channel. The first failure ends the loop; files
// sent before it stay on the remote side, and later ones are not tried.
void ScpClient::put(const std::vector<std::string>& localPaths, std::string_view remotePath, bool recursive) {
    for (const auto& path : localPaths)
        putFile(path, remotePath, recursive);
}

void ScpClient::putFile(std::string_view localPath, std::string_view remotePath, bool recursive) {
    auto file = resolveLocalPath(localPath);
    const std::string local(localPath);
    const std::string absolute = file->getAbsolutePath();
    judge_->beforeOpening(absolute);
    // This look at the path gives clear errors before anything is opened. It does not bind what is
    // opened next, so the type is checked again on the descriptor below.
    const std::optional<FileStatus> status = platform::fileStatus(absolute, true);
    if (!status) throw SshException(local + " does not exist", REASON);
    if (status->type != FileType::REGULAR && status->type != FileType::DIRECTORY)
        throw SshException(local + " is not a regular file or directory", REASON);
    if (status->type == FileType::DIRECTORY && !recursive)
        throw SshException(local + " is a directory, use recursive mode", REASON);
    LocalDescriptor entry = locally([&] {
        LocalDescriptor opened = LocalDescriptor::open(absolute, LocalDescriptor::Kind::READABLE);
        judge_->judgeOpened(opened, absolute, false);
        return opened;
    });
    // The path may have come to name a directory since the first check; the descriptor's own
    // status settles it.
    if (entry.status().type == FileType::DIRECTORY && !recursive)
        throw SshException(local + " is a directory, use recursive mode", REASON);
    // An empty remote path means the directory in which the remote scp starts.
    const std::string remote = remotePath.empty() ? std::string(".") : std::string(remotePath);
    const std::string command = std::string("scp -d -t ") + (recursive ? "-r " : "") + quoteRemotePath(remote);

    ScpEngine engine(*this, command, client_.openSessionChannel(OPEN_TIMEOUT_MILLIS));
    // The remote scp answers once when it is ready to receive, before any record is sent. A
    // failure here often concerns the remote path, so the message names both ends.
    runStep(
        engine, [&] { engine.waitForResponse(); }, "localfile=" + local + " remotefile=" + remote + ": ");
    runStep(engine, [&] { engine.writeFileToRemote(entry, file->getName(), absolute, recursive); });
    finish(engine);
}

// Takes effect for local entries judged from now on. A null judge restores the one that lets
// everything through.
void ScpClient::setLocalAccessJudge(std::shared_ptr<LocalAccessJudge> judge) {
    judge_ = judge ? std::move(judge) : std::make_shared<OpenJudge>();
}

ScpClient::ScpEngine::ScpEngine(ScpClient& client, std::string command, std::shared_ptr<SessionChannelNG> session)
    : ScpEngineIO(std::move(command), std::move(session)), owner_(client) {
    setStopCheck(client.stopRequested_);
}

// Receives records and answers each. At the top level, where expectedName is set, it takes one
// file or directory and then the end of the stream. Inside a directory it takes any number of
// entries until the "E" record. Each directory record leads to a call of this method on the
// child's descriptor.
void ScpClient::ScpEngine::readFromRemote(const LocalDescriptor& directory, const std::string& shown,
                                          const std::optional<std::string>& fixedName, bool directoriesAllowed,
                                          const std::optional<std::string>& expectedName) {
    const bool topLevel = expectedName.has_value();
    LocalAccessJudge& judge = *owner_.judge_;
    bool received = false;
    // Tells the peer why before failing, so a remote scp waiting for an answer gets one.
    auto refuse = [&](const std::string& text) {
        // The peer is told first, since the exception leads runStep to close the channel.
        writeError(text);
        throw SshException(text, REASON);
    };
    // At the top level this first OK tells the remote scp to begin. In a call for a subdirectory
    // it is the answer to the "D" record that led here, which is why the caller sends none itself.
    writeOk();
    for (;;) {
        const auto line = readRecord();
        if (!line) {
            // The end of the stream is the normal finish only after the requested entry has
            // arrived. Before that, or inside a directory still waiting for its "E", the transfer
            // is incomplete.
            if (topLevel && received) return;
            if (topLevel) throw platform::EOFException("The remote scp ended without sending " + *expectedName);
            throw platform::EOFException("The remote scp ended inside the directory " +
                                         std::filesystem::path(shown).filename().string());
        }
        if (Log::isInfoEnabled()) Log::info("SCP returned {}", printable(*line));
        const char kind = (*line)[0];
        // An "E" at the top level closes nothing and falls through to the unexpected commands
        // below.
        if (kind == 'E' && !topLevel) {
            writeOk();
            return;
        }
        if (kind == 'T') {
            // Times are not applied; the peer still waits for its answer.
            writeOk();
            continue;
        }
        if (kind != 'C' && kind != 'D') {
            const std::string text = printable(*line);
            if (Log::isInfoEnabled()) Log::error("Unexpected command {}", text);
            writeError("Unexpected cmd: " + text);
            throw platform::IOException("SCP unexpected cmd: " + text);
        }
        if (topLevel && received) refuse("SCP received more than the requested " + *expectedName);

        // The fields are used as mode, length and name, in that order: "C0644 12 a.txt" gives
        // "0644", "12" and "a.txt".
        const auto fields = parseCommand(*line);
        try {
            checkRecordName(fields[2], expectedName);
        } catch (const SshException& e) {
            refuse(e.what());
        }
        // The record's name was checked above, but a fixed local name takes its place: fetching
        // "a.txt" to "/tmp/new" stores it as "new". Calls for subdirectories pass no fixed name.
        const std::string name = fixedName.value_or(fields[2]);
        const std::string entryShown = shown + "/" + name;
        // A mode that cannot be read is not an error; the entry then keeps the permissions it was
        // created with.
        const auto mode = parseMode(fields[0]);
        if (kind == 'D' && !directoriesAllowed)
            throw SshException("Unexpected 'D' directive received from remote during file request", REASON);

        judge.beforeOpening(entryShown);
        // Must look at the entry itself and not at what a link leads to, as the test for a link
        // depends on it.
        const std::optional<FileStatus> existing = directory.entryStatus(name);
        // Inside the directory it was given, a download writes nothing through a link: one put
        // there while the transfer runs could lead anywhere.
        if (existing && existing->type == FileType::SYMLINK)
            refuse(entryShown + " is a symbolic link, which a download does not write through");
        judge.judgeEntry(directory, name, entryShown);

        if (kind == 'D') {
            if (existing && existing->type != FileType::DIRECTORY)
                refuse("Invalid target " + name + ", must be a directory");
            // True only when this call made the directory. It decides below whether the record's
            // mode is applied and which error text fits.
            const bool created = !existing && directory.createDirectory(name, 0777);
            LocalDescriptor child;
            try {
                // Opened without following links, because the entry may have been replaced since
                // its status was read. From here on the child is reached through this descriptor,
                // whatever happens to its name.
                child = directory.openEntry(name, LocalDescriptor::Kind::DIRECTORY, false);
            } catch (const platform::SymbolicLinkException&) {
                refuse(entryShown + " is a symbolic link, which a download does not write through");
            } catch (const platform::FileSystemException& e) {
                refuse(created || existing ? "Invalid target " + name + ", must be a directory"
                                           : "Could not create directory: " + name + ": " + e.getReason());
            }
            judge.judgeOpened(child, entryShown, true);
            readFromRemote(child, entryShown, std::nullopt, true, std::nullopt);
            // The mode comes last: with one such as 0555 set earlier, creating entries in the new
            // directory could fail. A directory that was already there keeps its permissions.
            if (created && mode) child.changeMode(static_cast<unsigned>(*mode));
        } else {
            // Parsed before the partial file is created, so a bad length leaves nothing to remove.
            const auto length = parseLength(fields[1]);
            if (existing && existing->type != FileType::REGULAR)
                refuse("Invalid target " + name + ", must be a regular file");
            // Any exception from here until replace() removes the temporary file, and an existing
            // target stays untouched until the rename.
            PartialFile part(directory);
            // An existing file keeps its permissions; a new one takes the record's.
            if (existing)
                LocalDescriptor::changeMode(part.channel(), existing->mode);
            else if (mode)
                LocalDescriptor::changeMode(part.channel(), static_cast<unsigned>(*mode));
            // This OK asks the sender for the file's bytes, so it is sent only when there is a
            // file ready to take them.
            writeOk();
            readCompleteFile(part.channel(), length);
            // The sender follows the data with a status of its own. Waiting for it before the
            // rename keeps a file the sender reports as failed from taking the target's name, and
            // the last OK goes out only once the rename has worked.
            waitForResponse();
            part.replace(name);
            writeOk();
        }
        received = true;
    }
}

// Sends one entry under the given name and returns when the peer has answered for it. A regular
// file's descriptor is given up to the channel here, so the caller must not use the entry
// afterwards.
void ScpClient::ScpEngine::writeFileToRemote(LocalDescriptor& entry, const std::string& name, const std::string& shown,
                                             bool recursive) {
    // The name ends the record's line and is sent as it is, so a control character such as a line
    // feed would break the protocol.
    if (hasControl(name)) throw SshException(name + " not valid for SCP", REASON);
    const FileStatus status = entry.status();
    if (status.type == FileType::DIRECTORY) {
        // writeDirToRemote ends with "E" without waiting for its answer, so that wait is here.
        // When it returns false no "E" was sent.
        if (writeDirToRemote(entry, name, shown, recursive)) waitForResponse();
    } else if (status.type == FileType::REGULAR) {
        platform::FileChannel in = std::move(entry).intoChannel();
        // The length announced is the length sent, however the file changes meanwhile.
        const std::int64_t length = in.size();
        // A 12-byte file "a.txt" with mode 0644 is announced as "C0644 12 a.txt". The peer must
        // accept the record before the data follows.
        writeLine("C" + octalMode(static_cast<std::int32_t>(status.mode & 0777)) + " " + std::to_string(length) + " " +
                  name);
        waitForResponse();
        writeCompleteFile(in, length);
        // The single OK after the data tells the peer the file was read in full; the peer then
        // answers with its own result.
        writeOk();
        waitForResponse();
    } else {
        throw SshException(name + " not valid for SCP", REASON);
    }
}

bool ScpClient::ScpEngine::writeDirToRemote(const LocalDescriptor& directory, const std::string& name,
                                            const std::string& shown, bool recursive) {
    if (!recursive) {
        writeError("File " + name + " is a directory, use recursive mode");
        return false;
    }
    const platform::FileIdentity identity = directory.identity();
    // sending_ holds the directories from the top down to the current one. Links are followed, so
    // a link in "a/b" that leads to "a" would recurse without end; finding the identity of "a"
    // here stops it. Two links to one directory side by side are fine, since each is taken off
    // when done.
    if (std::find(sending_.begin(), sending_.end(), identity) != sending_.end())
        throw SshException(shown + " leads back into a directory being sent", REASON);
    LocalAccessJudge& judge = *owner_.judge_;
    // The length field has no use for a directory and is sent as 0, as in "D0755 0 src". Entries
    // may follow only after the peer has accepted the record.
    writeLine("D" + octalMode(static_cast<std::int32_t>(directory.status().mode & 0777)) + " 0 " + name);
    waitForResponse();
    sending_.push_back(identity);
    for (const std::string& childName : directory.names()) {
        const std::string childShown = shown + "/" + childName;
        judge.beforeOpening(childShown);
        // Links are followed as the kernel follows them, and what they led to is judged.
        LocalDescriptor child;
        try {
            child = directory.openEntry(childName, LocalDescriptor::Kind::READABLE, true);
        } catch (const platform::FileSystemException&) {
            throw SshException(childName + " not valid for SCP", REASON, std::current_exception());
        }
        // Judged on the descriptor after links have been followed, so the decision is about the
        // object that will be sent and not about its name.
        judge.judgeOpened(child, childShown, false);
        writeFileToRemote(child, childName, childShown, recursive);
    }
    // Reached only on success. After an exception the identity stays in the list, which does no
    // harm as putFile makes a new engine for each transfer.
    sending_.pop_back();
    writeLine("E");
    return true;
}

}  // namespace client::scp
