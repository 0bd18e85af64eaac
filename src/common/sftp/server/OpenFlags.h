#pragma once
// SFTP open flags. The file layer opens with the version 3 flags word; versions 5 and 6 send a
// desired-access mask and a flags word with a disposition instead (draft-ietf-secsh-filexfer-05
// §6.3, -13 §8.1.1), which fromV5 translates.
#include <cstdint>

#include "common/util/UnsignedInteger32.h"

namespace common::sftp::server {

class OpenFlags {
public:
    // Version 3 (draft-ietf-secsh-filexfer-02 §6.3).
    static constexpr std::uint32_t SSH_FXF_READ = 0x00000001;
    static constexpr std::uint32_t SSH_FXF_WRITE = 0x00000002;
    static constexpr std::uint32_t SSH_FXF_APPEND = 0x00000004;
    static constexpr std::uint32_t SSH_FXF_CREAT = 0x00000008;
    static constexpr std::uint32_t SSH_FXF_TRUNC = 0x00000010;
    static constexpr std::uint32_t SSH_FXF_EXCL = 0x00000020;
    static constexpr std::uint32_t SSH_FXF_TEXT = 0x00000040;

    // Versions 5 and 6: the disposition (the low three bits) and the other flags.
    static constexpr std::uint32_t SSH_FXF_ACCESS_DISPOSITION = 0x00000007;
    static constexpr std::uint32_t SSH_FXF_CREATE_NEW = 0x00000000;
    static constexpr std::uint32_t SSH_FXF_CREATE_TRUNCATE = 0x00000001;
    static constexpr std::uint32_t SSH_FXF_OPEN_EXISTING = 0x00000002;
    static constexpr std::uint32_t SSH_FXF_OPEN_OR_CREATE = 0x00000003;
    static constexpr std::uint32_t SSH_FXF_TRUNCATE_EXISTING = 0x00000004;
    static constexpr std::uint32_t SSH_FXF_APPEND_DATA = 0x00000008;
    static constexpr std::uint32_t SSH_FXF_APPEND_DATA_ATOMIC = 0x00000010;
    static constexpr std::uint32_t SSH_FXF_TEXT_MODE = 0x00000020;
    // Desired-access bits (ACE4 mask) that matter for opening.
    static constexpr std::uint32_t ACE4_READ_DATA = 0x00000001;
    static constexpr std::uint32_t ACE4_WRITE_DATA = 0x00000002;
    static constexpr std::uint32_t ACE4_APPEND_DATA = 0x00000004;

    // The version 3 flags for a version 5/6 open. Disposition: CREATE_NEW → CREAT|EXCL,
    // CREATE_TRUNCATE → CREAT|TRUNC, OPEN_EXISTING → nothing, OPEN_OR_CREATE → CREAT,
    // TRUNCATE_EXISTING → TRUNC; APPEND_DATA(_ATOMIC) → APPEND; TEXT_MODE → TEXT; READ_DATA →
    // READ, WRITE_DATA → WRITE, APPEND_DATA (access) → WRITE|APPEND. Throws
    // UnsupportedFileOperationException for a disposition above 4 and for the lock, no-follow
    // and delete-on-close bits (which the file layer cannot honour).
    static common::util::UnsignedInteger32 fromV5(const common::util::UnsignedInteger32& desiredAccess,
                                                  const common::util::UnsignedInteger32& flags);
};

}  // namespace common::sftp::server
