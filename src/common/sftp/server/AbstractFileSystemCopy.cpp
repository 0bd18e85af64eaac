// Defines AbstractFileSystem's server-side copying (copyFile, copyData, copyLength, copyUntilEOF)
// and renameFileReplacing.
//
// Copies move the data from readFile to writeFile (or inside the file layer) through one bounded
// buffer per call, so a copy of any size uses the same memory and never leaves the server.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files/AbstractFile.h"
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpLogText.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace common::sftp::server {

namespace {

using common::logger::Log;
using common::permissions::PermissionDeniedException;
using common::util::UnsignedInteger64;

// Copies at most `limit` bytes, one chunk at a time (read, then write), ending early without a
// failure at the end of the read file. Positions are offset + copied as unsigned 64-bit sums; a
// sum past the maximum throws platform::NumberFormatException and ends the copy there.
void copyChunks(AbstractFileSystem& fileSystem, std::span<const std::uint8_t> readHandle,
                const UnsignedInteger64& readOffset, std::uint64_t limit, std::span<const std::uint8_t> writeHandle,
                const UnsignedInteger64& writeOffset, std::uint64_t* progress) {
    std::vector<std::uint8_t> buffer(AbstractFileSystem::COPY_BUFFER_SIZE);
    std::uint64_t copied = 0;
    while (copied < limit) {
        const UnsignedInteger64 done = UnsignedInteger64::fromUint64(copied);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - copied, buffer.size()));
        std::int64_t count = fileSystem.readFile(readHandle, UnsignedInteger64::add(readOffset, done),
                                                 std::span<std::uint8_t>(buffer.data(), want));
        // A read that yields nothing would never advance, so it ends the copy like the end of file.
        if (count <= 0) return;
        fileSystem.writeFile(writeHandle, UnsignedInteger64::add(writeOffset, done),
                             std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
        copied += static_cast<std::uint64_t>(count);
        if (progress) *progress += static_cast<std::uint64_t>(count);
    }
}

// A name no client picks by chance, beside the file it will replace: the rename that puts it in
// place must stay within one directory (and so one file system).
std::string temporarySibling(const std::string& targetPath) {
    auto handle = AbstractFileSystem::createHandle();
    std::filesystem::path parent = std::filesystem::path(targetPath).parent_path();
    return (parent / (".copy-" + AbstractFileSystem::handleToString(handle) + ".part")).string();
}

}  // namespace

void AbstractFileSystem::renameFileReplacing(std::string_view oldPath, std::string_view newPath) {
    const std::string oldText(oldPath);
    auto from = resolveFile(oldPath);
    auto to = resolveFile(newPath);
    // The entry itself is renamed, so a dangling link can be renamed as well.
    if (!from->existsNoFollowLinks()) throw platform::NoSuchFileException(oldText + " does not exist");
    try {
        from->moveToReplacing(*to);
    } catch (const platform::AccessDeniedException&) {
        throw PermissionDeniedException("User does not have permission to change " + oldText);
    }
}

void AbstractFileSystem::copyFile(std::string_view source, std::string_view destination, bool overwrite) {
    const std::string sourceText(source);
    const std::string destinationText(destination);
    auto from = resolveFile(source);
    auto to = resolveFile(destination);
    if (!from->exists()) throw platform::NoSuchFileException(sourceText + " does not exist");
    // There is no recursive copy: an empty directory in place of a tree would report a copy that
    // did not happen.
    if (from->isDirectory()) throw FileIsDirectoryException(sourceText + " is a directory");
    // A device or a pipe has no end to copy up to (or blocks the session on open).
    if (!from->isFile()) throw platform::IOException(sourceText + " is not a regular file");

    if (to->isDirectory()) {
        std::string directory = to->getAbsolutePath();
        if (directory.empty() || directory.back() != '/') directory += '/';
        to = resolveFile(directory + from->getName());
    }
    // Any entry counts, a dangling link among them: it would be replaced too.
    if (!to->existsNoFollowLinks()) {
        // Created exclusively: one made by someone else meanwhile is refused, never replaced.
        to->copyFrom(*from);
        return;
    }
    if (!overwrite) throw FileExistsException(destinationText);
    if (!to->isWritable()) throw PermissionDeniedException("User does not have permission to write " + destinationText);

    // The old file stays whole until the new one is complete, then one rename replaces it; a
    // failed copy leaves it as it was. The new file is made afresh, so nothing of the old one's
    // attributes carries over.
    const std::string temporaryPath = temporarySibling(to->getAbsolutePath());
    auto temporary = resolveFile(temporaryPath);
    try {
        temporary->copyFrom(*from);
        temporary->moveToReplacing(*to);
    } catch (...) {
        try {
            if (temporary->existsNoFollowLinks()) temporary->deleteFile(false);
        } catch (const std::exception&) {
            // The copy's own failure is the one to report; the leftover is only logged.
            Log::warn("Could not remove the partial copy {}", std::current_exception(), escapeForLog(temporaryPath));
        }
        throw;
    }
}

void AbstractFileSystem::copyData(std::span<const std::uint8_t> readHandle, const UnsignedInteger64& readOffset,
                                  const UnsignedInteger64& length, std::span<const std::uint8_t> writeHandle,
                                  const UnsignedInteger64& writeOffset, std::uint64_t* copied) {
    if (length.longValue() >= 1)
        copyLength(readHandle, readOffset, length, writeHandle, writeOffset, copied);
    else
        copyUntilEOF(readHandle, readOffset, writeHandle, writeOffset, copied);
}

void AbstractFileSystem::copyLength(std::span<const std::uint8_t> readHandle, const UnsignedInteger64& readOffset,
                                    const UnsignedInteger64& length, std::span<const std::uint8_t> writeHandle,
                                    const UnsignedInteger64& writeOffset, std::uint64_t* copied) {
    if (length.longValue() < 1) throw platform::IllegalArgumentException("copyLength requires a positive length value");
    copyChunks(*this, readHandle, readOffset, length.value(), writeHandle, writeOffset, copied);
}

void AbstractFileSystem::copyUntilEOF(std::span<const std::uint8_t> readHandle, const UnsignedInteger64& readOffset,
                                      std::span<const std::uint8_t> writeHandle, const UnsignedInteger64& writeOffset,
                                      std::uint64_t* copied) {
    // The end is fixed before the first chunk: a copy that writes into the file it reads, at or
    // past the end, would otherwise keep finding new bytes to copy and never end.
    std::int64_t end = getFileForHandle(readHandle)->length();
    if (end <= 0 || readOffset.value() >= static_cast<std::uint64_t>(end)) {
        // Nothing to copy, but a handle not open for reading is refused all the same.
        readFile(readHandle, readOffset, {});
        return;
    }
    copyChunks(*this, readHandle, readOffset, static_cast<std::uint64_t>(end) - readOffset.value(), writeHandle,
               writeOffset, copied);
}

}  // namespace common::sftp::server
