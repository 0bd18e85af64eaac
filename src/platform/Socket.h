#pragma once
// Stream sockets (TCP over IPv4 or IPv6, and unix-domain) and listening sockets, as channels
// that a Selector can serve. Every call is thread-safe; close() from any thread is safe while
// another thread is inside a call (the descriptor is released when that call returns, and a
// blocked call is woken).
//
// Failures are IOExceptions whose message names the call and the OS's reason, for example
// "connect 127.0.0.1:22: Connection refused" (a ConnectException), "connect 127.0.0.1:22:
// Connect timed out" (a SocketTimeoutException), "read: Connection reset by peer". Writes never
// raise SIGPIPE: a write to a closed peer fails with "write: Broken pipe".
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Selector.h"

namespace platform {

// A connect that the peer refused or that otherwise failed to reach it.
class ConnectException : public IOException {
public:
    explicit ConnectException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : IOException(message, std::move(cause)) {}
};

// A connect or a blocking read that did not complete in time.
class SocketTimeoutException : public IOException {
public:
    explicit SocketTimeoutException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : IOException(message, std::move(cause)) {}
};

// A connected (or connecting) stream socket. Created in blocking mode.
class SocketChannel : public SelectableChannel {
public:
    // read() at end of stream.
    static constexpr std::ptrdiff_t END_OF_STREAM = -1;

    // An unconnected TCP socket of that family. Throws IOException.
    static std::shared_ptr<SocketChannel> open(InetAddress::Family family = InetAddress::Family::IPv4);
    // A TCP socket connected to the address, waiting at most timeoutMillis (0: no limit); in
    // blocking mode. Throws ConnectException, SocketTimeoutException or IOException.
    static std::shared_ptr<SocketChannel> open(const InetSocketAddress& remote, int timeoutMillis);
    // Resolves the host (Resolver::current()) and tries each of its addresses in order, each
    // with the whole time-out, until one connects; answers that socket in blocking mode. When
    // none connects, throws the failure of the last address tried (UnknownHostException when
    // the name does not resolve).
    static std::shared_ptr<SocketChannel> open(std::string_view host, int port, int timeoutMillis);
    // A unix-domain stream socket connected to the path, in blocking mode.
    static std::shared_ptr<SocketChannel> openUnix(const std::filesystem::path& path);
    // An unconnected unix-domain stream socket, in blocking mode; connect it with connectUnix.
    static std::shared_ptr<SocketChannel> openUnix();
    // Two connected TCP sockets over 127.0.0.1, both in blocking mode (the first made the
    // connect, the second was accepted); for tests.
    static std::pair<std::shared_ptr<SocketChannel>, std::shared_ptr<SocketChannel>> openLoopbackPair();

    ~SocketChannel() override;

    int validOps() const noexcept override {
        return SelectionKey::OP_READ | SelectionKey::OP_WRITE | SelectionKey::OP_CONNECT;
    }
    bool isUnixDomain() const noexcept { return unix_; }

    // Blocking mode: connects and answers true (no time-out). Non-blocking mode: starts the
    // connect and answers true when it completed at once, false when finishConnect must follow
    // (register for OP_CONNECT). A failed connect closes the channel. Throws ConnectException
    // (refused, unreachable), IllegalArgumentException for an address of the other family,
    // IllegalStateException when already connected or connecting, ClosedChannelException.
    bool connect(const InetSocketAddress& remote);
    // Connects whatever the blocking mode, waiting at most timeoutMillis (0: no limit); the mode
    // is unchanged afterwards. A failure or time-out closes the channel.
    void connect(const InetSocketAddress& remote, int timeoutMillis);
    // connect for a unix-domain socket from openUnix(): the same answers, failures naming the
    // path ("connect /run/x.sock: No such file or directory").
    bool connectUnix(const std::filesystem::path& path);
    // Completes a non-blocking connect: true when connected (also when it already was), false
    // while it is still under way (in blocking mode, waits instead). A failed connect throws
    // ConnectException ("finishConnect /a:p: Connection refused") and closes the channel.
    bool finishConnect();
    bool isConnected() const noexcept { return state_.load() == State::Connected; }
    bool isConnectionPending() const noexcept { return state_.load() == State::Pending; }

    // Reads once into the buffer: the number of bytes read (> 0), 0 when nothing is waiting on a
    // non-blocking socket (or the buffer is empty), or END_OF_STREAM. In blocking mode waits
    // for input; with a read time-out set, throws SocketTimeoutException("Read timed out") when
    // it passes. Throws IOException ("read: Connection reset by peer"), ClosedChannelException.
    std::ptrdiff_t read(std::span<std::uint8_t> buffer);
    // Writes once, never raising SIGPIPE: the number of bytes the socket took, 0 when it would
    // block (non-blocking mode). Throws IOException ("write: Broken pipe"), ClosedChannelException.
    std::size_t write(std::span<const std::uint8_t> bytes);
    // Writes every byte, waiting for the socket as needed (also in non-blocking mode).
    void writeFully(std::span<const std::uint8_t> bytes);
    // Waits at most timeoutMillis (0: answers at once, negative: no limit) until a read would not
    // block (input, end of stream or an error); false when the time ran out.
    bool awaitReadable(int timeoutMillis);
    // The same for a write.
    bool awaitWritable(int timeoutMillis);

    // Half-closes; a peer that already went away is no failure. Idempotent.
    void shutdownInput();
    void shutdownOutput();
    bool isInputShutdown() const noexcept { return inputShutdown_.load(); }
    bool isOutputShutdown() const noexcept { return outputShutdown_.load(); }

    // The two ends of a connected TCP socket; kept from the connect, so they answer also after
    // the peer went away. Throw ClosedChannelException once closed, IllegalStateException when
    // not connected or unix-domain.
    InetSocketAddress getLocalAddress() const;
    InetSocketAddress getRemoteAddress() const;

    // Socket options; each throws IOException naming the option when the OS refuses it.
    void setTcpNoDelay(bool on);
    bool getTcpNoDelay() const;
    void setKeepAlive(bool on);
    bool getKeepAlive() const;
    void setReceiveBufferSize(int bytes);
    int getReceiveBufferSize() const;
    void setSendBufferSize(int bytes);
    int getSendBufferSize() const;
    void setReuseAddress(bool on);
    bool getReuseAddress() const;
    // Urgent (out-of-band) data delivered inline with the normal stream.
    void setOobInline(bool on);
    bool getOobInline() const;
    // Lingering on close: on with the seconds (0 or more), or off; the getter answers -1 when off.
    void setSoLinger(bool on, int seconds);
    int getSoLinger() const;
    // The IP traffic class (IPv4 type-of-service byte, IPv6 traffic class); the OS keeps the two
    // ECN bits of an IPv4 TCP socket to itself.
    void setTrafficClass(int value);
    int getTrafficClass() const;
    // How long a blocking read waits (0: no limit, the default).
    void setReadTimeout(int millis);
    int getReadTimeout() const noexcept { return readTimeoutMillis_.load(); }

    // Internal: use open().
    struct Token {
        explicit Token() = default;
    };
    SocketChannel(Token, int fd, bool unixDomain, std::optional<InetAddress::Family> family);

protected:
    void wakeBlockedCalls(int fd) noexcept override;
    int translateReadyOps(bool readable, bool writable, bool errorOrHangup, int interest) const noexcept override;

private:
    friend class ServerSocketChannel;
    enum class State { Unconnected, Pending, Connected };

    void markConnected(int fd, std::optional<InetSocketAddress> remote);
    bool awaitEvent(short events, int timeoutMillis);

    const bool unix_;
    const std::optional<InetAddress::Family> family_;  // none for unix-domain
    std::atomic<State> state_{State::Unconnected};
    std::atomic<bool> inputShutdown_{false};
    std::atomic<bool> outputShutdown_{false};
    std::atomic<int> readTimeoutMillis_{0};
    mutable std::mutex addressMutex_;
    std::optional<InetSocketAddress> pendingRemote_;
    std::optional<InetSocketAddress> localAddress_;
    std::optional<InetSocketAddress> remoteAddress_;
};

// A listening socket. Created in blocking mode, with SO_REUSEADDR on.
class ServerSocketChannel : public SelectableChannel {
public:
    // An unbound TCP listening socket of that family. Throws IOException.
    static std::shared_ptr<ServerSocketChannel> open(InetAddress::Family family = InetAddress::Family::IPv4);
    // Bound to the address (port 0: a free port) and listening. Throws IOException
    // ("bind /127.0.0.1:22: Address already in use").
    static std::shared_ptr<ServerSocketChannel> open(const InetSocketAddress& local, int backlog = 50);
    // A unix-domain listening socket at the path (which must not exist; it is left behind on
    // close, for the owner to remove).
    static std::shared_ptr<ServerSocketChannel> openUnix(const std::filesystem::path& path, int backlog = 50);
    // An unbound unix-domain listening socket, in blocking mode; bind it with bindUnix.
    static std::shared_ptr<ServerSocketChannel> openUnix();

    ~ServerSocketChannel() override;

    int validOps() const noexcept override { return SelectionKey::OP_ACCEPT; }
    bool isUnixDomain() const noexcept { return unix_; }

    // Binds and listens; answers the bound port (the chosen one for port 0). A backlog below 1
    // means the OS's smallest queue. Throws IOException, IllegalStateException when bound.
    int bind(const InetSocketAddress& local, int backlog = 50);
    // The same for a unix-domain listener from openUnix(): the socket file is made at the path,
    // which must not exist.
    void bindUnix(const std::filesystem::path& path, int backlog = 50);
    bool isBound() const noexcept { return bound_.load(); }
    // The next waiting connection, as a connected socket in blocking mode; null when none is
    // waiting on a non-blocking listener. Blocking mode waits, at most the accept time-out when
    // one is set, then throws SocketTimeoutException("Accept timed out"). Throws IOException.
    std::shared_ptr<SocketChannel> accept();
    // The same with a time-out of this call only (0: no limit), leaving the listener's own alone.
    std::shared_ptr<SocketChannel> accept(int timeoutMillis);

    // Throw IllegalStateException when not bound or unix-domain, ClosedChannelException.
    InetSocketAddress getLocalAddress() const;
    int getLocalPort() const { return getLocalAddress().port; }

    // Before bind.
    void setReuseAddress(bool on);
    bool getReuseAddress() const;
    // Inherited by accepted sockets; set before bind for windows above 64 KiB.
    void setReceiveBufferSize(int bytes);
    int getReceiveBufferSize() const;
    // How long a blocking accept waits (0: no limit, the default). Throws IllegalArgumentException
    // when negative.
    void setAcceptTimeout(int millis);
    int getAcceptTimeout() const noexcept { return acceptTimeoutMillis_.load(); }

    // Internal: use open().
    struct Token {
        explicit Token() = default;
    };
    ServerSocketChannel(Token, int fd, bool unixDomain, std::optional<InetAddress::Family> family);

protected:
    void wakeBlockedCalls(int fd) noexcept override;

private:
    const bool unix_;
    const std::optional<InetAddress::Family> family_;
    std::atomic<bool> bound_{false};
    std::atomic<int> acceptTimeoutMillis_{0};
    mutable std::mutex addressMutex_;
    std::optional<InetSocketAddress> localAddress_;
};

}  // namespace platform
