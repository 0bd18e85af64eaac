#include "common/sftp/extensions/CopyDataSftpExtension.h"

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger/Log.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/sftp/server/TransferEvent.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

namespace {

using common::logger::Log;
using common::sftp::SftpStatusException;
using common::sftp::server::StatusReply;

}  // namespace

CopyDataSftpExtension::CopyDataSftpExtension() : AbstractSftpExtension(std::string(COPY_DATA)) {}

void CopyDataSftpExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                           common::sftp::server::SftpSubsystem& subsystem) {
    // A request cut short fails here, before anything was sent: the operation answers it.
    std::vector<std::uint8_t> readHandle = request.readBinaryString();
    common::util::UnsignedInteger64 readOffset = request.readUINT64();
    common::util::UnsignedInteger64 length = request.readUINT64();
    std::vector<std::uint8_t> writeHandle = request.readBinaryString();
    common::util::UnsignedInteger64 writeOffset = request.readUINT64();

    // The bytes moved count for both handles as READ and WRITE would count them: above all, a
    // file written only by copying is not an empty upload when it is closed.
    std::uint64_t copied = 0;
    auto countCopied = [&](std::exception_ptr failure) {
        std::shared_ptr<common::sftp::server::TransferEvent> from =
            subsystem.fileRecord(common::sftp::server::AbstractFileSystem::handleToString(readHandle));
        std::shared_ptr<common::sftp::server::TransferEvent> to =
            subsystem.fileRecord(common::sftp::server::AbstractFileSystem::handleToString(writeHandle));
        const auto count = static_cast<std::int64_t>(copied);
        if (from) from->bytesRead += count;
        if (to) {
            to->bytesWritten += count;
            if (failure) {
                to->failed = true;
                std::lock_guard lock(to->failureMutex);
                if (!to->failure) to->failure = std::move(failure);
            }
        }
    };

    StatusReply reply{SftpStatusException::SSH_FX_OK, "The copy-data operation completed."};
    try {
        // Only the length field is limited: 0 copies to the end of the source as it is now.
        if (length.value() > EXTENSION_WORK_LIMIT)
            throw platform::IOException("copy-data length exceeds the configured extension work limit");
        auto fileSystem = sessionFileSystem(subsystem);
        try {
            fileSystem->copyData(readHandle, readOffset, length, writeHandle, writeOffset, &copied);
        } catch (...) {
            countCopied(std::current_exception());
            throw;
        }
        countCopied(nullptr);
    } catch (const platform::Exception&) {
        // An offset past what a file position can hold is the client's mistake, answered here
        // like the file layer's failures rather than logged as a fault of the server.
        Log::debug("copy-data failed", std::current_exception());
        reply = fileLayerStatus(std::current_exception(), {.invalidHandle = true});
    }
    subsystem.sendStatusMessage(requestId, reply.code, reply.message);
}

}  // namespace common::sftp::extensions
