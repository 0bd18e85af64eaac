#pragma once
// Fresh socket paths for unix-socket forwards that name none. Each path lies in a directory of
// its own, made private (0700) in the system's temporary directory, so no other user can take
// or swap the path between its choice and the bind. The directory goes with the socket file.
#include <filesystem>

namespace brenlow::ssh {

class UnixDomainSockets {
public:
    // A path "<temp>/qelt-forward-XXXXXX/qelt-forward.sock" whose file does not exist yet; file
    // and directory are removed when the process exits, if still there. Throws platform::Exception
    // wrapping the I/O error (deliberately not itself an I/O error).
    static std::filesystem::path createTemporayAddress();
    // Removes a path made above: the socket file and its private directory, and forgets it for
    // the exit. Throws platform::IOException (the path is then still removed at exit),
    // platform::IllegalArgumentException for a path not of that shape.
    static void removeTemporaryAddress(const std::filesystem::path& path);
};

}  // namespace brenlow::ssh
