#pragma once
// The one guard every tool's local file goes through: it judges what is really opened, when it is
// opened. The kernel resolves the path once (links, and ".." after them, as it always does), the
// opened object is compared by device and inode with the program's own files and directories
// (log files and whatever standard output and error write to, the state directories and
// everything in them, the logging configuration) and its place is read back from the kernel;
// the caller then reads or writes that descriptor only. A file the program has not written yet
// (a logging configuration, a state file) is known by its directory's identity and its name, so
// it cannot be planted either. A hard link to one of those files is the same inode and is refused
// as the file itself.
//
// What cannot be known: a copy of a file made by another program (logrotate's copy of a
// redirected log) is a different file.
//
// Threads: any; each judgement reads the program's own files afresh.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/scp/LocalAccessJudge.h"
#include "platform/LocalDescriptor.h"

namespace mcp::toolset {

class LocalFileGuard : public client::scp::LocalAccessJudge {
public:
    // `what` names the argument in refusals, e.g. "localPath".
    explicit LocalFileGuard(std::string what) : what_(std::move(what)) {}

    // Why the opened `entry` may not be read (or written into, `writing`), or nothing.
    static std::optional<std::string> refusalOfOpened(const platform::LocalDescriptor& entry, const std::string& what,
                                                      bool writing);
    // Why the entry `name` of the opened `directory` may not be created or replaced, or nothing.
    static std::optional<std::string> refusalOfEntry(const platform::LocalDescriptor& directory,
                                                     const std::string& name, const std::string& what);

    // The whole content of a regular file a tool reads (a key file), judged by descriptor and
    // read through it. A refusal throws platform::IllegalArgumentException with its text; a file
    // that cannot be opened throws the platform::FileSystemException kinds.
    static std::vector<std::uint8_t> readFile(const std::filesystem::path& path, const std::string& what);

    // Where a unix socket named `path` may be bound: its parent directory opened and judged, the
    // name judged in it, and the directory's path as the kernel reports it (no link left on the
    // way) joined with the name. A refusal throws platform::IllegalArgumentException.
    static std::string socketPath(const std::filesystem::path& path, const std::string& what);

    // A test's hook between a path's judgement by name and its opening: when the variable
    // TOLVANE_TEST_OPEN_PAUSE names a prefix P and the FIFO P.ask exists, the path is written
    // to P.ask and the call waits until P.go is written and closed. Nothing happens otherwise.
    static void pauseBeforeOpening(const std::string& path);

    void beforeOpening(const std::string& path) override;
    void judgeOpened(const platform::LocalDescriptor& entry, const std::string& path, bool writing) override;
    void judgeEntry(const platform::LocalDescriptor& directory, const std::string& name,
                    const std::string& path) override;

private:
    std::string what_;
};

}  // namespace mcp::toolset
