#include "common/sftp/extensions/FileHandleHashingExtension.h"

#include "common/sftp/extensions/ExtensionNames.h"

namespace common::sftp::extensions {

FileHandleHashingExtension::FileHandleHashingExtension() : FileHashingExtension(std::string(CHECK_FILE_HANDLE)) {}

FileHashingExtension::Target FileHandleHashingExtension::getFileHandle(common::util::ByteArrayReader& request,
                                                                       common::sftp::server::SftpSubsystem&) {
    // The client's own handle: it stays open for the client to close.
    return Target{request.readBinaryString(), false};
}

}  // namespace common::sftp::extensions
