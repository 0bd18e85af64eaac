// Defines AbstractFileSystem::openFile, readFile, writeFile.
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/OpenFlags.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpLogText.h"

namespace common::sftp::server {

using common::logger::Log;

namespace {

bool hasBit(const common::util::UnsignedInteger32& word, std::uint32_t bit) {
    return (static_cast<std::uint32_t>(word.longValue()) & bit) != 0;
}

}  // namespace

// The flags and desired access given here are kept with the open file, and readFile and writeFile
// check them again on each call. The attributes argument is ignored.
std::vector<std::uint8_t> AbstractFileSystem::openFile(
    std::string_view path, const common::util::UnsignedInteger32& flags,
    const std::optional<common::util::UnsignedInteger32>& desiredAccess,
    const common::sftp::SftpFileAttributes& /*attributes*/, bool* existedBefore) {
    if (Log::isDebugEnabled()) Log::debug("Opening file for {}", escapeForLog(path));
    auto file = resolveFile(path);
    // Asked before the open, which may itself create the file. The caller's value is set even when
    // the call then throws.
    if (existedBefore) *existedBefore = file->exists();
    if (file->isDirectory())
        throw common::permissions::PermissionDeniedException("File cannot be opened as it is a Directory");
    auto handle = createHandle();
    // Opening comes before the lock and the map entry, so a slow open holds up no other handle and
    // a failed one leaves nothing filed.
    std::shared_ptr<common::files::OpenFile> open = file->open(flags, desiredAccess, handle);
    {
        std::lock_guard lock(filesMutex_);
        openFiles_.insert_or_assign(handleToString(handle), std::move(open));
    }
    return handle;
}

// Returns the bytes read, with any negative count turned into -1. The access checks come before
// the read, so copyUntilEOF can pass an empty span just to have them made.
std::int64_t AbstractFileSystem::readFile(std::span<const std::uint8_t> handle,
                                          const common::util::UnsignedInteger64& offset, std::span<std::uint8_t> into) {
    auto file = openFileFor(handleKey(handle));
    if (!file) throw InvalidHandleException("The handle is invalid 2");
    const auto& access = file->getDesiredAccess();
    // Desired access, when present, decides alone: without ACE4_READ_DATA the read is refused even
    // if the flags hold SSH_FXF_READ.
    bool readable =
        access ? hasBit(*access, OpenFlags::ACE4_READ_DATA) : hasBit(file->getFlags(), OpenFlags::SSH_FXF_READ);
    if (!readable) throw InvalidHandleException("The file handle was not opened for reading");
    // In text mode the client's offsets do not count: reading goes on where it stopped.
    std::int64_t count = file->isTextMode() ? file->read(into) : file->readAt(offset.longValue(), into);
    return count < 0 ? -1 : count;
}

void AbstractFileSystem::writeFile(std::span<const std::uint8_t> handle, const common::util::UnsignedInteger64& offset,
                                   std::span<const std::uint8_t> data) {
    auto file = openFileFor(handleKey(handle));
    if (!file) throw InvalidHandleException("The handle is invalid 3");
    const auto& access = file->getDesiredAccess();
    bool append;
    if (access) {
        // Here the append right is enough to write, and it wins when ACE4_WRITE_DATA is set too.
        append = hasBit(*access, OpenFlags::ACE4_APPEND_DATA);
        if (!append && !hasBit(*access, OpenFlags::ACE4_WRITE_DATA))
            throw InvalidHandleException("The file was not opened for writing");
    } else {
        if (!hasBit(file->getFlags(), OpenFlags::SSH_FXF_WRITE))
            throw InvalidHandleException("The file was not opened for writing");
        // By flags, append only picks the position; SSH_FXF_WRITE is still required above.
        append = hasBit(file->getFlags(), OpenFlags::SSH_FXF_APPEND);
    }
    if (append) {
        // The client's offset is ignored and the length asked anew per write: at length 10, four
        // bytes land at 10 and the next write starts at 14.
        file->seek(file->getFile().length());
        file->write(data);
    } else if (file->isTextMode()) {
        file->write(data);
    } else {
        file->writeAt(offset.longValue(), data);
    }
}

}  // namespace common::sftp::server
