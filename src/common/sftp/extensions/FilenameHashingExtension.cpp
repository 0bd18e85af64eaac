#include "common/sftp/extensions/FilenameHashingExtension.h"

#include "common/sftp/extensions/ExtensionNames.h"
#include "platform/Errors.h"

namespace common::sftp::extensions {

FilenameHashingExtension::FilenameHashingExtension() : FileHashingExtension(std::string(CHECK_FILE_NAME)) {}

FileHashingExtension::Target FilenameHashingExtension::getFileHandle(common::util::ByteArrayReader&,
                                                                     common::sftp::server::SftpSubsystem&) {
    throw platform::UnsupportedOperationException("Not yet served");
}

}  // namespace common::sftp::extensions
