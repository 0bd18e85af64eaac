// Owns: OpenDirectory (the snapshot constructor, position, setPosition).
#include "common/sftp/server/OpenDirectory.h"

#include <stdexcept>

namespace common::sftp::server {

OpenDirectory::OpenDirectory(std::shared_ptr<const common::files::AbstractFile> directory,
                             std::shared_ptr<common::sftp::SftpFileFilter> filter)
    : directory_(std::move(directory)), filter_(std::move(filter)) {
    throw std::logic_error("not built yet");
}

std::size_t OpenDirectory::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

void OpenDirectory::setPosition(std::size_t position) {
    std::lock_guard lock(mutex_);
    position_ = position;
}

}  // namespace common::sftp::server
