// Owns: ServerIdentity (vendorName, productName, productVersion, productBuildNumber, lineSeparator, vendorIdData).
#include "common/sftp/server/ServerIdentity.h"

#include <stdexcept>

namespace common::sftp::server {

const std::string& ServerIdentity::vendorName() {
    throw std::logic_error("not built yet");
}

const std::string& ServerIdentity::productName() {
    throw std::logic_error("not built yet");
}

std::string ServerIdentity::productVersion() {
    throw std::logic_error("not built yet");
}

std::int64_t ServerIdentity::productBuildNumber() {
    return 0;
}

std::string ServerIdentity::lineSeparator() {
    throw std::logic_error("not built yet");
}

std::vector<std::uint8_t> ServerIdentity::vendorIdData() {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
