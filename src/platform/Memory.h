#pragma once
// The process's heap, for a long-running server: large blocks are given back to the OS as soon
// as they are freed, and what the allocator holds free can be given back when a load ends.
#include <cstddef>

namespace platform {

// Blocks of this size or more are mapped on their own and unmapped when freed.
inline constexpr std::size_t OWN_MAPPING_BYTES = 256 * 1024;
// The most arenas the allocator makes for the process's threads.
inline constexpr int MAX_ARENAS = 4;

// Fixes the allocator's own-mapping threshold at OWN_MAPPING_BYTES and its arenas at MAX_ARENAS.
// Left to itself the allocator raises the threshold to the largest block freed so far, and from
// then on keeps every block of that size in its arenas after it is freed, so a busy hour's peak
// stays resident long after; and it gives up to eight arenas per core to a server's many threads,
// each keeping free memory of its own. The threads mostly wait on sockets and allocate little per
// packet, so four arenas are seldom contended. Call once, early in main, before other threads
// start. Never throws.
void configureServerHeap() noexcept;

// Gives the OS back the free memory of every arena. It walks the whole heap under the arenas'
// locks: call it when a load has ended (the last connection closed), not per request. Never throws.
void releaseFreeMemory() noexcept;

}  // namespace platform
