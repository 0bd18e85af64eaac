#include "common/sftp/extensions/FileHandleHashingExtension.h"

#include "common/sftp/extensions/ExtensionNames.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

FileHandleHashingExtension::FileHandleHashingExtension() : FileHashingExtension(std::string(CHECK_FILE_HANDLE)) {}

FileHashingExtension::Target FileHandleHashingExtension::getFileHandle(common::util::ByteArrayReader&,
                                                                       common::sftp::server::SftpSubsystem&) {
    throw platform::UnsupportedOperationException("Not yet served");
}

}  // namespace common::sftp::extensions
