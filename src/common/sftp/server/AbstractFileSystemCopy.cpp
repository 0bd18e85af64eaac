// Defines AbstractFileSystem's server-side copying (copyFile, copyData, copyLength, copyUntilEOF)
// and renameFileReplacing.
#include "common/sftp/server/AbstractFileSystem.h"
#include "platform/Errors.h"

namespace common::sftp::server {

void AbstractFileSystem::renameFileReplacing(std::string_view, std::string_view) {
    throw platform::UnsupportedOperationException("Not yet built");
}

void AbstractFileSystem::copyFile(std::string_view, std::string_view, bool) {
    throw platform::UnsupportedOperationException("Not yet built");
}

void AbstractFileSystem::copyData(std::span<const std::uint8_t>, const common::util::UnsignedInteger64&,
                                  const common::util::UnsignedInteger64&, std::span<const std::uint8_t>,
                                  const common::util::UnsignedInteger64&) {
    throw platform::UnsupportedOperationException("Not yet built");
}

void AbstractFileSystem::copyLength(std::span<const std::uint8_t>, const common::util::UnsignedInteger64&,
                                    const common::util::UnsignedInteger64&, std::span<const std::uint8_t>,
                                    const common::util::UnsignedInteger64&) {
    throw platform::UnsupportedOperationException("Not yet built");
}

void AbstractFileSystem::copyUntilEOF(std::span<const std::uint8_t>, const common::util::UnsignedInteger64&,
                                      std::span<const std::uint8_t>, const common::util::UnsignedInteger64&) {
    throw platform::UnsupportedOperationException("Not yet built");
}

}  // namespace common::sftp::server
