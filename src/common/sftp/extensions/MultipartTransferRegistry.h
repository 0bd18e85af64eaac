#pragma once
// The multipart transfers of the process, by the text of the handle that "create-multipart-file"
// (vendor domain) answered with; "open-part-file" looks its handle up here. A file layer that
// supports multipart transfers registers them; the local file layer supports none, so with it
// the registry stays empty and is only read.
//
// Process-wide and thread-safe: one mutex guards the map; no transfer is called under it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace common::sftp::extensions {

// One upload in parts. The operations a file layer would serve it with belong to that file
// layer; the server only needs to know whether a handle names one.
class MultipartTransfer {
public:
    virtual ~MultipartTransfer() = default;
};

class MultipartTransferRegistry {
public:
    static MultipartTransferRegistry& getInstance();

    // Files the transfer under the handle text, replacing one filed there before.
    void registerTransfer(std::string handleKey, std::shared_ptr<MultipartTransfer> transfer);
    // Takes the transfer out; an unknown key does nothing.
    void removeTransfer(std::string_view handleKey);
    // Null when no transfer is filed under the key.
    std::shared_ptr<MultipartTransfer> getTransfer(std::string_view handleKey) const;

private:
    MultipartTransferRegistry() = default;

    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<MultipartTransfer>, std::less<>> transfers_;  // guarded by mutex_
};

}  // namespace common::sftp::extensions
