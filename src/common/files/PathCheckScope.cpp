#include "common/files/PathCheckScope.h"

#include <atomic>

namespace common::files {

namespace {

// Numbered across threads: a file built in one thread's unit may be used by another thread,
// whose own unit must not take it for its own.
std::atomic<std::uint64_t> lastUnit{0};
thread_local std::uint64_t openUnit = 0;
thread_local int depth = 0;
std::atomic<std::uint64_t> changeCount{0};

}  // namespace

PathCheckScope::PathCheckScope() noexcept {
    if (depth++ == 0) openUnit = lastUnit.fetch_add(1) + 1;
}

PathCheckScope::~PathCheckScope() {
    if (--depth == 0) openUnit = 0;
}

std::uint64_t PathCheckScope::current() noexcept {
    return openUnit;
}

void PathCheckScope::noteChange() noexcept {
    changeCount.fetch_add(1);
}

std::uint64_t PathCheckScope::changes() noexcept {
    return changeCount.load();
}

}  // namespace common::files
