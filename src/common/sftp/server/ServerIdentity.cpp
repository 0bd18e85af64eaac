// Owns: ServerIdentity (vendorName, productName, productVersion, productBuildNumber, lineSeparator, vendorIdData).
#include "common/sftp/server/ServerIdentity.h"

#include "common/util/ByteArrayWriter.h"
#include "common/util/Version.h"
#include "platform/Properties.h"

namespace common::sftp::server {

// Supplies the fixed names, version, build number and line separator that
// SftpSubsystem::onInitialize puts into its VERSION reply, with vendorIdData packing the first
// four into one block.
const std::string& ServerIdentity::vendorName() {
    static const std::string name = "Tolvane";
    return name;
}

const std::string& ServerIdentity::productName() {
    static const std::string name = "Tolvane Brenlow";
    return name;
}

std::string ServerIdentity::productVersion() {
    return common::util::Version::getVersion();
}

std::int64_t ServerIdentity::productBuildNumber() {
    return 0;
}

std::string ServerIdentity::lineSeparator() {
    return platform::SystemProperties::get("line.separator", "\n");
}

// The write order is the wire layout: three strings, then the build number as eight bytes, all
// zero for the present value 0. A reader takes the fields by position.
std::vector<std::uint8_t> ServerIdentity::vendorIdData() {
    common::util::ByteArrayWriter writer(128);
    writer.writeString(vendorName(), "UTF8");
    writer.writeString(productName(), "UTF8");
    writer.writeString(productVersion(), "UTF8");
    writer.writeUINT64(productBuildNumber());
    return writer.toByteArray();
}

}  // namespace common::sftp::server
