// Defines AbstractFileSystem construction, handles (createHandle, handleToString, freeHandle, getFileForHandle,
// getPathForHandle, both closeFile, closeFilesystem, populateEvent) and the table accessors (isOpenFile,
// isOpenDirectory, registerDirectory, directoryFor, openFileFor, openFileKeys, openDirectoryKeys,
// openDirectoryCount).
#include "common/sftp/server/AbstractFileSystem.h"

#include <utility>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/logger/Log.h"
#include "common/permissions/PermissionDeniedException.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/sftp/server/OpenDirectory.h"
#include "common/sftp/server/ServerExceptions.h"
#include "common/ssh/Connection.h"
#include "common/ssh/ProtocolContext.h"
#include "common/util/Uuid.h"
#include "platform/Errors.h"

namespace common::sftp::server {

using common::events::EventCodes;
using common::logger::Log;

namespace {

// Both ways of having no factory, none set in the policy and none produced for this connection,
// end in the same exception. It leaves the constructor, so a finished object has a non-null
// factory and getFileFactory() can dereference it unchecked.
std::shared_ptr<common::files::AbstractFileFactory> fileFactoryOf(common::ssh::Connection& connection,
                                                                  common::ssh::ProtocolContext& context) {
    auto policy = context.getPolicy<common::policy::FileSystemPolicy>();
    const auto& caching = policy->getFileFactory();
    if (!caching) throw common::permissions::PermissionDeniedException("Invalid file system configuration");
    auto factory = caching->getFileFactory(connection);
    if (!factory) throw common::permissions::PermissionDeniedException("Invalid file system configuration");
    return factory;
}

}  // namespace

AbstractFileSystem::AbstractFileSystem(std::shared_ptr<common::ssh::Connection> connection,
                                       common::ssh::ProtocolContext& context, std::string protocol)
    : connection_(std::move(connection)), context_(context), protocol_(std::move(protocol)) {
    // Tests the member because the parameter has already been moved from, and does so before
    // fileFactoryOf, which receives the dereferenced pointer.
    if (!connection_) throw platform::NullPointerException("connection");
    fileFactory_ = fileFactoryOf(*connection_, context_);
    Log::debug("Completed Abstract File System Initialization");
}

// Closes no file explicitly: the tables merely drop their references. Explicit closing, with each
// failure logged, happens in closeFilesystem.
AbstractFileSystem::~AbstractFileSystem() = default;

std::vector<std::uint8_t> AbstractFileSystem::createHandle() {
    std::string text = common::util::Uuid::randomV4();
    // Takes the characters of the UUID rather than its 16 raw bytes, so handleToString gives the
    // same 36-character text back as the table key.
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string AbstractFileSystem::handleToString(std::span<const std::uint8_t> handle) {
    // Built from the range, not from a C string, so zero bytes count: the bytes 61 00 62 give a
    // key of length 3, distinct from the key of 61 alone.
    return std::string(handle.begin(), handle.end());
}

// Looks among the directories first and goes on to the files only when nothing was found there.
// The two mutexes are taken one after the other, never nested, so no lock order has to be kept
// between them.
void AbstractFileSystem::freeHandle(std::optional<std::span<const std::uint8_t>> handle) {
    if (!handle) return;
    std::string key = handleToString(*handle);
    // The entries are dropped with the locks let go: the last reference to an open file closes
    // its descriptor.
    std::shared_ptr<OpenDirectory> directory;
    {
        std::lock_guard lock(directoriesMutex_);
        if (auto it = openDirectories_.find(key); it != openDirectories_.end()) {
            // The move leaves a null pointer in the entry; erasing it under the same lock keeps
            // any lookup from seeing that.
            directory = std::move(it->second);
            openDirectories_.erase(it);
        }
    }
    if (directory) return;
    std::shared_ptr<common::files::OpenFile> file;
    {
        std::lock_guard lock(filesMutex_);
        if (auto it = openFiles_.find(key); it != openFiles_.end()) {
            file = std::move(it->second);
            openFiles_.erase(it);
        }
    }
}

std::shared_ptr<const common::files::AbstractFile> AbstractFileSystem::getFileForHandle(
    std::span<const std::uint8_t> handle) {
    auto file = openFileFor(handleKey(handle));
    if (!file) throw InvalidHandleException("Invalid handle passed to getFileForHandle");
    // Shares the open file's ownership, so the file object stays valid after a concurrent free.
    return std::shared_ptr<const common::files::AbstractFile>(file, &file->getFile());
}

std::string AbstractFileSystem::getPathForHandle(std::span<const std::uint8_t> handle) {
    const std::string_view key = handleKey(handle);
    try {
        // The local shared pointer keeps the file alive while its path is read, even if another
        // thread frees the handle meanwhile.
        if (auto file = openFileFor(key)) return file->getFile().getAbsolutePath();
        if (auto directory = directoryFor(key); directory && directory->directoryFile())
            return directory->directoryFile()->getAbsolutePath();
    } catch (const common::permissions::PermissionDeniedException&) {
        // Control falls out of the handler to the throw below, so a refused path looks to the
        // caller just like an unknown handle; only the log tells them apart.
        Log::error("Permission denied in getPathForHandle!", std::current_exception());
    }
    throw InvalidHandleException("Invalid handle");
}

void AbstractFileSystem::closeFile(std::span<const std::uint8_t> handle) {
    closeFile(handleKey(handle));
}

void AbstractFileSystem::closeFile(std::string_view handleKey) {
    // A directory holds nothing open: its snapshot goes with freeHandle.
    if (isOpenDirectory(handleKey)) return;
    // Holding a reference here lets close() run with no table lock held and without the file
    // vanishing under a concurrent freeHandle.
    auto file = openFileFor(handleKey);
    if (!file) throw InvalidHandleException(std::string(handleKey) + " is an invalid handle");
    file->close();
}

void AbstractFileSystem::closeFilesystem() noexcept {
    // Both tables are emptied first and the files closed with the locks let go.
    std::map<std::string, std::shared_ptr<common::files::OpenFile>, std::less<>> files;
    std::map<std::string, std::shared_ptr<OpenDirectory>, std::less<>> directories;
    {
        std::lock_guard lock(filesMutex_);
        // The swap empties the shared table in one step, so from here on lookups of these handles
        // find nothing, and a second call has none of them left to close.
        files.swap(openFiles_);
    }
    {
        std::lock_guard lock(directoriesMutex_);
        directories.swap(openDirectories_);
    }
    // Closes explicitly instead of relying on the last reference: an operation on another queue
    // may still share a file, and dropping the table's reference would then leave it open.
    for (auto& [key, file] : files) {
        // The try sits inside the loop so that one failing close does not keep the remaining files
        // open, and because an exception leaving this noexcept method would end the process.
        try {
            file->close();
        } catch (...) {
            Log::error("Error closing file", std::current_exception());
        }
    }
    // An open directory holds no descriptor: dropping its snapshot is all its closing does.
    directories.clear();
}

void AbstractFileSystem::populateEvent(common::events::Event& event) const {
    if (!fileFactory_) return;
    event.addAttribute(EventCodes::ATTRIBUTE_FILE_FACTORY, fileFactory_);
    event.addAttribute(EventCodes::ATTRIBUTE_CONNECTION, connection_);
    std::string key;
    // The handle attribute may hold raw bytes or text; both lead to the same table key. An event
    // without either keeps just the factory and connection added above.
    if (const auto* bytes = event.getAttributeAs<std::vector<std::uint8_t>>(EventCodes::ATTRIBUTE_HANDLE))
        key = handleToString(*bytes);
    else if (const auto* text = event.getAttributeAs<std::string>(EventCodes::ATTRIBUTE_HANDLE))
        key = *text;
    else
        return;
    if (auto file = openFileFor(key)) {
        file->processEvent(event);
        return;
    }
    // A directory that has no file object adds nothing, so listeners must expect the attribute to
    // be absent.
    if (auto directory = directoryFor(key); directory && directory->directoryFile())
        event.addAttribute(EventCodes::ATTRIBUTE_ABSTRACT_FILE, directory->directoryFile());
}

// The answer can be outdated as soon as the lock is released. Code that goes on to use the file
// should call openFileFor and test the result for null instead.
bool AbstractFileSystem::isOpenFile(std::string_view handleKey) const {
    std::lock_guard lock(filesMutex_);
    return openFiles_.find(handleKey) != openFiles_.end();
}

bool AbstractFileSystem::isOpenDirectory(std::string_view handleKey) const {
    std::lock_guard lock(directoriesMutex_);
    return openDirectories_.find(handleKey) != openDirectories_.end();
}

void AbstractFileSystem::registerDirectory(std::string handleKey, std::shared_ptr<OpenDirectory> directory) {
    // Refusing null here lets a null result of directoryFor mean one thing only: the key is not in
    // the table.
    if (!directory) throw platform::NullPointerException("directory");
    std::lock_guard lock(directoriesMutex_);
    openDirectories_.insert_or_assign(std::move(handleKey), std::move(directory));
}

std::shared_ptr<OpenDirectory> AbstractFileSystem::directoryFor(std::string_view handleKey) const {
    std::lock_guard lock(directoriesMutex_);
    auto it = openDirectories_.find(handleKey);
    // The shared pointer is copied while the lock is still held, so the caller's directory
    // outlives a freeHandle that runs right afterwards.
    return it == openDirectories_.end() ? nullptr : it->second;
}

std::shared_ptr<common::files::OpenFile> AbstractFileSystem::openFileFor(std::string_view handleKey) const {
    std::lock_guard lock(filesMutex_);
    auto it = openFiles_.find(handleKey);
    return it == openFiles_.end() ? nullptr : it->second;
}

// Returns copies of the keys, since views into the map would dangle once an entry is freed. A key
// may already be gone when the caller uses it, so each needs a fresh lookup.
std::vector<std::string> AbstractFileSystem::openFileKeys() const {
    std::lock_guard lock(filesMutex_);
    std::vector<std::string> keys;
    keys.reserve(openFiles_.size());
    for (const auto& [key, file] : openFiles_)
        keys.push_back(key);
    return keys;
}

std::size_t AbstractFileSystem::openDirectoryCount() const {
    std::lock_guard lock(directoriesMutex_);
    // OpenDirectoryWithFilterExtension compares this with its limit before opening, using >=: were
    // the limit 3, a count of 2 would still allow an open and a count of 3 would refuse it.
    return openDirectories_.size();
}

std::vector<std::string> AbstractFileSystem::openDirectoryKeys() const {
    std::lock_guard lock(directoriesMutex_);
    std::vector<std::string> keys;
    keys.reserve(openDirectories_.size());
    for (const auto& [key, directory] : openDirectories_)
        keys.push_back(key);
    return keys;
}

}  // namespace common::sftp::server
