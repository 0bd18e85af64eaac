#pragma once
// The process's descriptor limit: a server raises its soft limit to the hard one at start, and
// sizes what it keeps open (connections) below what it has.
#include <cstddef>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit and answers the soft limit now in
// force. A refusal leaves the limit as it was (and answers that). Never throws.
std::size_t raiseOpenFileLimit() noexcept;
// The soft limit on open descriptors in force now; a very large number when there is none.
std::size_t openFileLimit() noexcept;

}  // namespace platform
