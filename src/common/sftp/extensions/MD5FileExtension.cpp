#include "common/sftp/extensions/MD5FileExtension.h"

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "common/logger/Log.h"
#include "common/sftp/SftpStatusException.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/server/FailureStatus.h"
#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::extensions {

MD5FileExtension::MD5FileExtension() : AbstractMD5Extension(std::string(MD5_HASH)) {}

void MD5FileExtension::processMessage(common::util::ByteArrayReader& request, std::uint32_t requestId,
                                      common::sftp::server::SftpSubsystem& subsystem) {
    std::vector<std::uint8_t> hash;
    try {
        const std::string path = request.readString(WIRE_CHARSET);
        const auto offset = request.readUINT64();
        const auto length = request.readUINT64();
        // The quick-check hash would let a server skip the work when it does not match; the
        // full value is always sent, so it is read only to consume the field.
        (void)request.readBinaryString();
        hash = doHash("md5", path, offset, length, subsystem);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        common::logger::Log::error("Failed to process EXT_MD5_HASH", std::current_exception());
        subsystem.sendStatusMessage(requestId, common::sftp::SftpStatusException::SSH_FX_FAILURE,
                                    common::sftp::server::statusFor(std::current_exception()).message);
        return;
    }
    sendReply(requestId, hash, subsystem);
}

}  // namespace common::sftp::extensions
