// Owns: OpenFlags::fromV5.
#include "common/sftp/server/OpenFlags.h"

#include <stdexcept>

namespace common::sftp::server {

common::util::UnsignedInteger32 OpenFlags::fromV5(const common::util::UnsignedInteger32& desiredAccess,
                                                  const common::util::UnsignedInteger32& flags) {
    throw std::logic_error("not built yet");
}

}  // namespace common::sftp::server
