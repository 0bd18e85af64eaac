#include "common/sftp/ACL.h"

namespace common::sftp {

std::string ACL::toString() const {
    return "ACL [type=" + std::to_string(type_) + ", flags=" + std::to_string(flags_) +
           ", mask=" + std::to_string(mask_) + ", who=" + (who_ ? *who_ : std::string("null")) + "]";
}

}  // namespace common::sftp
