#pragma once
// Where a client may ask the server to listen on a unix-domain socket ("streamlocal-forward@
// openssh.com"). The forwarding policy's UNIX_DOMAIN_SOCKET permission says whether such binds
// are allowed at all; this policy confines the path a client names to one directory, so a client
// cannot make the server create socket files wherever the server may write. Without a directory
// every such bind is refused, which is also what a context gets when nothing was filed.
//
// Threads: set up before connections use it, then only read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/ssh/Policy.h"

namespace server {

class StreamLocalForwardingPolicy : public common::ssh::Policy {
public:
    // The most a path may hold: a Linux sockaddr_un has 108 bytes for it, the terminating NUL
    // included.
    static constexpr std::size_t MAXIMUM_PATH_LENGTH = 107;

    StreamLocalForwardingPolicy() = default;
    explicit StreamLocalForwardingPolicy(std::filesystem::path directory);

    const std::optional<std::filesystem::path>& getDirectory() const noexcept { return directory_; }

    // True when `path` is absolute, names no ".." component, fits a socket address, and lies
    // (compared lexically, without following links) strictly inside the directory.
    bool isPermitted(std::string_view path) const;

private:
    std::optional<std::filesystem::path> directory_;
};

}  // namespace server
