#pragma once
// Offers every extension of this library by request name. Add it to a FileSystemPolicy to have
// the SFTP server serve them; without it every SSH_FXP_EXTENDED request is answered as
// unsupported. Immutable after construction: any thread, any number of sessions.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sftp/SftpExtensionFactory.h"
#include "common/sftp/server/SftpServerExtension.h"

namespace common::sftp::extensions {

class BuiltInSftpExtensionFactory : public common::sftp::SftpExtensionFactory {
public:
    BuiltInSftpExtensionFactory();

    std::shared_ptr<common::sftp::SftpExtension> getExtension(std::string_view requestName) override;
    // hardlink, posix-rename and statvfs at the versions OpenSSH's client checks, and copy-data.
    std::vector<std::pair<std::string, std::string>> getAnnouncedExtensions() const override;

    // Every extension, in registration order.
    const std::vector<std::shared_ptr<common::sftp::server::SftpServerExtension>>& extensions() const noexcept {
        return extensions_;
    }

private:
    std::vector<std::shared_ptr<common::sftp::server::SftpServerExtension>> extensions_;
};

}  // namespace common::sftp::extensions
