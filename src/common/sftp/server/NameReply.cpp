// Owns: NameReply (construction, tryAdd, toPacket).
#include "common/sftp/server/NameReply.h"

#include <algorithm>

#include "common/sftp/server/SftpSubsystem.h"

namespace common::sftp::server {
namespace {

// Length field, type, request id and count.
constexpr std::size_t HEADER_LENGTH = 4 + 1 + 4 + 4;

}  // namespace

NameReply::NameReply(std::uint32_t requestId, int version, std::string charsetEncoding, std::size_t maximumPacketLength,
                     std::function<std::string(const common::sftp::SftpFile&)> longname, bool absolute)
    : requestId_(requestId),
      version_(version),
      charsetEncoding_(std::move(charsetEncoding)),
      maximumPacketLength_(maximumPacketLength),
      longname_(std::move(longname)),
      absolute_(absolute),
      entries_(std::min<std::size_t>(maximumPacketLength, 16384)) {}

bool NameReply::tryAdd(const common::sftp::SftpFile& file) {
    if (count_ >= maximumEntries_) return false;
    // Encoded apart first, so that an entry that does not fit leaves the reply as it was.
    common::util::ByteArrayWriter entry(256);
    entry.writeString(absolute_ ? file.getAbsolutePath() : file.getFilename(), charsetEncoding_);
    // The long name exists only below version 4 (draft-ietf-secsh-filexfer-04 §7).
    if (version_ < 4) entry.writeString(longname_ ? longname_(file) : std::string(), charsetEncoding_);
    entry.write(file.getAttributes().toByteArray(version_));
    if (HEADER_LENGTH + entries_.size() + entry.size() > maximumPacketLength_) return false;
    entries_.write(entry.data());
    ++count_;
    return true;
}

common::util::Packet NameReply::toPacket() {
    common::util::Packet packet(HEADER_LENGTH - 4 + entries_.size());
    packet.write(static_cast<std::uint8_t>(SftpSubsystem::SSH_FXP_NAME));
    packet.writeInt(requestId_);
    packet.writeInt(static_cast<std::int64_t>(count_));
    packet.write(entries_.data());
    return packet;
}

}  // namespace common::sftp::server
