#pragma once
// One unit of work on one thread (an SFTP request) during which the file layer may answer a path
// check from a check it has already made in the same unit, instead of asking the kernel again for
// every call the work makes on that path. The reuse only decides what is reported (found,
// missing, type and status); each call that acts on a path stays confined as it acts, and any
// change made through the file layer meanwhile (noteChange) ends the reuse. Outside a scope every
// call checks again.
//
// Scopes nest; the outermost one on a thread is the unit. Not movable: it belongs to the thread
// and the block that opened it.
#include <cstdint>

namespace common::files {

class PathCheckScope {
public:
    PathCheckScope() noexcept;
    PathCheckScope(const PathCheckScope&) = delete;
    PathCheckScope& operator=(const PathCheckScope&) = delete;
    ~PathCheckScope();

    // The calling thread's open unit, unique in the process; 0 outside any.
    static std::uint64_t current() noexcept;

    // Counts the calls of this process that may have added, removed, replaced or changed an
    // entry, its content included: an answer given before the count moved no longer stands.
    static void noteChange() noexcept;
    static std::uint64_t changes() noexcept;
};

}  // namespace common::files
