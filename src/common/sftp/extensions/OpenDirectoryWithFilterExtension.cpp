#include "common/sftp/extensions/OpenDirectoryWithFilterExtension.h"

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/sftp/GlobSftpFileFilter.h"
#include "common/sftp/RegexSftpFileFilter.h"
#include "common/sftp/SftpStatusEventException.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

namespace {

using common::events::Event;
using common::events::EventCodes;
using common::sftp::SftpStatusException;
using common::sftp::server::SftpSubsystem;

// The longest filter accepted. Matching cost grows with the pattern, and a listing runs it
// against every name of the directory.
constexpr std::size_t MAXIMUM_FILTER_LENGTH = 1024;

// The open event of a filtered directory: fired once, at the open, whether it worked or not.
// Throws a listener's veto.
void fireOpenEvent(SftpSubsystem& subsystem, const std::optional<std::string>& path, std::int64_t started,
                   const std::optional<std::vector<std::uint8_t>>& handle, std::exception_ptr error) {
    Event event(std::static_pointer_cast<SftpSubsystem>(subsystem.shared_from_this()), EventCodes::EVENT_SFTP_DIR,
                std::move(error));
    event.addAttribute(EventCodes::ATTRIBUTE_BYTES_TRANSFERED, std::int64_t{0});
    if (handle) event.addAttribute(EventCodes::ATTRIBUTE_HANDLE, *handle);
    if (path) event.addAttribute(EventCodes::ATTRIBUTE_FILE_NAME, *path);
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_STARTED, started);
    event.addAttribute(EventCodes::ATTRIBUTE_OPERATION_FINISHED, subsystem.clock().currentTimeMillis());
    subsystem.fireEvent(event);
}

std::shared_ptr<common::sftp::SftpFileFilter> filterFor(const std::string& pattern, bool regularExpression) {
    if (pattern.size() > MAXIMUM_FILTER_LENGTH) throw platform::IOException("The filter is too long");
    if (regularExpression) return std::make_shared<common::sftp::RegexSftpFileFilter>(pattern);
    return std::make_shared<common::sftp::GlobSftpFileFilter>(pattern);
}

}  // namespace

std::string OpenDirectoryWithFilterExtension::getName() const {
    return std::string(OPEN_DIRECTORY_WITH_FILTER);
}

void OpenDirectoryWithFilterExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                                      SftpSubsystem& subsystem) {
    const std::int64_t started = subsystem.clock().currentTimeMillis();
    std::optional<std::string> path;
    std::shared_ptr<common::sftp::server::AbstractFileSystem> fileSystem;
    std::vector<std::uint8_t> handle;
    try {
        fileSystem = sessionFileSystem(subsystem);
        // Filtered handles count against the same limit as plain ones: the file system holds
        // both alike until they are closed.
        if (fileSystem->openDirectoryCount() >= SftpSubsystem::MAXIMUM_OPEN_DIRECTORIES) {
            subsystem.sendStatusMessage(requestId, SftpStatusException::SSH_FX_QUOTA_EXCEEDED,
                                        "Maximum concurrent directory handles exceeded");
            return;
        }
        const std::string& charset = subsystem.getCharsetEncoding();
        path = subsystem.checkDefaultPath(subsystem.readFilename(request));
        std::string pattern = request.readString(charset);
        const bool regularExpression = request.readBoolean();
        handle = fileSystem->openDirectory(*path, filterFor(pattern, regularExpression));
    } catch (const platform::Exception&) {
        auto status = common::sftp::server::reportFailure(
            std::current_exception(),
            [&](const std::exception_ptr& error) { fireOpenEvent(subsystem, path, started, std::nullopt, error); },
            fileLayerStatus(std::current_exception(), {.noSuchFile = true, .unsupported = false}));
        subsystem.sendStatusMessage(requestId, status.code, status.message);
        return;
    }

    // From here the directory is open: every way out that does not hand the client its handle
    // frees it again, so a refused open holds nothing until the session ends.
    const std::span<const std::uint8_t> opened(handle);
    try {
        fireOpenEvent(subsystem, path, started, handle, nullptr);
    } catch (const common::sftp::SftpStatusEventException& veto) {
        fileSystem->freeHandle(opened);
        subsystem.sendStatusMessage(requestId, veto.getStatus(), veto.what());
        return;
    } catch (...) {
        fileSystem->freeHandle(opened);
        throw;
    }
    try {
        subsystem.sendHandleMessage(requestId, handle);
    } catch (...) {
        fileSystem->freeHandle(opened);
        throw;
    }
}

}  // namespace common::sftp::extensions
