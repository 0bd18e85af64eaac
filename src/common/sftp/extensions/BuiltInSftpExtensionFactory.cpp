/*
 * Builds one fixed set of extension objects and looks them up by the name each reports. The
 * constructor fills the list, and nothing here changes it afterwards, so lookups need no lock. The
 * announced names are a separate, hand-written list that lookup never consults.
 */
#include "common/sftp/extensions/BuiltInSftpExtensionFactory.h"

#include "common/sftp/extensions/CopyDataSftpExtension.h"
#include "common/sftp/extensions/CopyFileSftpExtension.h"
#include "common/sftp/extensions/CreateMultipartFileExtension.h"
#include "common/sftp/extensions/ExtensionNames.h"
#include "common/sftp/extensions/FileHandleHashingExtension.h"
#include "common/sftp/extensions/FilenameHashingExtension.h"
#include "common/sftp/extensions/HardLinkExtension.h"
#include "common/sftp/extensions/LimitsExtension.h"
#include "common/sftp/extensions/MD5FileExtension.h"
#include "common/sftp/extensions/MD5HandleExtension.h"
#include "common/sftp/extensions/OpenDirectoryWithFilterExtension.h"
#include "common/sftp/extensions/OpenMultipartFileExtension.h"
#include "common/sftp/extensions/PosixRenameExtension.h"
#include "common/sftp/extensions/StatVFSExtension.h"

namespace common::sftp::extensions {

// Each object is created once and its pointer handed out to every caller, so state kept in an
// extension would be shared between sessions. List order is also search order.
BuiltInSftpExtensionFactory::BuiltInSftpExtensionFactory()
    : extensions_{std::make_shared<CopyDataSftpExtension>(),
                  std::make_shared<CopyFileSftpExtension>(),
                  std::make_shared<FileHandleHashingExtension>(),
                  std::make_shared<FilenameHashingExtension>(),
                  std::make_shared<HardLinkExtension>(),
                  std::make_shared<MD5FileExtension>(),
                  std::make_shared<MD5HandleExtension>(),
                  std::make_shared<PosixRenameExtension>(),
                  std::make_shared<StatVFSExtension>(),
                  std::make_shared<OpenDirectoryWithFilterExtension>(),
                  std::make_shared<CreateMultipartFileExtension>(),
                  std::make_shared<OpenMultipartFileExtension>(),
                  std::make_shared<LimitsExtension>()} {}

// Compares the whole name, case included, and the first match wins, so a second extension with the
// same name would never be reached.
std::shared_ptr<common::sftp::SftpExtension> BuiltInSftpExtensionFactory::getExtension(std::string_view requestName) {
    for (const auto& extension : extensions_) {
        if (extension->getName() == requestName) return extension;
    }
    // An unknown or empty-handed search ends in null, which the caller must check before use.
    return nullptr;
}

// Shorter than the registered list: an extension left out here is still found by getExtension when
// a client asks for it by name.
std::vector<std::pair<std::string, std::string>> BuiltInSftpExtensionFactory::getAnnouncedExtensions() const {
    // The data strings are the extension versions OpenSSH's client requires before it uses each.
    return {{std::string(POSIX_RENAME), "1"},
            {std::string(STATVFS), "2"},
            {std::string(HARDLINK), "1"},
            {std::string(COPY_DATA), "1"},
            {std::string(LIMITS), "1"}};
}

}  // namespace common::sftp::extensions
