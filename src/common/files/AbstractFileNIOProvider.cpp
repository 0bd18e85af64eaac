/*
 * Keeps a mutex-guarded table from URI authority to root directory and joins a parsed URI's path
 * onto the root found there.
 */
#include "common/files/AbstractFileNIOProvider.h"

#include "common/files/AbstractFileURI.h"
#include "platform/Errors.h"

namespace common::files {

void AbstractFileNIOProvider::registerFileSystem(std::string authority, std::filesystem::path root) {
    std::scoped_lock lock(mutex_);
    fileSystems_.insert_or_assign(std::move(authority), std::move(root));
}

// With root /srv, the path /a/../../b normalises to /b and becomes /srv/b. Dropping the leading
// slash matters, because joining an absolute path would replace the root.
std::filesystem::path AbstractFileNIOProvider::getPath(std::string_view uri) const {
    AbstractFileURI parsed(uri);
    std::filesystem::path root;
    {
        std::scoped_lock lock(mutex_);
        auto it = fileSystems_.find(parsed.getAuthority());
        if (it == fileSystems_.end())
            throw platform::IllegalArgumentException("No file system registered for authority " +
                                                     parsed.getAuthority());
        root = it->second;
    }
    // The URI's path is absolute within that file system: ".." stops at its root.
    return root / std::filesystem::path(parsed.getPath()).lexically_normal().relative_path();
}

}  // namespace common::files
