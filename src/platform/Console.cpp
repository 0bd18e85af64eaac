#include "platform/Console.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/Errors.h"

namespace platform {
namespace {

// One lock per stream keeps entries from different threads whole. False when a write failed.
bool writeAll(int fd, std::mutex& mutex, std::string_view text) {
    std::lock_guard lock(mutex);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, std::min<std::size_t>(left, SSIZE_MAX));
        if (n < 0) {
            if (errno == EINTR) continue;
            // The stream may have been left non-blocking by whoever made it (a parent's pipe or
            // socket): a full stream then means wait until it drains, not that it has closed.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::mutex& stdoutMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

}  // namespace

void writeStderr(std::string_view text) {
    static std::mutex* const mutex = new std::mutex();
    // A closed or full stream has nowhere to report to; the text is dropped.
    (void)writeAll(STDERR_FILENO, *mutex, text);
}

void writeStdout(std::string_view text) {
    // The caller asked for a write without an outcome; tryWriteStdout reports one.
    (void)writeAll(STDOUT_FILENO, stdoutMutex(), text);
}

bool tryWriteStdout(std::string_view text) {
    return writeAll(STDOUT_FILENO, stdoutMutex(), text);
}

std::optional<std::size_t> readStdin(std::span<char> buffer, std::int64_t timeoutMillis) {
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    int timeout = static_cast<int>(std::clamp<std::int64_t>(timeoutMillis, 0, INT_MAX));
    int ready;
    do {
        ready = ::poll(&fd, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) throwErrno("poll stdin", errno);
    if (ready == 0) return std::nullopt;
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throwErrno("read stdin", errno);
    return static_cast<std::size_t>(n);
}

bool stdinIsTerminal() noexcept {
    return ::isatty(STDIN_FILENO) == 1;
}

void ignoreBrokenPipe() {
    if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) throwErrno("signal SIGPIPE", errno);
}

}  // namespace platform
