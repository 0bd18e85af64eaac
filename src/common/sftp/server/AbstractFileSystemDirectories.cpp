// Defines AbstractFileSystem::openDirectory, readDirectory, makeDirectory.
#include <filesystem>

#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/PosixPermissions.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/OpenDirectory.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpLogText.h"
#include "common/ssh/ProtocolContext.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::logger::Log;
using common::permissions::PermissionDeniedException;
using common::sftp::SftpFile;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpFileAttributesBuilder;

namespace {

constexpr std::size_t MAXIMUM_ENTRIES_PER_READ = 100;

// The parent as the client wrote it, ending in "/": the text up to its last "/" (one trailing
// "/" ignored). Only "/" separates: on POSIX a "\" is an ordinary character of a name. A bare
// name has no parent text of its own, so the resolved parent's path stands in.
std::string parentText(std::string_view path, const std::string& resolvedParent) {
    std::string_view text = path;
    if (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    auto slash = text.rfind('/');
    if (slash != std::string_view::npos) return std::string(text.substr(0, slash + 1));
    return resolvedParent.empty() || resolvedParent.back() == '/' ? resolvedParent : resolvedParent + "/";
}

// The record to apply to a directory just made. mkdir(2) lets the creation mask narrow a
// requested mode, and a client asking for 0777 (as OpenSSH's sftp does) means "the usual mode",
// not a world-writable directory; the new directory's own mode already is 0777 less the mask, so
// the requested permission bits are narrowed by it. Only the fields the file layer applies are
// carried over, less a size, which a directory cannot take.
SftpFileAttributes narrowedForCreation(const SftpFileAttributes& requested, const SftpFileAttributes& created) {
    SftpFileAttributesBuilder builder =
        SftpFileAttributesBuilder::ofType(requested.getType(), requested.getCharsetEncoding());
    if (requested.uid()) builder.withUid(*requested.uid());
    if (requested.gid()) builder.withGid(*requested.gid());
    if (requested.username()) builder.withUsername(requested.username());
    if (requested.group()) builder.withGroup(requested.group());
    if (requested.accessTime()) builder.withLastAccessTime(*requested.accessTime());
    if (requested.modifiedTime()) builder.withLastModifiedTime(*requested.modifiedTime());
    if (requested.permissions()) {
        auto wanted = static_cast<std::int32_t>(requested.permissions()->asLong());
        std::int32_t allowed = created.permissions() ? static_cast<std::int32_t>(created.permissions()->asLong()) : 0;
        // Like mkdir(2) on Linux: the sticky bit is kept, set-id bits are not taken from the request.
        std::int32_t mode = (wanted & common::sftp::PosixPermissions::STICKY) | (wanted & allowed & 0777);
        builder.withPermissions(
            common::sftp::PosixPermissions::PosixPermissionsBuilder().withBitmaskFlags(mode).build());
    }
    return builder.build();
}

}  // namespace

std::vector<std::uint8_t> AbstractFileSystem::openDirectory(std::string_view path,
                                                            std::shared_ptr<common::sftp::SftpFileFilter> filter) {
    if (Log::isDebugEnabled()) Log::debug("Opening directory for {}", escapeForLog(path));
    std::shared_ptr<const common::files::AbstractFile> directory = resolveFile(path);
    // A missing path inside a readable directory is readable, so it reaches the not-found test.
    if (!directory->isReadable())
        throw PermissionDeniedException("The user does not have permission to read " + std::string(path));
    if (!directory->exists()) throw platform::FileNotFoundException(std::string(path) + " does not exist");
    if (!directory->isDirectory()) throw platform::IOException(std::string(path) + " is not a directory");

    auto handle = createHandle();
    // The snapshot is taken before the handle is filed, so a failed one leaves nothing behind.
    auto open = std::make_shared<OpenDirectory>(std::move(directory), std::move(filter));
    registerDirectory(handleToString(handle), std::move(open));
    return handle;
}

std::vector<SftpFile> AbstractFileSystem::readDirectory(std::span<const std::uint8_t> handle,
                                                        const std::function<bool(const SftpFile&)>& accept) {
    auto open = directoryFor(handleKey(handle));
    if (!open) throw InvalidHandleException("Handle is not an open directory");
    if (Log::isDebugEnabled()) Log::debug("Read directory for {}", escapeForLog(open->directory().toString()));

    const std::string directoryPath = open->directory().toString();
    std::vector<SftpFile> entries;
    std::size_t position = open->position();
    // A filter or an acceptor that fails on an entry: what was gathered before it goes out and
    // the entry is met first on the next read; met first, it is passed over and the failure
    // reported, so one bad entry can neither swallow its neighbours nor stall the listing.
    auto failedAt = [&](std::size_t index) {
        if (!entries.empty()) {
            open->setPosition(index);
            return false;
        }
        open->setPosition(index + 1);
        return true;
    };
    while (entries.size() < MAXIMUM_ENTRIES_PER_READ && position < open->size()) {
        const std::string& name = open->nameAt(position);
        if (const auto* filter = open->filter()) {
            bool matches = false;
            try {
                matches = filter->matches(name);
            } catch (...) {
                if (failedAt(position)) throw;
                return entries;
            }
            if (!matches) {
                ++position;
                continue;
            }
        }

        std::optional<SftpFile> entry;
        try {
            // The entry itself, not what a link leads to: a dangling link is listed, and a link
            // to a directory shows as a link.
            if (auto attributes = open->attributesAt(position))
                entry.emplace(directoryPath.empty() || directoryPath.back() == '/' ? directoryPath + name
                                                                                   : directoryPath + "/" + name,
                              std::move(*attributes));
        } catch (const platform::IOException&) {
            Log::debug("Could not access attributes of file {}", std::current_exception(), escapeForLog(name));
        } catch (const PermissionDeniedException&) {
            Log::debug("Could not access attributes of file {}", std::current_exception(), escapeForLog(name));
        }
        if (!entry) {
            ++position;
            continue;
        }

        if (accept) {
            bool fits = false;
            try {
                fits = accept(*entry);
            } catch (...) {
                if (failedAt(position)) throw;
                return entries;
            }
            // Not consumed: the next read starts with it.
            if (!fits) break;
        }
        entries.push_back(std::move(*entry));
        ++position;
    }
    open->setPosition(position);
    return entries;
}

bool AbstractFileSystem::makeDirectory(std::string_view path, const std::optional<SftpFileAttributes>& attributes) {
    if (Log::isDebugEnabled()) Log::debug("Creating directory {}", escapeForLog(path));
    if (path == "/") throw PermissionDeniedException("Unable to create root file");

    // The parent of the resolved directory, so a relative path or a name holding "\" finds its
    // real parent rather than a parent guessed from the text.
    auto directory = resolveFile(path);
    std::string parentPath = std::filesystem::path(directory->getAbsolutePath()).parent_path().string();
    auto parent = resolveFile(parentPath);
    if (!parent->isWritable())
        throw PermissionDeniedException("The user does not have permission to write/create in " +
                                        parentText(path, parentPath));
    if (context_.getPolicy<common::policy::FileSystemPolicy>()->isMkdirParentMustExist() && !parent->exists())
        throw platform::FileNotFoundException("The parent folder does not exist!");

    if (!directory->createFolder()) return false;
    if (attributes) directory->setAttributes(narrowedForCreation(*attributes, directory->getAttributesNoFollowLinks()));
    return directory->exists();
}

}  // namespace common::sftp::server
