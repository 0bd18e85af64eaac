#pragma once
// An SSH_FXP_NAME reply built one entry at a time, so that a listing can stop before the reply
// would outgrow the largest packet and leave the rest for the next READDIR. Belongs to one
// thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/sftp/SftpFile.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Packet.h"

namespace common::sftp::server {

class NameReply {
public:
    // Entries per reply at most.
    static constexpr std::size_t MAXIMUM_ENTRIES = 100;

    // `maximumPacketLength` counts the whole packet, length prefix included. `longname` makes
    // the long name of an entry for versions below 4 (not called from version 4 on). With
    // `absolute` each entry's name is its absolute path instead of its file name.
    NameReply(std::uint32_t requestId, int version, std::string charsetEncoding, std::size_t maximumPacketLength,
              std::function<std::string(const common::sftp::SftpFile&)> longname, bool absolute = false);

    // Adds the entry when it fits within the packet limit and MAXIMUM_ENTRIES; false (and
    // nothing added) otherwise.
    bool tryAdd(const common::sftp::SftpFile& file);
    std::size_t count() const noexcept { return count_; }
    // Raises or lowers the entry limit (MAXIMUM_ENTRIES unless set); for replies that are not
    // listing pages.
    void setMaximumEntries(std::size_t maximum) noexcept { maximumEntries_ = maximum; }
    std::uint32_t requestId() const noexcept { return requestId_; }
    // The reply: length placeholder, type 104, id, count, the entries. Call once.
    common::util::Packet toPacket();

private:
    std::uint32_t requestId_;
    int version_;
    std::string charsetEncoding_;
    std::size_t maximumPacketLength_;
    std::function<std::string(const common::sftp::SftpFile&)> longname_;
    bool absolute_;
    std::size_t maximumEntries_ = MAXIMUM_ENTRIES;
    common::util::ByteArrayWriter entries_;
    std::size_t count_ = 0;
};

}  // namespace common::sftp::server
