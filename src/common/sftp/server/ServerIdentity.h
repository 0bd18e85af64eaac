#pragma once
// What the server says about itself in its VERSION reply: the "vendor-id" fields and the
// "newline" extension's text.
#include <cstdint>
#include <string>
#include <vector>

namespace common::sftp::server {

class ServerIdentity {
public:
    // The vendor and product names and version of the "vendor-id" block.
    static const std::string& vendorName();
    static const std::string& productName();
    // The library's version (Version::getVersion()).
    static std::string productVersion();
    static std::int64_t productBuildNumber();
    // The platform's line separator (property "line.separator"): "\n" here, "\r\n" on Windows.
    static std::string lineSeparator();
    // The "vendor-id" extension data: vendor name, product name, product version (strings) and
    // the build number (uint64), as draft-ietf-secsh-filexfer-13 §4.4 lays them out.
    static std::vector<std::uint8_t> vendorIdData();
};

}  // namespace common::sftp::server
