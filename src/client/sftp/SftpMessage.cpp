#include "client/sftp/SftpMessage.h"

#include <utility>

namespace client::sftp {

SftpMessage::SftpMessage(std::vector<std::uint8_t> packet)
    : ByteArrayReader(std::move(packet)), type_(read()), requestId_(static_cast<std::int32_t>(readInt())) {}

}  // namespace client::sftp
