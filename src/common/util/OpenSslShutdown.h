#pragma once
// OpenSSL frees its process-wide state (providers, random generators, the keys of its per-thread
// state) from an exit handler it registers when it is first initialised. The process's shutdown
// hooks run from an exit handler too, and they stop the threads that use OpenSSL (the socket
// engine's, the executor's). Were OpenSSL's handler to run first, those threads would go on using
// it after its clean-up, and the per-thread state of every thread that ends afterwards would be
// lost (LeakSanitizer reports it as OpenSSL allocations with no owner).

namespace common::util {

// Initialises OpenSSL and orders the shutdown hooks ahead of its clean-up at exit. Call before
// registering a hook that stops threads which use OpenSSL; the work is done once per process.
// Any thread.
void runShutdownHooksBeforeOpenSslCleanup();

}  // namespace common::util
