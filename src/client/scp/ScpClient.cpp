#include "client/scp/ScpClient.h"

#include <charconv>
#include <exception>
#include <filesystem>

#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/scp/GlobRegExpMatching.h"
#include "common/files/AbstractFile.h"
#include "common/files/NioFileFactory.h"
#include "common/logger/Log.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/SftpFileAttributes.h"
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

constexpr int REASON = SshException::CHANNEL_FAILURE;
constexpr int MAXIMUM_CHILDREN = 2147483647;

bool hasControl(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The permission bits of a record's octal mode field; nothing when it is not one.
std::optional<std::int32_t> parseMode(const std::string& field) {
    if (field.empty() || field.size() > 5) return std::nullopt;
    std::int32_t mode = 0;
    for (char c : field) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + (c - '0');
    }
    return mode & 0777;
}

std::int64_t parseLength(const std::string& field) {
    std::int64_t length = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), length);
    if (field.empty() || error != std::errc() || end != field.data() + field.size() || length < 0)
        throw platform::NumberFormatException("SCP invalid file length: " + field);
    return length;
}

std::string octalMode(std::int32_t mode) {
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, mode >>= 3)
        text[static_cast<std::size_t>(i)] = static_cast<char>('0' + (mode & 7));
    return text;
}

std::int32_t localMode(const AbstractFile& file, std::int32_t fallback) {
    const auto attributes = file.getAttributes();
    if (!attributes.permissions()) return fallback;
    return static_cast<std::int32_t>(attributes.permissions()->asLong() & 0777);
}

void applyMode(const AbstractFile& file, std::int32_t mode) {
    using common::sftp::PosixPermissions;
    file.setAttributes(common::sftp::SftpFileAttributes::SftpFileAttributesBuilder()
                           .withPermissions(PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(mode).build())
                           .build());
}

// The permissions of the file a download replaces carry over to its replacement.
void keepMode(const AbstractFile& old, const AbstractFile& replacement) {
    const common::sftp::SftpFileAttributes attributes = old.getAttributes();
    const auto& permissions = attributes.permissions();
    if (!permissions) return;
    replacement.setAttributes(
        common::sftp::SftpFileAttributes::SftpFileAttributesBuilder().withPermissions(*permissions).build());
}

// A file being received: under a temporary name beside its target until replace() renames it
// over the target; removed when it goes without that.
class PartialFile {
public:
    PartialFile(const ScpClient& client, const AbstractFile& target)
        : file_(client.resolveLocalPath((std::filesystem::path(target.getAbsolutePath()).parent_path() /
                                         (".scp-" + common::util::Uuid::randomV4() + ".part"))
                                            .string())) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (done_) return;
        try {
            if (file_->existsNoFollowLinks()) file_->deleteFile(false);
        } catch (const std::exception& e) {
            // The transfer's own failure is the one to report; the leftover is only logged.
            Log::warn("Could not remove the partial download {}: {}", file_->getAbsolutePath(), e.what());
        }
    }

    const AbstractFile& file() const { return *file_; }
    void replace(const AbstractFile& target) {
        file_->moveToReplacing(target);
        done_ = true;
    }

private:
    std::unique_ptr<AbstractFile> file_;
    bool done_ = false;
};

bool isWithin(const std::filesystem::path& target, const std::filesystem::path& root) {
    const auto t = target.lexically_normal();
    const auto r = root.lexically_normal();
    auto ti = t.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++ti) {
        if (ri->empty() && std::next(ri) == r.end()) break;  // a trailing separator
        if (ti == t.end() || *ti != *ri) return false;
    }
    return true;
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
        const SshException real = e.getRealException();
        closeQuietly(engine, true);
        throw real;
    } catch (const SshException& e) {
        closeQuietly(engine, true);
        const auto diagnostics = engine.remoteDiagnostics();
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
    closeQuietly(engine, false);
    const auto status = engine.exitStatus();
    if (status && *status != 0) {
        std::string text = "The remote scp exited with status " + std::to_string(*status);
        if (!engine.remoteErrors().empty()) text += ": " + engine.remoteErrors();
        throw SshException(text, REASON);
    }
}

}  // namespace

ScpClient::ScpClient(SshClient& client)
    : ScpClientIO(client), workingDirectory_(common::files::NioFileFactoryBuilder().build().getFile("")) {}

ScpClient::~ScpClient() = default;

std::unique_ptr<AbstractFile> ScpClient::resolveLocalPath(std::string_view path) const {
    return workingDirectory_->resolveFile(path);
}

std::string ScpClient::baseNameOf(std::string_view remotePath) {
    auto end = remotePath.find_last_not_of('/');
    if (end == std::string_view::npos) return std::string(remotePath.empty() ? "" : "/");
    const auto trimmed = remotePath.substr(0, end + 1);
    const auto slash = trimmed.rfind('/');
    return std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
}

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
    auto destination = resolveLocalPath(localPath);
    if (destination->exists() && !destination->isFile() && !destination->isDirectory())
        throw SshException(std::string(localPath) + " is not a regular file or directory", REASON);
    const std::string command = std::string("scp -f ") + (recursive ? "-r " : "") + quoteRemotePath(remotePath);
    const std::string expected = baseNameOf(remotePath);

    ScpEngine engine(*this, command, client_.openSessionChannel(OPEN_TIMEOUT_MILLIS));
    runStep(engine, [&] { engine.readFromRemote(*destination, recursive, expected); });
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
    GlobRegExpMatching::validate(namePattern);
    const auto children = resolveLocalPath(parent)->getChildren(MAXIMUM_CHILDREN);
    const auto matches = GlobRegExpMatching().matchFileNamesWithPattern(children, namePattern);
    if (matches.empty()) throw SshException(pattern + "No file matches/File does not exist", REASON);
    put(matches, remotePath, recursive);
}

void ScpClient::put(const std::vector<std::string>& localPaths, std::string_view remotePath, bool recursive) {
    for (const auto& path : localPaths)
        putFile(path, remotePath, recursive);
}

void ScpClient::putFile(std::string_view localPath, std::string_view remotePath, bool recursive) {
    auto file = resolveLocalPath(localPath);
    const std::string local(localPath);
    if (!file->exists()) throw SshException(local + " does not exist", REASON);
    if (!file->isFile() && !file->isDirectory())
        throw SshException(local + " is not a regular file or directory", REASON);
    if (file->isDirectory() && !recursive) throw SshException(local + " is a directory, use recursive mode", REASON);
    const std::string remote = remotePath.empty() ? std::string(".") : std::string(remotePath);
    const std::string command = std::string("scp -d -t ") + (recursive ? "-r " : "") + quoteRemotePath(remote);

    ScpEngine engine(*this, command, client_.openSessionChannel(OPEN_TIMEOUT_MILLIS));
    runStep(
        engine, [&] { engine.waitForResponse(); }, "localfile=" + local + " remotefile=" + remote + ": ");
    runStep(engine, [&] { engine.writeFileToRemote(*file, recursive); });
    finish(engine);
}

ScpClient::ScpEngine::ScpEngine(ScpClient& client, std::string command, std::shared_ptr<SessionChannelNG> session)
    : ScpEngineIO(std::move(command), std::move(session)), owner_(client) {
    setStopCheck(client.stopRequested_);
}

void ScpClient::ScpEngine::readFromRemote(const AbstractFile& destination, bool directoriesAllowed,
                                          const std::optional<std::string>& expectedName) {
    const bool topLevel = expectedName.has_value();
    bool received = false;
    // Tells the peer why before failing, so a remote scp waiting for an answer gets one.
    auto refuse = [&](const std::string& text) {
        writeError(text);
        throw SshException(text, REASON);
    };
    writeOk();
    for (;;) {
        const auto line = readRecord();
        if (!line) {
            if (topLevel && received) return;
            if (topLevel) throw platform::EOFException("The remote scp ended without sending " + *expectedName);
            throw platform::EOFException("The remote scp ended inside the directory " + destination.getName());
        }
        if (Log::isInfoEnabled()) Log::info("SCP returned {}", printable(*line));
        const char kind = (*line)[0];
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
            const std::string shown = printable(*line);
            if (Log::isInfoEnabled()) Log::error("Unexpected command {}", shown);
            writeError("Unexpected cmd: " + shown);
            throw platform::IOException("SCP unexpected cmd: " + shown);
        }
        if (topLevel && received) refuse("SCP received more than the requested " + *expectedName);

        const auto fields = parseCommand(*line);
        try {
            checkRecordName(fields[2], expectedName);
        } catch (const SshException& e) {
            refuse(e.what());
        }
        const std::string base = destination.getAbsolutePath();
        const std::string targetText = destination.isDirectory() ? base + "/" + fields[2] : base;
        auto target = owner_.resolveLocalPath(targetText);
        if (!isWithin(target->getAbsolutePath(), base))
            throw SshException("Unexpected path that is outside of the target directory " + target->getAbsolutePath(),
                               REASON);
        const auto mode = parseMode(fields[0]);

        if (kind == 'D') {
            if (!directoriesAllowed)
                throw SshException("Unexpected 'D' directive received from remote during file request", REASON);
            const bool existed = target->exists();
            if (existed && !target->isDirectory())
                refuse("Invalid target " + target->getName() + ", must be a directory");
            if (!existed && !target->createFolder()) refuse("Could not create directory: " + target->getName());
            readFromRemote(*target, true, std::nullopt);
            if (!existed && mode) applyMode(*target, *mode);
        } else {
            const auto length = parseLength(fields[1]);
            const bool existed = target->exists();
            // A link is written through, as a write in place would: the file it leads to is replaced.
            if (existed) target = owner_.resolveLocalPath(target->getCanonicalPath());
            PartialFile part(owner_, *target);
            auto out = part.file().getOutputStream(false);
            if (existed) keepMode(*target, part.file());
            writeOk();
            readCompleteFile(out, length);
            waitForResponse();
            part.replace(*target);
            writeOk();
            if (!existed && mode) applyMode(*target, *mode);
        }
        received = true;
    }
}

void ScpClient::ScpEngine::writeFileToRemote(const AbstractFile& file, bool recursive) {
    const std::string name = file.getName();
    if (hasControl(name)) throw SshException(name + " not valid for SCP", REASON);
    if (file.isDirectory()) {
        if (writeDirToRemote(file, recursive)) waitForResponse();
    } else if (file.isFile()) {
        auto in = file.getInputStream();
        // The length announced is the length sent, however the file changes meanwhile.
        const std::int64_t length = in.size();
        writeLine("C" + octalMode(localMode(file, 0644)) + " " + std::to_string(length) + " " + name);
        waitForResponse();
        writeCompleteFile(in, length);
        writeOk();
        waitForResponse();
    } else {
        throw SshException(name + " not valid for SCP", REASON);
    }
}

bool ScpClient::ScpEngine::writeDirToRemote(const AbstractFile& directory, bool recursive) {
    if (!recursive) {
        writeError("File " + directory.getName() + " is a directory, use recursive mode");
        return false;
    }
    writeLine("D" + octalMode(localMode(directory, 0755)) + " 0 " + directory.getName());
    waitForResponse();
    for (const auto& child : directory.getChildren(MAXIMUM_CHILDREN))
        writeFileToRemote(*child, recursive);
    writeLine("E");
    return true;
}

}  // namespace client::scp
