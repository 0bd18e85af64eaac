#pragma once
// The record of one open file or directory handle, kept by the subsystem from the open until
// the close event. The close event's attributes come from it. Shared between the operation that
// reads or writes through the handle and the clean-up, which may run on another queue, so it is
// held by std::shared_ptr; the counters and the failed flag are atomic, the rest is set once by
// the open before the record is published.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/sftp/SftpFileAttributes.h"
#include "common/util/UnsignedInteger32.h"

namespace common::sftp::server {

class AbstractFileSystem;

struct TransferEvent {
    std::vector<std::uint8_t> handle;
    std::string key;  // AbstractFileSystem::handleToString(handle)
    std::string path;
    std::shared_ptr<AbstractFileSystem> fileSystem;
    common::util::UnsignedInteger32 flags{0};                    // the version 3 open flags; zero for a directory
    std::optional<common::sftp::SftpFileAttributes> attributes;  // as sent with OPEN
    std::int64_t started = 0;                                    // ms, the subsystem's clock
    bool existed = false;                                        // the file existed before OPEN
    bool directory = false;
    std::atomic<std::int64_t> bytesRead{0};
    std::atomic<std::int64_t> bytesWritten{0};
    std::atomic<bool> failed{false};
    // The first failure seen through the handle; guarded by failureMutex.
    std::exception_ptr failure;
    mutable std::mutex failureMutex;
};

}  // namespace common::sftp::server
