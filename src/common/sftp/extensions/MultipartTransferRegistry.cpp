/*
 * Keeps one process-wide map from handle keys to shared transfers, with a single mutex held for
 * every registration, removal and lookup.
 */
#include "common/sftp/extensions/MultipartTransferRegistry.h"

#include <utility>

namespace common::sftp::extensions {

MultipartTransferRegistry& MultipartTransferRegistry::getInstance() {
    // Built on first use; the language guarantees one initialisation even when several threads
    // arrive together.
    static MultipartTransferRegistry instance;
    return instance;
}

void MultipartTransferRegistry::registerTransfer(std::string handleKey, std::shared_ptr<MultipartTransfer> transfer) {
    std::lock_guard lock(mutex_);
    // Registering a key again replaces its earlier transfer.
    transfers_.insert_or_assign(std::move(handleKey), std::move(transfer));
}

void MultipartTransferRegistry::removeTransfer(std::string_view handleKey) {
    std::shared_ptr<MultipartTransfer> removed;  // released after the lock, should it own the last reference
    std::lock_guard lock(mutex_);
    if (auto it = transfers_.find(handleKey); it != transfers_.end()) {
        removed = std::move(it->second);
        transfers_.erase(it);
    }
}

std::shared_ptr<MultipartTransfer> MultipartTransferRegistry::getTransfer(std::string_view handleKey) const {
    std::lock_guard lock(mutex_);
    auto it = transfers_.find(handleKey);
    // The pointer is copied under the lock, so the caller's transfer stays alive even if another
    // thread removes the entry.
    return it == transfers_.end() ? nullptr : it->second;
}

}  // namespace common::sftp::extensions
