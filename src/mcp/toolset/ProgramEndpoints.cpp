#include "mcp/toolset/ProgramEndpoints.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

namespace mcp::toolset {
namespace {

std::mutex& portsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<int>& ports() {
    static std::vector<int> listening;
    return listening;
}

bool listensOn(int port) {
    std::lock_guard lock(portsMutex());
    return std::find(ports().begin(), ports().end(), port) != ports().end();
}

// Interfaces are listed at each check: an address added after start reaches the program as well.
bool reachesThisMachine(const platform::InetAddress& address) {
    if (address.isLoopbackAddress() || address.isAnyLocalAddress()) return true;
    const std::vector<platform::InetAddress> own = platform::localInterfaceAddresses();
    return std::find(own.begin(), own.end(), address) != own.end();
}

}  // namespace

void ProgramEndpoints::addListeningPort(int port) {
    if (port <= 0) return;
    std::lock_guard lock(portsMutex());
    ports().push_back(port);
}

void ProgramEndpoints::removeListeningPort(int port) {
    std::lock_guard lock(portsMutex());
    auto it = std::find(ports().begin(), ports().end(), port);
    if (it != ports().end()) ports().erase(it);
}

std::optional<std::string> ProgramEndpoints::refusal(const platform::InetAddress& address, int port,
                                                     std::string_view what) {
    if (!listensOn(port) || !reachesThisMachine(address)) return std::nullopt;
    return std::string(what) + " names this program's own listening port (" + address.getHostAddress() + ":" +
           std::to_string(port) + "), which tools may not connect to";
}

bool ProgramEndpoints::isThisMachine(const platform::InetAddress& address) {
    return reachesThisMachine(address);
}

std::optional<std::string> ProgramEndpoints::listenerRefusal(int port, std::string_view what) {
    if (!listensOn(port)) return std::nullopt;
    return std::string(what) + " names this program's own listening port (" + std::to_string(port) +
           "), which tools may not listen on";
}

std::vector<platform::InetAddress> ProgramEndpoints::judgedAddresses(std::string_view host, int port,
                                                                     std::string_view what) {
    std::vector<platform::InetAddress> addresses;
    try {
        addresses = platform::resolveHost(host);
    } catch (const platform::UnknownHostException& e) {
        throw platform::UnknownHostException(std::string(what) + " cannot be resolved: " + e.what(),
                                             std::current_exception());
    }
    for (const platform::InetAddress& address : addresses)
        if (auto refused = refusal(address, port, what)) throw platform::IllegalArgumentException(*refused);
    return addresses;
}

}  // namespace mcp::toolset
