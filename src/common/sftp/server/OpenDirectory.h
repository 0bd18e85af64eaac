#pragma once
// An open directory handle: a snapshot of the directory's entry names taken at open, a filter,
// and how far READDIR has come. Only names are kept, with the directory held open by the file
// layer so that each entry is looked at through it when read, which bounds the memory of many
// open listings and spares a path check per entry. Held by std::shared_ptr in the file system's table;
// the position is guarded by the object's own lock, so a READDIR and a clean-up on different
// queues do not race.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files/AbstractFile.h"
#include "common/sftp/SftpFileFilter.h"

namespace common::sftp::server {

class OpenDirectory {
public:
    // At most this many entries are listed; a larger directory fails the open.
    static constexpr int MAXIMUM_ENTRIES = 10000;

    // Takes the snapshot (names of at most MAXIMUM_ENTRIES children, "." and ".." not among
    // them). Throws platform::IOException (too many entries, unreadable directory) or
    // common::permissions::PermissionDeniedException. The filter may be null (everything).
    OpenDirectory(std::shared_ptr<const common::files::AbstractFile> directory,
                  std::shared_ptr<common::sftp::SftpFileFilter> filter);

    const common::files::AbstractFile& directory() const noexcept { return *directory_; }
    const std::shared_ptr<const common::files::AbstractFile>& directoryFile() const noexcept { return directory_; }
    std::size_t size() const noexcept { return entries_->names().size(); }
    // The name of entry i (< size()).
    const std::string& nameAt(std::size_t i) const { return entries_->names().at(i); }
    // The entry's own attributes (a final link not followed), none when it is gone; the file
    // layer's failure when it cannot be looked at. One caller at a time (READDIR runs on one
    // queue).
    std::optional<common::sftp::SftpFileAttributes> attributesAt(std::size_t i) const {
        return entries_->attributesOf(nameAt(i));
    }
    // The next entry READDIR hands out; size() once all are out.
    std::size_t position() const;
    void setPosition(std::size_t position);
    // Null when every name passes.
    const common::sftp::SftpFileFilter* filter() const noexcept { return filter_.get(); }

private:
    std::shared_ptr<const common::files::AbstractFile> directory_;
    std::shared_ptr<common::sftp::SftpFileFilter> filter_;
    std::unique_ptr<common::files::DirectoryEntries> entries_;
    mutable std::mutex mutex_;
    std::size_t position_ = 0;  // guarded by mutex_
};

}  // namespace common::sftp::server
