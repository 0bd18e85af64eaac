// Owns: NameReply (construction, tryAdd, toPacket).
#include "common/sftp/server/NameReply.h"

#include <stdexcept>

namespace common::sftp::server {

NameReply::NameReply(std::uint32_t requestId, int version, std::string charsetEncoding, std::size_t maximumPacketLength,
                     std::function<std::string(const common::sftp::SftpFile&)> longname)
    : requestId_(requestId),
      version_(version),
      charsetEncoding_(std::move(charsetEncoding)),
      maximumPacketLength_(maximumPacketLength),
      longname_(std::move(longname)) {}

bool NameReply::tryAdd(const common::sftp::SftpFile& file) {
    throw std::logic_error("not built yet");
}

common::util::Packet NameReply::toPacket() {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
