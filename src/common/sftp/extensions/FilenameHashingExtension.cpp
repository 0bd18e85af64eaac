/*
 * Supplies the by-path variant of check-file: it reads the path, opens that file for reading and
 * leaves the hashing and the reply to the base class.
 */
#include "common/sftp/extensions/FilenameHashingExtension.h"

#include <string>

#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileLayerStatus.h"
#include "common/sftp/server/AbstractFileSystem.h"

namespace common::sftp::extensions {

FilenameHashingExtension::FilenameHashingExtension() : FileHashingExtension(std::string(CHECK_FILE_NAME)) {}

FileHashingExtension::Target FilenameHashingExtension::getFileHandle(common::util::ByteArrayReader& request,
                                                                     common::sftp::server::SftpSubsystem& subsystem) {
    const std::string path = request.readString(WIRE_CHARSET);
    auto fileSystem = sessionFileSystem(subsystem);
    // The true flag makes processMessage close this handle, on success and on failure alike.
    return Target{openForReading(*fileSystem, path), true};
}

}  // namespace common::sftp::extensions
