// Defines OpenDirectory (the snapshot constructor, position, setPosition).
#include "common/sftp/server/OpenDirectory.h"

#include "platform/Errors.h"

namespace common::sftp::server {

OpenDirectory::OpenDirectory(std::shared_ptr<const common::files::AbstractFile> directory,
                             std::shared_ptr<common::sftp::SftpFileFilter> filter)
    : directory_(std::move(directory)), filter_(std::move(filter)) {
    if (!directory_) throw platform::NullPointerException("directory");
    // One entry over the limit is asked for, so that "exactly the limit" and "more" can be told
    // apart; the file layer itself refuses once it would go past that.
    entries_ = directory_->listEntries(MAXIMUM_ENTRIES + 1);
    if (entries_->names().size() > static_cast<std::size_t>(MAXIMUM_ENTRIES))
        throw platform::IOException("Directory contains too many entries for an SFTP listing");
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
