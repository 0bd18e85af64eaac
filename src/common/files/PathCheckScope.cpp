#include "common/files/PathCheckScope.h"

namespace common::files {

namespace {

thread_local std::uint64_t lastUnit = 0;
thread_local std::uint64_t openUnit = 0;
thread_local int depth = 0;

}  // namespace

PathCheckScope::PathCheckScope() noexcept {
    if (depth++ == 0) openUnit = ++lastUnit;
}

PathCheckScope::~PathCheckScope() {
    if (--depth == 0) openUnit = 0;
}

std::uint64_t PathCheckScope::current() noexcept {
    return openUnit;
}

}  // namespace common::files
