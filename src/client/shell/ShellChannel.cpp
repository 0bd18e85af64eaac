#include "client/shell/ShellChannel.h"

namespace client::shell {

ReadDeadline ReadDeadline::earliest(const ReadDeadline& other) const {
    if (!isLimited()) return other;
    if (!other.isLimited()) return *this;
    return other.remainingMillis() < remainingMillis() ? other : *this;
}

}  // namespace client::shell
