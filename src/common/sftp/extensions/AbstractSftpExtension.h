#pragma once
// The common base of the server's extensions: it keeps the request name the extension serves.
#include <string>
#include <utility>

#include "common/sftp/server/SftpServerExtension.h"

namespace common::sftp::extensions {

class AbstractSftpExtension : public common::sftp::server::SftpServerExtension {
public:
    std::string getName() const override { return name_; }

protected:
    explicit AbstractSftpExtension(std::string name) : name_(std::move(name)) {}

private:
    const std::string name_;
};

}  // namespace common::sftp::extensions
