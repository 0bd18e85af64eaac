// Defines NameReply (construction, tryAdd, toPacket).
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
    // With UTF-8 names go out as the bytes they are, so a name that is not valid UTF-8 comes
    // back unchanged when the client sends it again.
    const bool bytes = charsetEncoding_ == "UTF-8" || charsetEncoding_ == "UTF8" || charsetEncoding_ == "utf-8";
    auto writeName = [&](const std::string& text) {
        if (bytes)
            entry.writeBinaryString(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        else
            entry.writeString(text, charsetEncoding_);
    };
    writeName(absolute_ ? file.getAbsolutePath() : file.getFilename());
    // The long name exists only below version 4 (draft-ietf-secsh-filexfer-04 §7).
    if (version_ < 4) writeName(longname_ ? longname_(file) : std::string());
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
