#include "platform/ListeningSocket.h"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace platform {

bool prepareListeningSocket(int nativeSocket) noexcept {
    int yes = 1;
    return ::setsockopt(nativeSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}

std::string lastSocketError() {
    const int err = errno;
    return err == 0 ? std::string() : std::generic_category().message(err);
}

void clearLastSocketError() noexcept {
    errno = 0;
}

}  // namespace platform
