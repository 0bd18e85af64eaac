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
//
// Local entries are opened once and used through their descriptors: a download creates each
// entry of a tree inside its parent's open directory and refuses an entry that is a symbolic link
// when it gets there; an upload opens each entry (following links, as the kernel resolves them)
// when it sends it and reads that descriptor. A judge, when set, sees every entry before anything
// is read from or written to it.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/scp/LocalAccessJudge.h"
#include "client/scp/ScpClientIO.h"
#include "platform/LocalDescriptor.h"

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
    // Every later transfer asks `judge` about each local entry it opens or creates.
    void setLocalAccessJudge(std::shared_ptr<LocalAccessJudge> judge);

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
        // Records land in the open `directory` (shown as `shown`) under their own names, or, with
        // `fixedName`, the top-level record under that name.
        void readFromRemote(const platform::LocalDescriptor& directory, const std::string& shown,
                            const std::optional<std::string>& fixedName, bool directoriesAllowed,
                            const std::optional<std::string>& expectedName);
        // `entry` is an opened regular file or directory (READABLE), sent as `name`.
        void writeFileToRemote(platform::LocalDescriptor& entry, const std::string& name, const std::string& shown,
                               bool recursive);
        bool writeDirToRemote(const platform::LocalDescriptor& directory, const std::string& name,
                              const std::string& shown, bool recursive);

    private:
        ScpClient& owner_;
        // The directories being sent, from the top one down: a link back to one of them is not
        // followed round again.
        std::vector<platform::FileIdentity> sending_;
    };

private:
    std::unique_ptr<common::files::AbstractFile> workingDirectory_;
    std::function<bool()> stopRequested_;
    std::shared_ptr<LocalAccessJudge> judge_;
};

}  // namespace client::scp
