#pragma once
// IP addresses and host-name resolution. Every resolution in the program goes through
// Resolver::current(), so tests can install their own table (the test machines have no DNS).
//
// Literal addresses and "localhost" never reach a lookup: literals answer themselves and
// "localhost" answers 127.0.0.1 then ::1, whatever resolver is installed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Errors.h"

namespace platform {

// A host name that cannot be resolved; the message names the host and the reason.
class UnknownHostException : public IOException {
public:
    explicit UnknownHostException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : IOException(message, std::move(cause)) {}
};

// An IPv4 or IPv6 address, with the host name it was resolved from when there was one. Equality
// and hashing look at the address only, never at the name. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is kept as the IPv4 address, so one client is one key whichever socket
// family it arrived on. Scope ids of link-local addresses are not kept.
class InetAddress {
public:
    enum class Family { IPv4, IPv6 };

    // Dotted-quad IPv4 or IPv6 text (optionally in brackets); nullopt when the text is not a
    // literal. Never looks anything up.
    static std::optional<InetAddress> parseLiteral(std::string_view text);
    // From 4 or 16 bytes in network order. Throws IllegalArgumentException for another length.
    static InetAddress fromBytes(std::span<const std::uint8_t> bytes,
                                 std::optional<std::string> hostName = std::nullopt);
    static InetAddress loopback(Family family = Family::IPv4);
    static InetAddress anyLocal(Family family = Family::IPv4);

    Family family() const noexcept { return family_; }
    // 4 bytes for IPv4, 16 for IPv6, network order.
    std::span<const std::uint8_t> bytes() const noexcept {
        return {bytes_.data(), family_ == Family::IPv4 ? std::size_t{4} : std::size_t{16}};
    }
    // The numeric text: "192.0.2.1", "2001:db8::1" (compressed, lower case).
    std::string getHostAddress() const;
    // The name the address was resolved from; absent for a literal.
    const std::optional<std::string>& getHostName() const noexcept { return hostName_; }
    // The descriptive text: the host name when known, "/", the numeric text ("localhost/127.0.0.1",
    // "/192.0.2.1").
    std::string toString() const;

    // 127.0.0.0/8 or ::1.
    bool isLoopbackAddress() const noexcept;
    // 0.0.0.0 or ::.
    bool isAnyLocalAddress() const noexcept;

    bool operator==(const InetAddress& other) const noexcept {
        return family_ == other.family_ && bytes_ == other.bytes_;
    }
    std::size_t hash() const noexcept;

private:
    InetAddress(Family family, const std::array<std::uint8_t, 16>& bytes, std::optional<std::string> hostName)
        : family_(family), bytes_(bytes), hostName_(std::move(hostName)) {}

    Family family_;
    std::array<std::uint8_t, 16> bytes_;  // unused tail is zero for IPv4
    std::optional<std::string> hostName_;
};

// An address and a port, as a socket reports its ends.
struct InetSocketAddress {
    InetAddress address;
    int port = 0;
    // "/192.0.2.1:22"; IPv6 numeric text in brackets: "/[::1]:22".
    std::string toString() const;
};

class Resolver {
public:
    virtual ~Resolver() = default;

    // Every address of the host text, in preference order, never empty. Literals and "localhost"
    // (any letter case) are answered without a lookup. Throws UnknownHostException when the text
    // is empty or names nothing. Thread-safe.
    std::vector<InetAddress> resolve(std::string_view host) const;
    // The first address of resolve.
    InetAddress resolveFirst(std::string_view host) const { return resolve(host).front(); }

    // The resolver of the operating system (getaddrinfo). Process-wide; never destroyed. When
    // HOSTS_FILE_ENVIRONMENT names a file at the first call, the names that file lists are
    // answered from it first (HostsFileResolver).
    static std::shared_ptr<const Resolver> system();
    static constexpr std::string_view HOSTS_FILE_ENVIRONMENT = "TOLVANE_HOSTS_FILE";
    // The resolver the program uses: the installed override, else system(). Thread-safe.
    static std::shared_ptr<const Resolver> current();
    // Installs a process-wide override, or removes it when given null, and answers the earlier
    // override (null when there was none); for tests.
    static std::shared_ptr<const Resolver> setOverride(std::shared_ptr<const Resolver> resolver);

protected:
    // Looks up a host name that is neither a literal nor "localhost". Answers at least one
    // address or throws UnknownHostException.
    virtual std::vector<InetAddress> lookup(const std::string& host) const = 0;
};

// Shorthands for Resolver::current().
std::vector<InetAddress> resolveHost(std::string_view host);
InetAddress resolveFirstAddress(std::string_view host);

// The addresses of this machine's network interfaces, loopback included, as the system lists
// them now; empty when it cannot list them.
std::vector<InetAddress> localInterfaceAddresses();

// A fixed table of names, for tests: a name not in the table fails as unknown without any
// lookup. Names are matched ignoring letter case.
class StaticResolver : public Resolver {
public:
    StaticResolver() = default;
    explicit StaticResolver(std::map<std::string, std::vector<std::string>> table);
    // Adds or replaces a name; the addresses are literals. Throws IllegalArgumentException for
    // text that is not a literal. Not for use while others resolve through this object.
    StaticResolver& add(std::string_view name, std::vector<std::string> addresses);

protected:
    std::vector<InetAddress> lookup(const std::string& host) const override;

private:
    std::map<std::string, std::vector<InetAddress>, std::less<>> table_;
};

// Names pinned in a file, before the system's resolver; what system() answers when
// Resolver::HOSTS_FILE_ENVIRONMENT names a file. Each line is a name and one or more answers, each
// answer a comma-separated list of literals; "#" starts a comment line. The n-th lookup of a name
// through this object gets the n-th answer and every later one the last, so a test can play a
// name whose answer changes between two lookups without waiting on a clock; a name listed with
// no answer does not resolve. The file is read at every lookup; a name it does not list goes to
// the system.
class HostsFileResolver : public Resolver {
public:
    explicit HostsFileResolver(std::filesystem::path file);

protected:
    std::vector<InetAddress> lookup(const std::string& host) const override;

private:
    std::optional<std::vector<std::string>> answersOf(const std::string& host) const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::size_t> lookups_;  // guarded by mutex_
};

// Installs a resolver as the process-wide override for the life of a scope and restores the
// earlier override afterwards; for tests.
class ScopedResolver {
public:
    explicit ScopedResolver(std::shared_ptr<const Resolver> resolver);
    ~ScopedResolver();
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;

private:
    std::shared_ptr<const Resolver> previous_;
};

}  // namespace platform

template <>
struct std::hash<platform::InetAddress> {
    std::size_t operator()(const platform::InetAddress& address) const noexcept { return address.hash(); }
};
