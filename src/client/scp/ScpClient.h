#pragma once
// Copies files and directory trees between the local file system and a remote host by running
// the remote scp program. Every get and putFile runs on the caller's thread on a channel of its
// own and returns once the transfer is complete; any failure is thrown (SshException, reason 6,
// unless told otherwise), with the remote program's exit status and standard error appended to
// the message when it reported any.
//
// A file is received under a temporary name in its target's directory and renamed over the target
// only once whole, so a download that fails, is stopped or loses its connection leaves no part of
// a file under the target's name (an existing target keeps its old content and mode).
//
// A download takes only what was asked for: the top-level record must carry the requested base
// name, a non-recursive download takes exactly one file, and no record may name a path ("/"),
// "." or "..", or nothing. A peer that stops before the requested content is complete fails the
// download.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/scp/ScpClientIO.h"

namespace common::files {
class AbstractFile;
}

namespace client::scp {

class ScpClient : public ScpClientIO {
public:
    // The local working directory is the user's home; nothing is opened.
    explicit ScpClient(SshClient& client);
    ~ScpClient() override;

    void get(std::string_view localPath, std::string_view remotePath, bool recursive);
    // Uploads every local file whose name matches the last element of the pattern.
    void put(std::string_view localPathPattern, std::string_view remotePath, bool recursive);
    void put(const std::vector<std::string>& localPaths, std::string_view remotePath, bool recursive);
    void putFile(std::string_view localPath, std::string_view remotePath, bool recursive);

    std::unique_ptr<common::files::AbstractFile> resolveLocalPath(std::string_view path) const;
    // Every later transfer asks `stopRequested` between batches of file content and fails once
    // it answers true; a download then leaves nothing of the file it was receiving.
    void setStopCheck(std::function<bool()> stopRequested) { stopRequested_ = std::move(stopRequested); }

    // The name the remote source gives the top-level record of a download of `remotePath`.
    static std::string baseNameOf(std::string_view remotePath);
    // Refuses (SshException, reason 6) a record name that is not one new path element, or, when
    // `expected` is given, differs from it.
    static void checkRecordName(const std::string& name, const std::optional<std::string>& expected);

    class ScpEngine : public ScpEngineIO {
    public:
        ScpEngine(ScpClient& client, std::string command, std::shared_ptr<SessionChannelNG> session);
        // One download level into `destination`. At the top level (`expectedName` given) the
        // peer may end the stream once the requested entry is complete; anywhere else the end of
        // the stream fails the download.
        void readFromRemote(const common::files::AbstractFile& destination, bool directoriesAllowed,
                            const std::optional<std::string>& expectedName);
        void writeFileToRemote(const common::files::AbstractFile& file, bool recursive);
        bool writeDirToRemote(const common::files::AbstractFile& directory, bool recursive);

    private:
        ScpClient& owner_;
    };

private:
    std::unique_ptr<common::files::AbstractFile> workingDirectory_;
    std::function<bool()> stopRequested_;
};

}  // namespace client::scp
