#include "platform/ResourceLimits.h"

#include <sys/resource.h>

#include <limits>

namespace platform {
namespace {

std::size_t asCount(rlim_t value) {
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

}  // namespace

std::size_t raiseOpenFileLimit() noexcept {
    struct ::rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return openFileLimit();
    if (limit.rlim_cur != limit.rlim_max) {
        struct ::rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Some kernels cap descriptors below an unlimited hard limit (fs.nr_open): then the soft
        // limit stays where it was.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return asCount(raised.rlim_cur);
    }
    return asCount(limit.rlim_cur);
}

std::size_t openFileLimit() noexcept {
    struct ::rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
    return asCount(limit.rlim_cur);
}

}  // namespace platform
