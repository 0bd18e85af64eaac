#pragma once
// The outcome of SshEngine::connect: completed by the transport once the SSH connection is up
// (or has failed), never by the engine. Records the host and port the socket was connected to,
// which are the proxy's when the context names a proxy.
#include <cstdint>
#include <string>
#include <utility>

#include "common/ssh/AbstractRequestFuture.h"

namespace brenlow::nio {

class ConnectRequestFuture : public common::ssh::AbstractRequestFuture {
public:
    ConnectRequestFuture(std::string host, std::int32_t port) : host_(std::move(host)), port_(port) {}

    const std::string& getHost() const noexcept { return host_; }
    std::int32_t getPort() const noexcept { return port_; }

    // getFailure: the failure that ended the connection attempt, or null. The transport records
    // it before it completes the future unsuccessfully (a read failure records without completing).

private:
    const std::string host_;
    const std::int32_t port_;
};

}  // namespace brenlow::nio
