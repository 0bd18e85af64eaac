#pragma once
// Options for a listening socket that a library outside ours creates (the HTTP server's).

namespace platform {

// SO_REUSEADDR on, so a restarted server binds past its old connections in TIME_WAIT, and nothing
// that would let a second listener share the port (no SO_REUSEPORT): binding a port that another
// socket listens on then fails instead of splitting its connections. False when the OS refused
// the option; the socket is usable all the same.
bool prepareListeningSocket(int nativeSocket) noexcept;

}  // namespace platform
