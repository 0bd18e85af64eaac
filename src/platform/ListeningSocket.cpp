#include "platform/ListeningSocket.h"

#include <sys/socket.h>

namespace platform {

bool prepareListeningSocket(int nativeSocket) noexcept {
    int yes = 1;
    return ::setsockopt(nativeSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0;
}

}  // namespace platform
