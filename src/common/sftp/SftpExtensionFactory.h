#pragma once
// Supplies server-side SFTP extensions by request name. The file-system policy asks its
// factories in order; each may be asked from several connection threads at once.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sftp/SftpExtension.h"

namespace common::sftp {

class SftpExtensionFactory {
public:
    virtual ~SftpExtensionFactory() = default;
    // The extension serving the request name, or null when this factory has none.
    virtual std::shared_ptr<SftpExtension> getExtension(std::string_view requestName) = 0;
    // The name and data pairs the server announces in SSH_FXP_VERSION after "vendor-id", in this
    // order. Clients such as OpenSSH's use only the extensions announced there.
    virtual std::vector<std::pair<std::string, std::string>> getAnnouncedExtensions() const { return {}; }
};

}  // namespace common::sftp
