// Defines AbstractFileSystem::resolveFile, fileExists, getDefaultPath, getRealPath, readSymbolicLink,
// createSymbolicLink, createLink.
#include <exception>
#include <string>

#include "common/files/AbstractFile.h"
#include "common/files/AbstractFileFactory.h"
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/sftp/server/SftpLogText.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace common::sftp::server {

namespace {

using common::permissions::PermissionDeniedException;

// The strings that name the default directory, compared character for character.
bool isDefaultDirectoryAlias(std::string_view path) {
    return path.empty() || path == "." || path == "./";
}

// The directory part of an absolute "/"-separated path ("/" for a top-level entry).
std::string parentOf(const std::string& absolutePath) {
    auto slash = absolutePath.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : absolutePath.substr(0, slash);
}

// Rethrows the failure in hand with `clientPath` in place of the paths it names: the parent of a
// name not yet made is looked up by its place on the host, which the client must not be told.
[[noreturn]] void rethrowNaming(std::string_view clientPath) {
    const std::string named(clientPath);
    try {
        throw;
    } catch (const platform::NoSuchFileException& e) {
        throw platform::NoSuchFileException(named, {}, e.getReason());
    } catch (const platform::AccessDeniedException& e) {
        throw platform::AccessDeniedException(named, {}, e.getReason());
    } catch (const platform::NotDirectoryException& e) {
        throw platform::NotDirectoryException(named, {}, e.getReason());
    } catch (const platform::FileSystemException& e) {
        throw platform::FileSystemException(named, {}, e.getReason());
    } catch (const platform::FileNotFoundException&) {
        throw platform::FileNotFoundException(named);
    }
}

}  // namespace

std::unique_ptr<common::files::AbstractFile> AbstractFileSystem::resolveFile(std::string_view path) {
    if (!fileFactory_) throw PermissionDeniedException("The user does not have access to a file system.");
    // The host's calls end a name at a NUL byte, so such a request would act on another file
    // than the one it names.
    if (path.find('\0') != std::string_view::npos)
        throw platform::FileSystemException(std::string(path.substr(0, path.find('\0'))), {},
                                            "A path may not contain a NUL character");
    if (isDefaultDirectoryAlias(path)) return fileFactory_->getDefaultPath();
    return fileFactory_->getFile(path);
}

bool AbstractFileSystem::fileExists(std::string_view path, bool followLinks) {
    auto file = resolveFile(path);
    return followLinks ? file->exists() : file->existsNoFollowLinks();
}

std::string AbstractFileSystem::getDefaultPath() {
    return resolveFile("")->getCanonicalPath();
}

std::string AbstractFileSystem::getRealPath(std::string_view path) {
    std::string real = resolveFile(path)->getCanonicalPath();
    // The canonical path is worked out after the sandbox check of the request path; a link
    // swapped in between could make it lead elsewhere, so the answer is checked in its turn
    // (building the file refuses a path outside the sandbox).
    (void)resolveFile(real);
    return real;
}

std::pair<std::string, bool> AbstractFileSystem::getRealPathAllowingMissing(std::string_view path) {
    auto file = resolveFile(path);
    if (file->existsNoFollowLinks()) return {getRealPath(path), true};
    // What a client names before it creates it (an upload's destination, a directory put -r is
    // about to make) has a canonical path too: its parent's, with the name written after it.
    const std::string absolute = file->getAbsolutePath();
    const std::string parent = parentOf(absolute);
    const std::string name = absolute.substr(absolute.rfind('/') + 1);
    if (parent.empty() || name.empty()) return {getRealPath(path), true};
    std::string real;
    try {
        real = resolveFile(parent)->getCanonicalPath();
    } catch (const platform::IOException&) {
        rethrowNaming(path);
    }
    std::string result = real.empty() || real.back() == '/' ? real + name : real + "/" + name;
    (void)resolveFile(result);  // the sandbox check of what is answered
    return {std::move(result), false};
}

common::sftp::SftpFile AbstractFileSystem::readSymbolicLink(std::string_view path) {
    auto link = resolveFile(path);
    std::string text;
    try {
        text = link->readSymbolicLink();
    } catch (const platform::UnsupportedOperationException&) {
        throw UnsupportedFileOperationException("Symbolic links are not supported by the Virtual File System",
                                                std::current_exception());
    }

    // A relative text is looked up where the system would follow it: beside the link. A link
    // whose target cannot be looked at (dangling, or refused by the sandbox) still answers its
    // text, with empty attributes, which draft-ietf-secsh-filexfer-02 section 6.10 allows.
    std::optional<common::sftp::SftpFileAttributes> attributes;
    try {
        std::string lookup = text;
        if (text.empty() || text.front() != '/') {
            std::string directory = parentOf(link->getAbsolutePath());
            lookup = (directory.empty() || directory.back() == '/' ? directory : directory + "/") + text;
        }
        attributes = getFileAttributes(lookup, true);
    } catch (const platform::IOException&) {
        common::logger::Log::debug("Answering link {} without the attributes of its target", std::current_exception(),
                                   escapeForLog(path));
    } catch (const PermissionDeniedException&) {
        common::logger::Log::debug("Answering link {} without the attributes of its target", std::current_exception(),
                                   escapeForLog(path));
    }
    if (!attributes)
        attributes = common::sftp::SftpFileAttributesBuilder::ofType(
                         common::sftp::SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN, std::string("UTF-8"))
                         .build();
    return common::sftp::SftpFile(text, *attributes);
}

void AbstractFileSystem::createSymbolicLink(std::string_view target, std::string_view link) {
    resolveFile(link)->symlinkFromText(target);
}

void AbstractFileSystem::createLink(std::string_view existing, std::string_view link) {
    resolveFile(link)->linkFrom(existing);
}

}  // namespace common::sftp::server
