#include "platform/Resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Environment.h"

namespace platform {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

class SystemResolver final : public Resolver {
protected:
    std::vector<InetAddress> lookup(const std::string& host) const override {
        ::addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
        ::addrinfo* found = nullptr;
        int rc;
        do {
            rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
        } while (rc == EAI_SYSTEM && errno == EINTR);
        if (rc != 0) {
            const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
            throw UnknownHostException(host + ": " + reason);
        }
        std::vector<InetAddress> addresses;
        for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
            std::optional<InetAddress> address;
            if (entry->ai_family == AF_INET) {
                const auto* in = reinterpret_cast<const ::sockaddr_in*>(entry->ai_addr);
                address =
                    InetAddress::fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4), host);
            } else if (entry->ai_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const ::sockaddr_in6*>(entry->ai_addr);
                address =
                    InetAddress::fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16), host);
            }
            if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end())
                addresses.push_back(std::move(*address));
        }
        ::freeaddrinfo(found);
        if (addresses.empty()) throw UnknownHostException(host + ": No address associated with hostname");
        return addresses;
    }
};

std::mutex& overrideMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

std::shared_ptr<const Resolver>& overrideSlot() {
    static auto* const slot = new std::shared_ptr<const Resolver>();
    return *slot;
}

}  // namespace

std::optional<InetAddress> InetAddress::parseLiteral(std::string_view text) {
    bool bracketed = false;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
        bracketed = true;
    }
    // inet_pton needs a terminated string; the longest literal (IPv6 with IPv4 tail) fits in 46.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    std::array<std::uint8_t, 16> bytes{};
    if (!bracketed && ::inet_pton(AF_INET, buffer, bytes.data()) == 1) return fromBytes(std::span(bytes.data(), 4));
    if (::inet_pton(AF_INET6, buffer, bytes.data()) == 1) return fromBytes(bytes);
    return std::nullopt;
}

InetAddress InetAddress::fromBytes(std::span<const std::uint8_t> bytes, std::optional<std::string> hostName) {
    std::array<std::uint8_t, 16> stored{};
    if (bytes.size() == 4) {
        std::copy(bytes.begin(), bytes.end(), stored.begin());
        return InetAddress(Family::IPv4, stored, std::move(hostName));
    }
    if (bytes.size() != 16)
        throw IllegalArgumentException("An IP address has 4 or 16 bytes, not " + std::to_string(bytes.size()));
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
        std::copy(bytes.begin() + 12, bytes.end(), stored.begin());
        return InetAddress(Family::IPv4, stored, std::move(hostName));
    }
    std::copy(bytes.begin(), bytes.end(), stored.begin());
    return InetAddress(Family::IPv6, stored, std::move(hostName));
}

InetAddress InetAddress::loopback(Family family) {
    std::array<std::uint8_t, 16> bytes{};
    if (family == Family::IPv4) {
        bytes[0] = 127;
        bytes[3] = 1;
    } else {
        bytes[15] = 1;
    }
    return InetAddress(family, bytes, std::nullopt);
}

InetAddress InetAddress::anyLocal(Family family) {
    return InetAddress(family, {}, std::nullopt);
}

std::string InetAddress::getHostAddress() const {
    char text[INET6_ADDRSTRLEN] = {};
    const int af = family_ == Family::IPv4 ? AF_INET : AF_INET6;
    if (::inet_ntop(af, bytes_.data(), text, sizeof text) == nullptr) throwErrno("inet_ntop", errno);
    return text;
}

std::string InetAddress::toString() const {
    return hostName_.value_or("") + "/" + getHostAddress();
}

bool InetAddress::isLoopbackAddress() const noexcept {
    if (family_ == Family::IPv4) return bytes_[0] == 127;
    return *this == loopback(Family::IPv6);
}

bool InetAddress::isAnyLocalAddress() const noexcept {
    const auto b = bytes();
    return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

std::size_t InetAddress::hash() const noexcept {
    std::size_t h = family_ == Family::IPv4 ? 4 : 6;
    for (std::uint8_t b : bytes())
        h = h * 131 + b;
    return h;
}

std::string InetSocketAddress::toString() const {
    const std::string numeric = address.getHostAddress();
    const std::string host = address.family() == InetAddress::Family::IPv6 ? "[" + numeric + "]" : numeric;
    return address.getHostName().value_or("") + "/" + host + ":" + std::to_string(port);
}

std::vector<InetAddress> Resolver::resolve(std::string_view host) const {
    // An empty name must not quietly mean "this host": a check on it would then pass as loopback.
    if (host.empty()) throw UnknownHostException("Empty host name");
    // A NUL would cut the name short on its way to the system resolver.
    if (host.find('\0') != std::string_view::npos) throw UnknownHostException("Invalid host name");
    if (auto literal = InetAddress::parseLiteral(host)) return {std::move(*literal)};
    if (equalsIgnoreCase(host, "localhost")) {
        const std::array<std::uint8_t, 4> v4{127, 0, 0, 1};
        std::array<std::uint8_t, 16> v6{};
        v6[15] = 1;
        return {InetAddress::fromBytes(v4, std::string(host)), InetAddress::fromBytes(v6, std::string(host))};
    }
    std::vector<InetAddress> addresses = lookup(std::string(host));
    if (addresses.empty()) throw UnknownHostException(std::string(host) + ": No address associated with hostname");
    return addresses;
}

std::shared_ptr<const Resolver> Resolver::system() {
    static auto* const resolver = [] {
        const std::optional<std::string> file = getEnv(HOSTS_FILE_ENVIRONMENT);
        if (file && !file->empty())
            return new std::shared_ptr<const Resolver>(std::make_shared<HostsFileResolver>(*file));
        return new std::shared_ptr<const Resolver>(std::make_shared<SystemResolver>());
    }();
    return *resolver;
}

std::shared_ptr<const Resolver> Resolver::current() {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideSlot()) return overrideSlot();
    }
    return system();
}

std::shared_ptr<const Resolver> Resolver::setOverride(std::shared_ptr<const Resolver> resolver) {
    std::lock_guard lock(overrideMutex());
    std::swap(overrideSlot(), resolver);
    return resolver;
}

std::vector<InetAddress> resolveHost(std::string_view host) {
    return Resolver::current()->resolve(host);
}

InetAddress resolveFirstAddress(std::string_view host) {
    return Resolver::current()->resolveFirst(host);
}

std::vector<InetAddress> localInterfaceAddresses() {
    std::vector<InetAddress> addresses;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const struct sockaddr* address = entry->ifa_addr;
        if (!address) continue;
        if (address->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(address);
            addresses.push_back(
                InetAddress::fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in->sin_addr), 4)));
        } else if (address->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
            addresses.push_back(
                InetAddress::fromBytes(std::span(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16)));
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

StaticResolver::StaticResolver(std::map<std::string, std::vector<std::string>> table) {
    for (auto& [name, addresses] : table)
        add(name, std::move(addresses));
}

StaticResolver& StaticResolver::add(std::string_view name, std::vector<std::string> addresses) {
    std::vector<InetAddress> parsed;
    for (const std::string& text : addresses) {
        auto literal = InetAddress::parseLiteral(text);
        if (!literal) throw IllegalArgumentException("Not an IP address literal: " + text);
        parsed.push_back(InetAddress::fromBytes(literal->bytes(), std::string(name)));
    }
    table_.insert_or_assign(toLower(name), std::move(parsed));
    return *this;
}

std::vector<InetAddress> StaticResolver::lookup(const std::string& host) const {
    auto it = table_.find(toLower(host));
    if (it == table_.end() || it->second.empty()) throw UnknownHostException(host + ": Name or service not known");
    std::vector<InetAddress> addresses;
    for (const InetAddress& address : it->second)
        addresses.push_back(InetAddress::fromBytes(address.bytes(), host));
    return addresses;
}

HostsFileResolver::HostsFileResolver(std::filesystem::path file) : file_(std::move(file)) {}

std::vector<InetAddress> HostsFileResolver::lookup(const std::string& host) const {
    std::optional<std::vector<std::string>> answers = answersOf(host);
    if (!answers) return SystemResolver().resolve(host);
    std::size_t turn;
    {
        std::lock_guard lock(mutex_);
        turn = lookups_[toLower(host)]++;
    }
    if (answers->empty()) throw UnknownHostException(host + ": Name or service not known");
    std::vector<InetAddress> addresses;
    std::stringstream answer((*answers)[std::min(turn, answers->size() - 1)]);
    for (std::string text; std::getline(answer, text, ',');) {
        auto literal = InetAddress::parseLiteral(text);
        if (!literal)
            throw UnknownHostException(host + ": Not an IP address literal in " + file_.string() + ": " + text);
        addresses.push_back(InetAddress::fromBytes(literal->bytes(), host));
    }
    if (addresses.empty()) throw UnknownHostException(host + ": Name or service not known");
    return addresses;
}

std::optional<std::vector<std::string>> HostsFileResolver::answersOf(const std::string& host) const {
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
        std::stringstream fields(line);
        std::string name;
        if (!(fields >> name) || name.front() == '#' || !equalsIgnoreCase(name, host)) continue;
        std::vector<std::string> answers;
        for (std::string answer; fields >> answer;)
            answers.push_back(answer);
        return answers;
    }
    return std::nullopt;
}

ScopedResolver::ScopedResolver(std::shared_ptr<const Resolver> resolver)
    : previous_(Resolver::setOverride(std::move(resolver))) {}

ScopedResolver::~ScopedResolver() {
    Resolver::setOverride(std::move(previous_));
}

}  // namespace platform
