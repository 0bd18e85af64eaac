/*
 * Carries stream connections over TCP and unix-domain sockets, for blocking and non-blocking use.
 * Factories create a descriptor and hand it at once to a shared channel; connecting or accepting
 * ends in markConnected, except on the unix-domain connect paths, which only set the state. An
 * atomic state separates unconnected, pending and connected channels, while a mutex guards the
 * recorded addresses. Methods that work on the descriptor hold a Use of the channel meanwhile, and
 * reads, writes, waits and accepts check isOpen() afterwards, because a close on another thread
 * can end them. Options must be set on an open channel.
 */
#include "platform/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace platform {

namespace {

// Relies on the GNU strerror_r, which returns the text's address; that may be a static string and
// not the buffer, so the return value is what gets copied.
std::string errnoText(int err) {
    char buffer[256];
    return ::strerror_r(err, buffer, sizeof buffer);
}

// The peer as a failure names it: "name/address:port" when a name is known, else "address:port"
// (never the address-only form's leading slash).
std::string peerText(const InetSocketAddress& remote) {
    // With no known name toString() starts with a slash, which is dropped here; with a name the
    // slash stands in the middle and stays.
    std::string text = remote.toString();
    if (text.starts_with('/')) text.erase(0, 1);
    return text;
}

// The failure of a connect: refusals and unreachable peers are ConnectExceptions, the OS's own
// time-out a SocketTimeoutException, anything else a plain IOException.

[[noreturn]] void throwConnectFailure(const std::string& call, int err) {
    // The error number comes in as an argument because callers close the channel or build strings
    // first, and either may overwrite errno.
    const std::string text = call + ": " + errnoText(err);
    switch (err) {
        case ECONNREFUSED:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ECONNRESET:
        case ENOENT:  // a unix-domain path with no listener
            throw ConnectException(text);
        case ETIMEDOUT:
            throw SocketTimeoutException(text);
        default:
            throw IOException(text);
    }
}

// A socket address of whichever family, with the length the system call has to be given. The
// storage starts zeroed, and the functions filling it rely on that for padding and terminators.
struct SockAddr {
    ::sockaddr_storage storage{};
    ::socklen_t length = 0;
    const ::sockaddr* get() const { return reinterpret_cast<const ::sockaddr*>(&storage); }
};

// Accepts 0 to 65535. Port 0 passes because a bind uses it to let the kernel choose a free port.
void checkPort(int port) {
    if (port < 0 || port > 65535) throw IllegalArgumentException("Port out of range: " + std::to_string(port));
}

// An IPv4 address given to an IPv6 socket is used in its mapped form, which dual-stack sockets
// accept; an IPv6 address on an IPv4 socket cannot be reached.
SockAddr toSockAddr(const InetSocketAddress& address, InetAddress::Family socketFamily) {
    // Has to come before the casts to 16 bits below, which would silently turn 65616 into port 80.
    checkPort(address.port);
    SockAddr out;
    const auto bytes = address.address.bytes();
    if (socketFamily == InetAddress::Family::IPv4) {
        if (address.address.family() != InetAddress::Family::IPv4)
            throw IllegalArgumentException("An IPv4 socket cannot reach " + address.toString());
        auto* in = reinterpret_cast<::sockaddr_in*>(&out.storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<std::uint16_t>(address.port));
        std::memcpy(&in->sin_addr, bytes.data(), 4);
        out.length = sizeof(::sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<::sockaddr_in6*>(&out.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<std::uint16_t>(address.port));
        if (address.address.family() == InetAddress::Family::IPv4) {
            // Bytes 0 to 9 stay zero from the initialised storage, 10 and 11 become 0xff and 12 to
            // 15 take the IPv4 address; together they make the mapped form.
            std::uint8_t* target = reinterpret_cast<std::uint8_t*>(&in6->sin6_addr);
            target[10] = 0xff;
            target[11] = 0xff;
            std::memcpy(target + 12, bytes.data(), 4);
        } else {
            std::memcpy(&in6->sin6_addr, bytes.data(), 16);
        }
        out.length = sizeof(::sockaddr_in6);
    }
    return out;
}

// Turns a kernel-filled address back into an address and a host-order port. Families other than
// IPv4 and IPv6 give nullopt, so callers must handle a socket with no internet address.
std::optional<InetSocketAddress> fromSockAddr(const ::sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const ::sockaddr_in*>(&storage);
        return InetSocketAddress{
            InetAddress::fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4)),
            ntohs(in->sin_port)};
    }
    if (storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const ::sockaddr_in6*>(&storage);
        return InetSocketAddress{
            InetAddress::fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16)),
            ntohs(in6->sin6_port)};
    }
    return std::nullopt;
}

// Asks the kernel, so it also shows what the kernel chose itself, such as the port after a bind to
// port 0. A failing call throws; nullopt means only a non-internet family.
std::optional<InetSocketAddress> localAddressOf(int fd) {
    ::sockaddr_storage storage{};
    ::socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&storage), &length) != 0) throwErrno("getsockname", errno);
    return fromSockAddr(storage);
}

SockAddr toUnixAddr(const std::filesystem::path& path) {
    SockAddr out;
    auto* un = reinterpret_cast<::sockaddr_un*>(&out.storage);
    const std::string& text = path.native();
    // The path must be shorter than sun_path so that a final zero fits: with the 108 bytes of
    // Linux, 107 characters at most. An embedded zero would cut the name short, and an empty or
    // zero-led name has a different meaning on Linux.
    if (text.empty() || text.size() >= sizeof un->sun_path || text.find('\0') != std::string::npos)
        throw IllegalArgumentException("Not a usable unix-domain socket path: " + text);
    un->sun_family = AF_UNIX;
    std::memcpy(un->sun_path, text.data(), text.size());
    // Counts the family field, the path and its terminating zero, which is already in the zeroed
    // storage. On Linux a path of 6 characters gives 2 + 6 + 1 = 9.
    out.length = static_cast<::socklen_t>(offsetof(::sockaddr_un, sun_path) + text.size() + 1);
    return out;
}

int newSocket(int domain) {
    // SOCK_CLOEXEC sets the flag as the socket is created, leaving no moment in which another
    // thread's fork and exec could pass the descriptor on.
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket", errno);
    return fd;
}

int domainOf(InetAddress::Family family) {
    return family == InetAddress::Family::IPv4 ? AF_INET : AF_INET6;
}

// The label serves only the failure message; level and name select the option.
void setIntOption(int fd, int level, int name, int value, const char* label) {
    if (::setsockopt(fd, level, name, &value, sizeof value) != 0) throwErrno(std::string("setsockopt ") + label, errno);
}

int getIntOption(int fd, int level, int name, const char* label) {
    int value = 0;
    ::socklen_t length = sizeof value;
    if (::getsockopt(fd, level, name, &value, &length) != 0) throwErrno(std::string("getsockopt ") + label, errno);
    return value;
}

// Waits for poll events on one descriptor; negative waits without limit. False on time-out.
bool pollFor(int fd, short events, int timeoutMillis) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so waits restarted after a signal share one time limit instead of each starting
    // afresh. For negative and zero time-outs the deadline is not used.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMillis, 0));
    while (true) {
        int wait = timeoutMillis;
        if (timeoutMillis > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The lower bound matters: once the deadline has passed, a negative rest would make
            // poll wait without limit.
            wait = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
        }
        ::pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, wait);
        // Also reached on an error or hang-up, which poll reports unasked. True therefore means
        // that the next call will not wait, not that it will succeed.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) throwErrno("poll", errno);
        // A zero time-out is a single probe, so an interrupted one answers not ready instead of
        // trying again.
        if (timeoutMillis == 0) return false;
    }
}

// Makes a socket whose construction must not leak the descriptor when allocation fails.
template <class Channel, class... Args>
std::shared_ptr<Channel> adopt(int fd, Args&&... args) {
    // Until the channel exists nobody owns the descriptor, so a failure closes it here; afterwards
    // the channel does.
    try {
        return std::make_shared<Channel>(typename Channel::Token{}, fd, std::forward<Args>(args)...);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

// ---- SocketChannel ----

SocketChannel::SocketChannel(Token, int fd, bool unixDomain, std::optional<InetAddress::Family> family)
    : SelectableChannel(fd), unix_(unixDomain), family_(family) {}

// Closes while this class's members still exist; by the time the base destructor runs they are
// gone.
SocketChannel::~SocketChannel() {
    close();
}

std::shared_ptr<SocketChannel> SocketChannel::open(InetAddress::Family family) {
    return adopt<SocketChannel>(newSocket(domainOf(family)), false, family);
}

// The socket takes the family of the remote address, so the two always match. If the connect
// fails, the exception leaves and the channel is released with it.
std::shared_ptr<SocketChannel> SocketChannel::open(const InetSocketAddress& remote, int timeoutMillis) {
    auto channel = open(remote.address.family());
    channel->connect(remote, timeoutMillis);
    return channel;
}

std::shared_ptr<SocketChannel> SocketChannel::open(std::string_view host, int port, int timeoutMillis) {
    // Checked ahead of the lookup, so a bad port fails without resolving the name.
    checkPort(port);
    const auto addresses = Resolver::current()->resolve(host);
    std::exception_ptr last;
    // Addresses are tried in the resolver's order and the first connection wins. Each attempt gets
    // the full time-out: three silent addresses at 5000 ms can take 15 seconds. Only an
    // IOException moves on to the next address; when all fail, the last failure is the one thrown.
    for (const auto& address : addresses) {
        try {
            return open(InetSocketAddress{address, port}, timeoutMillis);
        } catch (const IOException&) {
            last = std::current_exception();
        }
    }
    std::rethrow_exception(last);  // resolve never answers an empty list
}

// Unix-domain channels carry no internet family, so code that dereferences family_ must rule out
// unix_ first.
std::shared_ptr<SocketChannel> SocketChannel::openUnix() {
    return adopt<SocketChannel>(newSocket(AF_UNIX), true, std::nullopt);
}

std::shared_ptr<SocketChannel> SocketChannel::openUnix(const std::filesystem::path& path) {
    // Converted before the socket is created, so an unusable path costs no descriptor.
    const SockAddr address = toUnixAddr(path);
    auto channel = adopt<SocketChannel>(newSocket(AF_UNIX), true, std::nullopt);
    Use use(*channel);
    int rc;
    do {
        rc = ::connect(use.fd(), address.get(), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved before close(), whose own system calls may change errno.
        const int err = errno;
        channel->close();
        throwConnectFailure("connect " + path.string(), err);
    }
    channel->state_.store(State::Connected);
    return channel;
}

std::pair<std::shared_ptr<SocketChannel>, std::shared_ptr<SocketChannel>> SocketChannel::openLoopbackPair() {
    // Port 0 lets the kernel pick a free port, which getLocalAddress() then reports. The backlog
    // holds the finished connection, so one thread can connect first and accept afterwards without
    // blocking itself.
    auto listener = ServerSocketChannel::open(InetSocketAddress{InetAddress::loopback(), 0}, 1);
    auto client = open(listener->getLocalAddress(), 10000);
    auto server = listener->accept();
    listener->close();
    return {std::move(client), std::move(server)};
}

// Records both ends and then declares the channel connected. Without a given remote address the
// kernel is asked; if that fails too, the address stays empty and getRemoteAddress() throws.
// Unix-domain channels record no addresses.
void SocketChannel::markConnected(int fd, std::optional<InetSocketAddress> remote) {
    std::optional<InetSocketAddress> local;
    if (!unix_) {
        local = localAddressOf(fd);
        if (!remote) {
            ::sockaddr_storage storage{};
            ::socklen_t length = sizeof storage;
            if (::getpeername(fd, reinterpret_cast<::sockaddr*>(&storage), &length) == 0)
                remote = fromSockAddr(storage);
        }
    }
    {
        std::lock_guard lock(addressMutex_);
        localAddress_ = std::move(local);
        remoteAddress_ = std::move(remote);
        pendingRemote_.reset();
    }
    // Set last, so a thread that sees Connected also finds the addresses in place.
    state_.store(State::Connected);
}

// Returns true once connected. On a non-blocking channel false means the connect is under way and
// finishConnect() must complete it; a blocking channel waits here. A failed connect closes the
// channel, so another attempt needs a new one.
bool SocketChannel::connect(const InetSocketAddress& remote) {
    if (unix_) throw IllegalStateException("A unix-domain socket connects with openUnix");
    const SockAddr address = toSockAddr(remote, *family_);
    Use use(*this);
    if (state_.load() == State::Connected) throw IllegalStateException("Socket is already connected");
    if (state_.load() == State::Pending) throw IllegalStateException("A connect is already under way");
    const int rc = ::connect(use.fd(), address.get(), address.length);
    if (rc == 0) {
        markConnected(use.fd(), remote);
        return true;
    }
    const int err = errno;
    if (err == EINPROGRESS || err == EINTR) {
        {
            std::lock_guard lock(addressMutex_);
            // Kept for finishConnect(), which records it as the remote address and names it in
            // failures. It is stored before the state turns Pending, so whoever sees that state
            // finds it.
            pendingRemote_ = remote;
        }
        state_.store(State::Pending);
        // An interrupted blocking connect goes on in the background; wait for it as usual.
        if (!isBlocking()) return false;
        return finishConnect();
    }
    close();
    throwConnectFailure("connect " + peerText(remote), err);
}

// Returns true or throws, never false, and so differs from the TCP connect. A refused attempt
// closes the channel.
bool SocketChannel::connectUnix(const std::filesystem::path& path) {
    if (!unix_) throw IllegalStateException("A TCP socket connects with connect");
    const SockAddr address = toUnixAddr(path);
    Use use(*this);
    if (state_.load() != State::Unconnected) throw IllegalStateException("Socket is already connected");
    int rc;
    do {
        rc = ::connect(use.fd(), address.get(), address.length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        state_.store(State::Connected);
        return true;
    }
    // A unix-domain connect completes or fails at once; a full listen queue answers EAGAIN,
    // which is a failure here rather than a connect under way.
    const int err = errno;
    close();
    throwConnectFailure("connect " + path.string(), err);
}

// Connects within a time limit, whatever the channel's blocking mode; 0 means no limit. It returns
// only when connected and leaves nothing for finishConnect() to do.
void SocketChannel::connect(const InetSocketAddress& remote, int timeoutMillis) {
    if (timeoutMillis < 0)
        throw IllegalArgumentException("Negative connect time-out: " + std::to_string(timeoutMillis));
    if (unix_) throw IllegalStateException("A unix-domain socket connects with openUnix");
    const SockAddr address = toSockAddr(remote, *family_);
    Use use(*this);
    // Stands outside the try block, so a mistaken call on a connected or pending channel throws
    // without closing that connection.
    if (state_.load() != State::Unconnected) throw IllegalStateException("Socket is already connected");
    const int fd = use.fd();
    const bool blocking = isBlocking();
    try {
        // The wait is a poll, so the descriptor is non-blocking while the connect runs.
        if (blocking) {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throwErrno("fcntl F_SETFL", errno);
        }
        if (::connect(fd, address.get(), address.length) != 0) {
            const int err = errno;
            if (err != EINPROGRESS && err != EINTR) throwConnectFailure("connect " + peerText(remote), err);
            // The caller's 0 means no limit but pollFor takes 0 as a single probe, hence the
            // change to -1.
            if (!pollFor(fd, POLLOUT, timeoutMillis == 0 ? -1 : timeoutMillis))
                throw SocketTimeoutException("connect " + peerText(remote) + ": Connect timed out");
            // Writable only says the attempt has ended. SO_ERROR tells how: 0 for success,
            // otherwise the error number connect would have given.
            const int soError = getIntOption(fd, SOL_SOCKET, SO_ERROR, "SO_ERROR");
            if (soError != 0) throwConnectFailure("connect " + peerText(remote), soError);
        }
        if (blocking) {
            // Blocking mode comes back before the channel is marked connected, so reads that
            // follow wait as expected. The failure path skips this because it closes the
            // descriptor.
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) throwErrno("fcntl F_SETFL", errno);
        }
        markConnected(fd, remote);
    } catch (...) {
        close();  // a half-made connection is of no use to anyone
        throw;
    }
}

// Completes a pending connect: a blocking channel waits for the outcome, a non-blocking one looks
// once and returns false while it is undecided. Calling it again after success returns true;
// calling it with no connect begun throws.
bool SocketChannel::finishConnect() {
    Use use(*this);
    const State state = state_.load();
    if (state == State::Connected) return true;
    if (state == State::Unconnected) throw IllegalStateException("No connect is under way");
    std::string target;
    std::optional<InetSocketAddress> remote;
    {
        std::lock_guard lock(addressMutex_);
        // Copied under the lock, because the wait below can be long and must not hold up threads
        // asking for addresses.
        remote = pendingRemote_;
    }
    target = remote ? remote->toString() : std::string("(unknown)");
    bool ready;
    try {
        ready = pollFor(use.fd(), POLLOUT, isBlocking() ? -1 : 0);
    } catch (...) {
        close();
        throw;
    }
    if (!ready) return false;
    const int soError = getIntOption(use.fd(), SOL_SOCKET, SO_ERROR, "SO_ERROR");
    if (soError != 0) {
        // The outcome is final, so the channel is closed rather than left pending for another
        // call.
        close();
        throwConnectFailure("finishConnect " + target, soError);
    }
    markConnected(use.fd(), remote);
    return true;
}

// Returns the bytes read, END_OF_STREAM when the peer has finished sending, or 0 for an empty
// buffer or a non-blocking channel with no data yet.
std::ptrdiff_t SocketChannel::read(std::span<std::uint8_t> buffer) {
    Use use(*this);
    // Needed because recv with no room returns 0, which would look like the end of the stream.
    if (buffer.empty()) return 0;
    ssize_t n;
    do {
        n = ::recv(use.fd(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    // Tested before the result: a close shuts the socket down and makes recv return 0, which would
    // otherwise pass for the peer's orderly end.
    if (!isOpen()) throw ClosedChannelException("Socket closed");
    if (n > 0) return n;
    if (n == 0) return END_OF_STREAM;
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
        // A blocking recv gives EAGAIN only when the limit set by setReadTimeout() has run out.
        if (isBlocking()) throw SocketTimeoutException("Read timed out");
        return 0;
    }
    throwErrno("read", err);
}

// May take only part of the bytes; the count tells how many. 0 for a non-empty span means the send
// buffer is full, and awaitWritable() waits for room.
std::size_t SocketChannel::write(std::span<const std::uint8_t> bytes) {
    Use use(*this);
    if (bytes.empty()) return 0;
    ssize_t n;
    do {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the process; with it the call fails with EPIPE.
        n = ::send(use.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (!isOpen()) throw ClosedChannelException("Socket closed");
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return 0;
    throwErrno("write", err);
}

// Works in either blocking mode: of 1000 bytes a write may take 600, and the loop goes on with the
// other 400, waiting without limit when nothing fits. A failure midway leaves the earlier parts
// sent.
void SocketChannel::writeFully(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const std::size_t n = write(bytes);
        if (n == 0)
            awaitWritable(-1);
        else
            bytes = bytes.subspan(n);
    }
}

bool SocketChannel::awaitEvent(short events, int timeoutMillis) {
    Use use(*this);
    const bool ready = pollFor(use.fd(), events, timeoutMillis);
    // A close on another thread also wakes the poll, and this keeps that from being reported as
    // readiness.
    if (!isOpen()) throw ClosedChannelException("Socket closed");
    return ready;
}

bool SocketChannel::awaitReadable(int timeoutMillis) {
    return awaitEvent(POLLIN, timeoutMillis);
}

bool SocketChannel::awaitWritable(int timeoutMillis) {
    return awaitEvent(POLLOUT, timeoutMillis);
}

// Repeated calls do nothing. A socket that is not connected, or no longer is, counts as shut down
// instead of failing.
void SocketChannel::shutdownInput() {
    Use use(*this);
    if (inputShutdown_.load()) return;
    if (::shutdown(use.fd(), SHUT_RD) != 0 && errno != ENOTCONN) throwErrno("shutdownInput", errno);
    inputShutdown_.store(true);
}

// Ends only the sending side: the peer sees the end of the stream after the data already sent,
// while this side can still read.
void SocketChannel::shutdownOutput() {
    Use use(*this);
    if (outputShutdown_.load()) return;
    if (::shutdown(use.fd(), SHUT_WR) != 0 && errno != ENOTCONN) throwErrno("shutdownOutput", errno);
    outputShutdown_.store(true);
}

// Prefers the address recorded on connecting; before that the kernel is asked each time.
InetSocketAddress SocketChannel::getLocalAddress() const {
    Use use(*this);
    if (unix_) throw IllegalStateException("A unix-domain socket has no internet address");
    {
        std::lock_guard lock(addressMutex_);
        if (localAddress_) return *localAddress_;
    }
    if (auto local = localAddressOf(use.fd())) return *local;
    throw IllegalStateException("Socket has no local address");
}

// Answers from the record alone, so a pending connect still counts as not connected.
InetSocketAddress SocketChannel::getRemoteAddress() const {
    Use use(*this);
    if (unix_) throw IllegalStateException("A unix-domain socket has no internet address");
    std::lock_guard lock(addressMutex_);
    if (!remoteAddress_) throw IllegalStateException("Socket is not connected");
    return *remoteAddress_;
}

void SocketChannel::setTcpNoDelay(bool on) {
    Use use(*this);
    setIntOption(use.fd(), IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY");
}

bool SocketChannel::getTcpNoDelay() const {
    Use use(*this);
    return getIntOption(use.fd(), IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY") != 0;
}

void SocketChannel::setKeepAlive(bool on) {
    Use use(*this);
    setIntOption(use.fd(), SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SO_KEEPALIVE");
}

bool SocketChannel::getKeepAlive() const {
    Use use(*this);
    return getIntOption(use.fd(), SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE") != 0;
}

// Linux doubles the value for its own bookkeeping, so 65536 typically reads back as 131072, and it
// caps requests at a system limit. Callers should not expect the getter to return what was set.
void SocketChannel::setReceiveBufferSize(int bytes) {
    if (bytes <= 0) throw IllegalArgumentException("Buffer size must be positive: " + std::to_string(bytes));
    Use use(*this);
    setIntOption(use.fd(), SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF");
}

int SocketChannel::getReceiveBufferSize() const {
    Use use(*this);
    return getIntOption(use.fd(), SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF");
}

void SocketChannel::setSendBufferSize(int bytes) {
    if (bytes <= 0) throw IllegalArgumentException("Buffer size must be positive: " + std::to_string(bytes));
    Use use(*this);
    setIntOption(use.fd(), SOL_SOCKET, SO_SNDBUF, bytes, "SO_SNDBUF");
}

int SocketChannel::getSendBufferSize() const {
    Use use(*this);
    return getIntOption(use.fd(), SOL_SOCKET, SO_SNDBUF, "SO_SNDBUF");
}

void SocketChannel::setReuseAddress(bool on) {
    Use use(*this);
    setIntOption(use.fd(), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "SO_REUSEADDR");
}

bool SocketChannel::getReuseAddress() const {
    Use use(*this);
    return getIntOption(use.fd(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR") != 0;
}

void SocketChannel::setOobInline(bool on) {
    Use use(*this);
    setIntOption(use.fd(), SOL_SOCKET, SO_OOBINLINE, on ? 1 : 0, "SO_OOBINLINE");
}

bool SocketChannel::getOobInline() const {
    Use use(*this);
    return getIntOption(use.fd(), SOL_SOCKET, SO_OOBINLINE, "SO_OOBINLINE") != 0;
}

// With linger on, close waits up to the given seconds for unsent data; on with 0 seconds drops
// that data and resets a TCP connection. When off, the seconds are ignored, even negative ones.
void SocketChannel::setSoLinger(bool on, int seconds) {
    if (on && seconds < 0) throw IllegalArgumentException("Negative linger time: " + std::to_string(seconds));
    Use use(*this);
    ::linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = on ? seconds : 0;
    if (::setsockopt(use.fd(), SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0)
        throwErrno("setsockopt SO_LINGER", errno);
}

int SocketChannel::getSoLinger() const {
    Use use(*this);
    ::linger value{};
    ::socklen_t length = sizeof value;
    if (::getsockopt(use.fd(), SOL_SOCKET, SO_LINGER, &value, &length) != 0) throwErrno("getsockopt SO_LINGER", errno);
    // -1 stands for off, which keeps it apart from linger on with 0 seconds.
    return value.l_onoff != 0 ? value.l_linger : -1;
}

void SocketChannel::setTrafficClass(int value) {
    if (value < 0 || value > 255)
        throw IllegalArgumentException("Traffic class out of range: " + std::to_string(value));
    if (unix_) throw IllegalStateException("A unix-domain socket has no traffic class");
    Use use(*this);
    // The option follows the socket's family, not the peer's: an IPv4 peer reached through an IPv6
    // socket still gets the IPv6 option.
    if (family_ == InetAddress::Family::IPv6)
        setIntOption(use.fd(), IPPROTO_IPV6, IPV6_TCLASS, value, "IPV6_TCLASS");
    else
        setIntOption(use.fd(), IPPROTO_IP, IP_TOS, value, "IP_TOS");
}

int SocketChannel::getTrafficClass() const {
    if (unix_) throw IllegalStateException("A unix-domain socket has no traffic class");
    Use use(*this);
    if (family_ == InetAddress::Family::IPv6) return getIntOption(use.fd(), IPPROTO_IPV6, IPV6_TCLASS, "IPV6_TCLASS");
    return getIntOption(use.fd(), IPPROTO_IP, IP_TOS, "IP_TOS");
}

// Limits how long a blocking read() waits for data; 0 removes the limit. The await methods take
// their own time-out and ignore this one.
void SocketChannel::setReadTimeout(int millis) {
    if (millis < 0) throw IllegalArgumentException("Negative read time-out: " + std::to_string(millis));
    Use use(*this);
    ::timeval value{};
    value.tv_sec = millis / 1000;
    // The rest below a second, in microseconds: 1500 ms becomes 1 second and 500000 microseconds.
    value.tv_usec = static_cast<::suseconds_t>((millis % 1000) * 1000);
    if (::setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        throwErrno("setsockopt SO_RCVTIMEO", errno);
    // Recorded only after the kernel has accepted the value, so the two do not drift apart.
    readTimeoutMillis_.store(millis);
}

void SocketChannel::wakeBlockedCalls(int fd) noexcept {
    // A read or poll blocked on the socket returns once both directions are shut down.
    ::shutdown(fd, SHUT_RDWR);
}

// Maps poll results to selection operations, limited to those in the interest set. Writable means
// a finished connect while pending and room to send once connected: a connected channel interested
// in reading and writing that is only writable yields OP_WRITE. An unconnected channel yields
// nothing unless an error shows.
int SocketChannel::translateReadyOps(bool readable, bool writable, bool errorOrHangup, int interest) const noexcept {
    const State state = state_.load();
    // Reports every operation of interest, so that whichever the caller tries next meets the error
    // itself.
    if (errorOrHangup) return interest;
    int ready = 0;
    if (readable && state == State::Connected) ready |= interest & SelectionKey::OP_READ;
    if (writable) {
        if (state == State::Pending) ready |= interest & SelectionKey::OP_CONNECT;
        if (state == State::Connected) ready |= interest & SelectionKey::OP_WRITE;
    }
    return ready;
}

// ---- ServerSocketChannel ----

ServerSocketChannel::ServerSocketChannel(Token, int fd, bool unixDomain, std::optional<InetAddress::Family> family)
    : SelectableChannel(fd), unix_(unixDomain), family_(family) {}

ServerSocketChannel::~ServerSocketChannel() {
    close();
}

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::open(InetAddress::Family family) {
    auto channel = adopt<ServerSocketChannel>(newSocket(domainOf(family)), false, family);
    // Must come before bind to have effect. It lets a restarted server take its port again while
    // old connections linger in TIME_WAIT.
    channel->setReuseAddress(true);
    return channel;
}

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::open(const InetSocketAddress& local, int backlog) {
    auto channel = open(local.address.family());
    channel->bind(local, backlog);
    return channel;
}

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::openUnix() {
    return adopt<ServerSocketChannel>(newSocket(AF_UNIX), true, std::nullopt);
}

std::shared_ptr<ServerSocketChannel> ServerSocketChannel::openUnix(const std::filesystem::path& path, int backlog) {
    auto channel = openUnix();
    channel->bindUnix(path, backlog);
    return channel;
}

// Binding creates the socket file and fails with EADDRINUSE if the path already exists, so a
// leftover file has to be removed beforehand. The channel counts as bound only once listen has
// succeeded too.
void ServerSocketChannel::bindUnix(const std::filesystem::path& path, int backlog) {
    if (!unix_) throw IllegalStateException("A TCP listener binds with bind");
    const SockAddr address = toUnixAddr(path);
    Use use(*this);
    if (bound_.load()) throw IllegalStateException("Socket is already bound");
    if (::bind(use.fd(), address.get(), address.length) != 0) throwErrno("bind " + path.string(), errno);
    if (::listen(use.fd(), std::max(backlog, 0)) != 0) throwErrno("listen " + path.string(), errno);
    bound_.store(true);
}

// Binds, listens and returns the actual port, which differs from the requested one when that was
// 0. A negative backlog is taken as 0.
int ServerSocketChannel::bind(const InetSocketAddress& local, int backlog) {
    if (unix_) throw IllegalStateException("A unix-domain listener binds with openUnix");
    const SockAddr address = toSockAddr(local, *family_);
    Use use(*this);
    if (bound_.load()) throw IllegalStateException("Socket is already bound");
    if (::bind(use.fd(), address.get(), address.length) != 0) throwErrno("bind " + local.toString(), errno);
    if (::listen(use.fd(), std::max(backlog, 0)) != 0) throwErrno("listen " + local.toString(), errno);
    auto bound = localAddressOf(use.fd());
    if (!bound) throw IOException("getsockname: no internet address");
    {
        std::lock_guard lock(addressMutex_);
        // The kernel's answer is stored rather than the request, so getLocalAddress() shows the
        // chosen port as well.
        localAddress_ = bound;
    }
    bound_.store(true);
    return bound->port;
}

std::shared_ptr<SocketChannel> ServerSocketChannel::accept() {
    return accept(acceptTimeoutMillis_.load());
}

// Waits at most the given time on a blocking channel, or without limit for 0. A non-blocking
// channel ignores the time-out and returns null when no connection is queued.
std::shared_ptr<SocketChannel> ServerSocketChannel::accept(int timeoutMillis) {
    if (timeoutMillis < 0) throw IllegalArgumentException("Negative accept time-out: " + std::to_string(timeoutMillis));
    Use use(*this);
    if (!bound_.load()) throw IllegalStateException("Socket is not bound");
    using Clock = std::chrono::steady_clock;
    // Set once, before the loop, so connections that vanish from the queue do not extend the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (true) {
        // A poll rather than SO_RCVTIMEO: accepted sockets would inherit that as a read time-out.
        if (timeoutMillis > 0 && isBlocking()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            const bool ready =
                left > 0 && pollFor(use.fd(), POLLIN, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
            if (!isOpen()) throw ClosedChannelException("Socket closed");
            if (!ready) throw SocketTimeoutException("Accept timed out");
        }
        ::sockaddr_storage storage{};
        ::socklen_t length = sizeof storage;
        const int fd = ::accept4(use.fd(), reinterpret_cast<::sockaddr*>(&storage), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            // The accepted channel takes the listener's family, so an IPv4 client of an IPv6
            // listener is treated as an IPv6 socket with a mapped address.
            auto channel = adopt<SocketChannel>(fd, unix_, family_);
            channel->markConnected(fd, unix_ ? std::nullopt : fromSockAddr(storage));
            return channel;
        }
        const int err = errno;
        // Comes before the error number is judged, so the error a close provokes is reported as a
        // closed channel.
        if (!isOpen()) throw ClosedChannelException("Socket closed");
        // A connection that was reset while queued is simply gone; look at the next.
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return nullptr;
        throwErrno("accept", err);
    }
}

InetSocketAddress ServerSocketChannel::getLocalAddress() const {
    Use use(*this);
    if (unix_) throw IllegalStateException("A unix-domain socket has no internet address");
    std::lock_guard lock(addressMutex_);
    if (!localAddress_) throw IllegalStateException("Socket is not bound");
    return *localAddress_;
}

void ServerSocketChannel::setReuseAddress(bool on) {
    Use use(*this);
    setIntOption(use.fd(), SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0, "SO_REUSEADDR");
}

bool ServerSocketChannel::getReuseAddress() const {
    Use use(*this);
    return getIntOption(use.fd(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR") != 0;
}

// Accepted sockets inherit this size. For large TCP windows it must be set before binding, since
// the window scale is agreed while the connection is being set up.
void ServerSocketChannel::setReceiveBufferSize(int bytes) {
    if (bytes <= 0) throw IllegalArgumentException("Buffer size must be positive: " + std::to_string(bytes));
    Use use(*this);
    setIntOption(use.fd(), SOL_SOCKET, SO_RCVBUF, bytes, "SO_RCVBUF");
}

int ServerSocketChannel::getReceiveBufferSize() const {
    Use use(*this);
    return getIntOption(use.fd(), SOL_SOCKET, SO_RCVBUF, "SO_RCVBUF");
}

// Applies to later accept() calls without an argument, with 0 for no limit. One already waiting
// has read its value and keeps it.
void ServerSocketChannel::setAcceptTimeout(int millis) {
    if (millis < 0) throw IllegalArgumentException("Negative accept time-out: " + std::to_string(millis));
    Use use(*this);  // a closed listener refuses like every other setting
    acceptTimeoutMillis_.store(millis);
}

void ServerSocketChannel::wakeBlockedCalls(int fd) noexcept {
    // shutdown makes a blocked accept return (EINVAL) on Linux.
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace platform
