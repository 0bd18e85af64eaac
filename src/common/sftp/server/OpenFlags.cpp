// Defines OpenFlags::fromV5.
#include "common/sftp/server/OpenFlags.h"

#include <cstdio>
#include <string>

#include "common/sftp/server/ServerExceptions.h"

namespace common::sftp::server {

namespace {

// Flags of draft-ietf-secsh-filexfer-05 §6.3 / -13 §8.1.1.3 that ask for byte-range locks, refuse
// a final symbolic link or delete the file on close: the file layer can honour none of them, and
// quietly opening without them would promise what does not happen.
constexpr std::uint32_t SSH_FXF_READ_LOCK = 0x00000040;
constexpr std::uint32_t SSH_FXF_WRITE_LOCK = 0x00000080;
constexpr std::uint32_t SSH_FXF_DELETE_LOCK = 0x00000100;
constexpr std::uint32_t SSH_FXF_NOFOLLOW = 0x00000400;
constexpr std::uint32_t SSH_FXF_DELETE_ON_CLOSE = 0x00000800;
constexpr std::uint32_t UNHONOURED =
    SSH_FXF_READ_LOCK | SSH_FXF_WRITE_LOCK | SSH_FXF_DELETE_LOCK | SSH_FXF_NOFOLLOW | SSH_FXF_DELETE_ON_CLOSE;

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

common::util::UnsignedInteger32 OpenFlags::fromV5(const common::util::UnsignedInteger32& desiredAccess,
                                                  const common::util::UnsignedInteger32& flags) {
    const auto access = static_cast<std::uint32_t>(desiredAccess.longValue());
    const auto v5 = static_cast<std::uint32_t>(flags.longValue());
    if (v5 & UNHONOURED) throw UnsupportedFileOperationException("Unsupported open flags " + hex(v5 & UNHONOURED));

    std::uint32_t v3 = 0;
    switch (v5 & SSH_FXF_ACCESS_DISPOSITION) {
        case SSH_FXF_CREATE_NEW:
            v3 |= SSH_FXF_CREAT | SSH_FXF_EXCL;
            break;
        case SSH_FXF_CREATE_TRUNCATE:
            v3 |= SSH_FXF_CREAT | SSH_FXF_TRUNC;
            break;
        case SSH_FXF_OPEN_EXISTING:
            break;
        case SSH_FXF_OPEN_OR_CREATE:
            v3 |= SSH_FXF_CREAT;
            break;
        case SSH_FXF_TRUNCATE_EXISTING:
            v3 |= SSH_FXF_TRUNC;
            break;
        default:
            throw UnsupportedFileOperationException("Unsupported open disposition " +
                                                    std::to_string(v5 & SSH_FXF_ACCESS_DISPOSITION));
    }
    if (v5 & (SSH_FXF_APPEND_DATA | SSH_FXF_APPEND_DATA_ATOMIC)) v3 |= SSH_FXF_APPEND;
    if (v5 & SSH_FXF_TEXT_MODE) v3 |= SSH_FXF_TEXT;
    if (access & ACE4_READ_DATA) v3 |= SSH_FXF_READ;
    if (access & ACE4_WRITE_DATA) v3 |= SSH_FXF_WRITE;
    // The right to append alone makes a handle that only appends. Beside the right to write, or
    // on a file the open truncates, it asks for nothing more: a client asking for every right
    // with CREATE_TRUNCATE gets a fresh file to write, not a refused open.
    if (access & ACE4_APPEND_DATA) {
        v3 |= SSH_FXF_WRITE;
        if (!(access & ACE4_WRITE_DATA) && !(v3 & SSH_FXF_TRUNC)) v3 |= SSH_FXF_APPEND;
    }
    return common::util::UnsignedInteger32(v3);
}

}  // namespace common::sftp::server
