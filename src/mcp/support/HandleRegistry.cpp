#include "mcp/support/HandleRegistry.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpClient.h"
#include "client/sftp/SftpHandle.h"
#include "client/shell/ExpectShell.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/logger/Log.h"
#include "common/util/Uuid.h"
#include "platform/Errors.h"
#include "platform/Memory.h"
#include "platform/Socket.h"

namespace mcp::support {
namespace {

using common::logger::Log;

constexpr std::string_view SSH_PREFIX = "ssh";
constexpr std::string_view SHELL_PREFIX = "shell";
constexpr std::string_view EXPECT_SHELL_PREFIX = "expectshell";
constexpr std::string_view SFTP_PREFIX = "sftp";
constexpr std::string_view SFTP_FILE_PREFIX = "sftpfile";
constexpr std::string_view TUNNEL_PREFIX = "tunnel";
constexpr std::string_view SOCKET_PREFIX = "socket";
constexpr std::string_view SOCKET_LISTENER_PREFIX = "socketlistener";

constexpr std::string_view EXPECT_SHELL_HANDLE = "expectShellHandle";
constexpr std::string_view SHELL_HANDLE = "shellHandle";
constexpr std::string_view SSH_HANDLE = "sshHandle";
constexpr std::string_view SFTP_HANDLE = "sftpHandle";
constexpr std::string_view SFTP_FILE_HANDLE = "sftpFileHandle";
constexpr std::string_view TUNNEL_HANDLE = "tunnelHandle";

// ISO-8601 in UTC with a Z, and as many fraction digits (none, 3, 6 or 9) as the instant needs.
std::string isoInstant(HandleRegistry::Timestamp time) {
    using namespace std::chrono;
    const auto nanos = duration_cast<nanoseconds>(time.time_since_epoch());
    const auto day = floor<days>(nanos);
    const year_month_day date{sys_days{day}};
    const auto inDay = nanos - day;
    const auto h = duration_cast<hours>(inDay);
    const auto m = duration_cast<minutes>(inDay - h);
    const auto s = duration_cast<seconds>(inDay - h - m);
    const auto fraction = (inDay - h - m - s).count();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(h.count()),
                  static_cast<int>(m.count()), static_cast<long long>(s.count()));
    std::string out = text;
    if (fraction != 0) {
        char digits[32];
        if (fraction % 1'000'000 == 0)
            std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(fraction / 1'000'000));
        else if (fraction % 1'000 == 0)
            std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction / 1'000));
        else
            std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
        out += digits;
    }
    return out + "Z";
}

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

// How each kind's object is closed: a tunnel with its open connections, an expect shell by its
// own close (the channel under it belongs to its shell entry), everything else by its close.
void closeObject(common::forwarding::ForwardingHandle& tunnel) {
    tunnel.close(true);
}
void closeObject(client::shell::ExpectShell& expectShell) {
    expectShell.close();
}
void closeObject(client::SessionChannelNG& shell) {
    shell.close();
}
void closeObject(client::SshClient& ssh) {
    ssh.close();
}
void closeObject(client::sftp::SftpClient& sftp) {
    sftp.close();
}
void closeObject(client::sftp::SftpHandle& file) {
    file.close();
}
void closeObject(platform::SocketChannel& socket) {
    socket.close();
}
void closeObject(platform::ServerSocketChannel& listener) {
    listener.close();
}

}  // namespace

struct HandleRegistry::Impl {
    template <typename T>
    struct Entry {
        std::shared_ptr<T> object;
        Timestamp createdAt{};
        // Registration order, so listings and cascades run oldest first.
        std::uint64_t order = 0;
        // The SSH id of a shell, SFTP client or tunnel; the shell id of an expect shell; the SFTP
        // id of an SFTP file.
        std::optional<std::string> owner{};
        bool interactive = false;
        // Expect shells made by su: the expect shell it ran in, and the su command.
        std::optional<std::string> parent{};
        std::optional<std::string> suCommand{};
    };
    template <typename T>
    using Kind = std::unordered_map<std::string, Entry<T>>;

    // Guards every map and the order counter. Nothing that may block (a close, a network call,
    // another object's lock) runs while it is held.
    mutable std::mutex mutex;
    std::uint64_t nextOrder = 0;
    Kind<client::SshClient> sshClients;
    Kind<client::SessionChannelNG> shells;
    Kind<client::shell::ExpectShell> expectShells;
    Kind<client::sftp::SftpClient> sftpClients;
    Kind<client::sftp::SftpHandle> sftpFiles;
    Kind<common::forwarding::ForwardingHandle> tunnels;
    Kind<platform::SocketChannel> sockets;
    Kind<platform::ServerSocketChannel> socketListeners;
    // How ids were closed, when their close gave a cause; the oldest goes first past the limit.
    std::unordered_map<std::string, std::string> closeCauses;
    std::deque<std::string> closeCauseOrder;

    // Call with the lock held.
    void noteCauseLocked(const std::string& id, const std::string& cause) {
        if (cause.empty()) return;
        if (!closeCauses.insert_or_assign(id, cause).second) return;
        closeCauseOrder.push_back(id);
        if (closeCauseOrder.size() > CLOSE_CAUSES_KEPT) {
            closeCauses.erase(closeCauseOrder.front());
            closeCauseOrder.pop_front();
        }
    }

    // Stores the entry under a new id. Call with the lock held.
    template <typename T>
    std::string putLocked(Kind<T>& kind, std::string_view prefix, Entry<T> entry) {
        std::string id = std::string(prefix) + "-" + common::util::Uuid::randomV4();
        entry.createdAt = std::chrono::system_clock::now();
        entry.order = nextOrder++;
        kind.emplace(id, std::move(entry));
        return id;
    }

    template <typename T>
    std::string put(Kind<T>& kind, std::string_view prefix, Entry<T> entry) {
        if (!entry.object)
            throw platform::IllegalArgumentException("Cannot register a null " + std::string(prefix) + " object");
        std::lock_guard lock(mutex);
        return putLocked(kind, prefix, std::move(entry));
    }

    template <typename T>
    std::shared_ptr<T> find(const Kind<T>& kind, const std::string& id) const {
        std::lock_guard lock(mutex);
        auto it = kind.find(id);
        return it == kind.end() ? nullptr : it->second.object;
    }

    // Removes the entry, when it is still the one that was looked up, without closing it.
    template <typename T>
    void dropIfSame(Kind<T>& kind, const std::string& id, const std::shared_ptr<T>& object) {
        std::lock_guard lock(mutex);
        auto it = kind.find(id);
        if (it != kind.end() && it->second.object == object) kind.erase(it);
    }

    // Removes the entry and hands it over: of several threads taking one id, exactly one gets it.
    // The cause, when there is one, is recorded with it: before the object closes, so whatever
    // its close wakes finds it.
    template <typename T>
    std::optional<Entry<T>> take(Kind<T>& kind, const std::string& id, const std::string& cause = {}) {
        std::lock_guard lock(mutex);
        auto it = kind.find(id);
        if (it == kind.end()) return std::nullopt;
        Entry<T> entry = std::move(it->second);
        kind.erase(it);
        noteCauseLocked(id, cause);
        return entry;
    }

    // Closes a taken entry's object, outside the lock. A failure leaves the entry removed and
    // answers false: the agent asked for the handle to go, and it has gone.
    template <typename T>
    static bool closeTaken(const std::optional<Entry<T>>& entry, const std::string& id) {
        if (!entry) return false;
        try {
            closeObject(*entry->object);
            return true;
        } catch (const std::exception& e) {
            // Closing must reach every entry: note the failure and go on.
            Log::debug("Closing handle {} failed: {}", id, e.what());
        } catch (...) {
            Log::debug("Closing handle {} failed", id);
        }
        return false;
    }

    template <typename T>
    bool closeAndRemove(Kind<T>& kind, const std::string& id, const std::string& cause = {}) {
        return closeTaken(take(kind, id, cause), id);
    }

    // An SFTP client after its files: their CLOSE requests need the SFTP channel still open.
    bool closeSftpTree(const std::string& id, const std::string& cause) {
        for (const auto& fileId : ownedBy(sftpFiles, id))
            closeAndRemove(sftpFiles, fileId, cause);
        return closeAndRemove(sftpClients, id, cause);
    }

    // The ids whose owner is `ownerId`, oldest first; collected whole before any is closed.
    template <typename T>
    std::vector<std::string> ownedBy(const Kind<T>& kind, const std::string& ownerId) const {
        std::vector<std::pair<std::uint64_t, std::string>> found;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, entry] : kind)
                if (entry.owner == ownerId) found.emplace_back(entry.order, id);
        }
        return sortedIds(std::move(found));
    }

    template <typename T>
    std::vector<std::string> idsOf(const Kind<T>& kind) const {
        std::vector<std::pair<std::uint64_t, std::string>> found;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, entry] : kind)
                found.emplace_back(entry.order, id);
        }
        return sortedIds(std::move(found));
    }

    static std::vector<std::string> sortedIds(std::vector<std::pair<std::uint64_t, std::string>> found) {
        std::sort(found.begin(), found.end());
        std::vector<std::string> ids;
        ids.reserve(found.size());
        for (auto& [order, id] : found)
            ids.push_back(std::move(id));
        return ids;
    }

    // id, object and creation time of every entry, oldest first.
    template <typename T>
    std::vector<std::tuple<std::string, std::shared_ptr<T>, Timestamp>> entriesOf(const Kind<T>& kind) const {
        std::vector<std::tuple<std::uint64_t, std::string, std::shared_ptr<T>, Timestamp>> found;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, entry] : kind)
                found.emplace_back(entry.order, id, entry.object, entry.createdAt);
        }
        std::sort(found.begin(), found.end(),
                  [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        std::vector<std::tuple<std::string, std::shared_ptr<T>, Timestamp>> entries;
        entries.reserve(found.size());
        for (auto& [order, id, object, createdAt] : found)
            entries.emplace_back(std::move(id), std::move(object), createdAt);
        return entries;
    }

    // The SSH id a shell, expect shell, SFTP client, SFTP file or tunnel was made from. Call with
    // the lock held.
    std::optional<std::string> sshOfLocked(const std::string& id) const {
        if (auto it = shells.find(id); it != shells.end()) return it->second.owner;
        if (auto it = expectShells.find(id); it != expectShells.end() && it->second.owner) {
            auto shell = shells.find(*it->second.owner);
            if (shell != shells.end()) return shell->second.owner;
        }
        if (auto it = sftpClients.find(id); it != sftpClients.end()) return it->second.owner;
        if (auto it = tunnels.find(id); it != tunnels.end()) return it->second.owner;
        if (auto it = sftpFiles.find(id); it != sftpFiles.end() && it->second.owner) {
            auto sftp = sftpClients.find(*it->second.owner);
            if (sftp != sftpClients.end()) return sftp->second.owner;
        }
        return std::nullopt;
    }
};

HandleRegistry::HandleRegistry() : impl_(std::make_unique<Impl>()) {}

HandleRegistry::~HandleRegistry() {
    try {
        close();
    } catch (const std::exception& e) {
        // A destructor must not throw; close itself swallows every object's failure.
        Log::debug("Closing the handle registry failed: {}", e.what());
    }
}

// ---- Registration.

std::string HandleRegistry::registerSsh(std::shared_ptr<client::SshClient> client) {
    return impl_->put(impl_->sshClients, SSH_PREFIX, {.object = std::move(client)});
}

std::string HandleRegistry::registerShell(std::shared_ptr<client::SessionChannelNG> shell,
                                          const std::optional<std::string>& sshId, bool interactive) {
    return impl_->put(impl_->shells, SHELL_PREFIX,
                      {.object = std::move(shell), .owner = sshId, .interactive = interactive});
}

std::string HandleRegistry::registerExpectShell(std::shared_ptr<client::shell::ExpectShell> expectShell,
                                                const std::optional<std::string>& shellId) {
    return impl_->put(impl_->expectShells, EXPECT_SHELL_PREFIX, {.object = std::move(expectShell), .owner = shellId});
}

std::string HandleRegistry::registerChildExpectShell(std::shared_ptr<client::shell::ExpectShell> expectShell,
                                                     const std::string& parentId,
                                                     const std::optional<std::string>& suCommand) {
    if (!expectShell) throw platform::IllegalArgumentException("Cannot register a null expectshell object");
    std::lock_guard lock(impl_->mutex);
    // Checked and stored under one lock: a parent closed meanwhile cannot gain a child.
    auto parent = impl_->expectShells.find(parentId);
    if (parent == impl_->expectShells.end())
        throw platform::IllegalArgumentException("Unknown expectShellHandle: " + parentId);
    Impl::Entry<client::shell::ExpectShell> entry{
        .object = std::move(expectShell), .owner = parent->second.owner, .parent = parentId, .suCommand = suCommand};
    return impl_->putLocked(impl_->expectShells, EXPECT_SHELL_PREFIX, std::move(entry));
}

std::string HandleRegistry::registerSftp(std::shared_ptr<client::sftp::SftpClient> sftp,
                                         const std::optional<std::string>& sshId) {
    return impl_->put(impl_->sftpClients, SFTP_PREFIX, {.object = std::move(sftp), .owner = sshId});
}

std::string HandleRegistry::registerSftpFile(std::shared_ptr<client::sftp::SftpHandle> file,
                                             const std::optional<std::string>& sftpId) {
    return impl_->put(impl_->sftpFiles, SFTP_FILE_PREFIX, {.object = std::move(file), .owner = sftpId});
}

std::string HandleRegistry::registerTunnel(std::shared_ptr<common::forwarding::ForwardingHandle> tunnel,
                                           const std::optional<std::string>& sshId) {
    return impl_->put(impl_->tunnels, TUNNEL_PREFIX, {.object = std::move(tunnel), .owner = sshId});
}

std::string HandleRegistry::registerSocket(std::shared_ptr<platform::SocketChannel> socket) {
    return impl_->put(impl_->sockets, SOCKET_PREFIX, {.object = std::move(socket)});
}

std::string HandleRegistry::registerSocketListener(std::shared_ptr<platform::ServerSocketChannel> listener) {
    return impl_->put(impl_->socketListeners, SOCKET_LISTENER_PREFIX, {.object = std::move(listener)});
}

// ---- Lookups.

std::shared_ptr<client::SshClient> HandleRegistry::ssh(const std::string& id) {
    return impl_->find(impl_->sshClients, id);
}

std::shared_ptr<client::SessionChannelNG> HandleRegistry::shell(const std::string& id) {
    auto channel = impl_->find(impl_->shells, id);
    if (channel && channel->isClosed()) {
        // Gone on its own: forget it, and leave its expect shells registered with their owner id.
        impl_->dropIfSame(impl_->shells, id, channel);
        return nullptr;
    }
    return channel;
}

std::shared_ptr<client::SessionChannelNG> HandleRegistry::shellEvenIfClosed(const std::string& id) {
    return impl_->find(impl_->shells, id);
}

std::shared_ptr<client::shell::ExpectShell> HandleRegistry::expectShell(const std::string& id) {
    auto expect = impl_->find(impl_->expectShells, id);
    if (expect && expect->isClosed()) {
        impl_->dropIfSame(impl_->expectShells, id, expect);
        return nullptr;
    }
    return expect;
}

std::shared_ptr<client::sftp::SftpClient> HandleRegistry::sftp(const std::string& id) {
    return impl_->find(impl_->sftpClients, id);
}

std::shared_ptr<client::sftp::SftpHandle> HandleRegistry::sftpFile(const std::string& id) {
    return impl_->find(impl_->sftpFiles, id);
}

std::shared_ptr<platform::SocketChannel> HandleRegistry::socket(const std::string& id) {
    return impl_->find(impl_->sockets, id);
}

std::shared_ptr<platform::ServerSocketChannel> HandleRegistry::socketListener(const std::string& id) {
    return impl_->find(impl_->socketListeners, id);
}

bool HandleRegistry::isInteractiveShell(const std::optional<std::string>& shellId) const {
    if (!shellId) return false;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->shells.find(*shellId);
    return it != impl_->shells.end() && it->second.interactive;
}

std::optional<std::string> HandleRegistry::sshHandleOf(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sshOfLocked(id);
}

// ---- Closing.

bool HandleRegistry::closeSsh(const std::string& id) {
    return closeSsh(id, CloseCause{});
}

bool HandleRegistry::closeSsh(const std::string& id, const CloseCause& cause) {
    const CloseCause along{cause.dependants, cause.dependants};
    // Everything made over the client goes before it, while its connection is still up.
    for (const auto& shellId : impl_->ownedBy(impl_->shells, id))
        closeShell(shellId, along);
    for (const auto& sftpId : impl_->ownedBy(impl_->sftpClients, id))
        impl_->closeSftpTree(sftpId, cause.dependants);
    for (const auto& tunnelId : impl_->ownedBy(impl_->tunnels, id))
        impl_->closeAndRemove(impl_->tunnels, tunnelId, cause.dependants);
    const bool closed = impl_->closeAndRemove(impl_->sshClients, id, cause.handle);
    bool lastOne = false;
    {
        std::lock_guard lock(impl_->mutex);
        lastOne = closed && impl_->sshClients.empty();
    }
    // The load that needed the memory has ended with the last connection: what the allocator
    // still holds free goes back to the OS, not kept for a peak that may not come again.
    if (lastOne) platform::releaseFreeMemory();
    return closed;
}

bool HandleRegistry::closeShell(const std::string& id) {
    return closeShell(id, CloseCause{});
}

bool HandleRegistry::closeShell(const std::string& id, const CloseCause& cause) {
    for (const auto& expectId : impl_->ownedBy(impl_->expectShells, id))
        impl_->closeAndRemove(impl_->expectShells, expectId, cause.dependants);
    return impl_->closeAndRemove(impl_->shells, id, cause.handle);
}

bool HandleRegistry::closeExpectShell(const std::string& id) {
    return closeExpectShell(id, CloseCause{});
}

bool HandleRegistry::closeExpectShell(const std::string& id, const CloseCause& cause) {
    auto entry = impl_->take(impl_->expectShells, id, cause.handle);
    const std::optional<std::string> shellId = entry ? entry->owner : std::nullopt;
    const bool closed = Impl::closeTaken(entry, id);
    // An expect shell owns its session: ending it ends the shell and every expect shell on it.
    if (shellId) closeShell(*shellId, CloseCause{cause.dependants, cause.dependants});
    return closed;
}

bool HandleRegistry::closeExpectShellOnly(const std::string& id) {
    return impl_->closeAndRemove(impl_->expectShells, id);
}

bool HandleRegistry::closeSftp(const std::string& id) {
    return impl_->closeSftpTree(id, {});
}

bool HandleRegistry::closeSftpFile(const std::string& id) {
    return impl_->closeAndRemove(impl_->sftpFiles, id);
}

bool HandleRegistry::closeTunnel(const std::string& id) {
    return impl_->closeAndRemove(impl_->tunnels, id);
}

bool HandleRegistry::closeSocket(const std::string& id) {
    return impl_->closeAndRemove(impl_->sockets, id);
}

bool HandleRegistry::closeSocketListener(const std::string& id) {
    return impl_->closeAndRemove(impl_->socketListeners, id);
}

void HandleRegistry::close() {
    close(std::string());
}

void HandleRegistry::close(const std::string& because) {
    const CloseCause cause{because, because};
    // Dependants before their owners; each kind's ids are taken as they stand when its turn comes.
    for (const auto& id : impl_->idsOf(impl_->expectShells))
        impl_->closeAndRemove(impl_->expectShells, id, because);
    for (const auto& id : impl_->idsOf(impl_->shells))
        closeShell(id, cause);
    for (const auto& id : impl_->idsOf(impl_->sshClients))
        closeSsh(id, cause);
    for (const auto& id : impl_->idsOf(impl_->sftpClients))
        impl_->closeSftpTree(id, because);
    for (const auto& id : impl_->idsOf(impl_->sftpFiles))
        impl_->closeAndRemove(impl_->sftpFiles, id, because);
    for (const auto& id : impl_->idsOf(impl_->tunnels))
        impl_->closeAndRemove(impl_->tunnels, id, because);
    for (const auto& id : impl_->idsOf(impl_->sockets))
        impl_->closeAndRemove(impl_->sockets, id, because);
    for (const auto& id : impl_->idsOf(impl_->socketListeners))
        impl_->closeAndRemove(impl_->socketListeners, id, because);
}

std::optional<std::string> HandleRegistry::closedAs(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->closeCauses.find(id);
    if (it == impl_->closeCauses.end()) return std::nullopt;
    return it->second;
}

// ---- Derived views.

std::optional<std::string_view> HandleRegistry::handleArgumentOf(HandleKind kind) {
    switch (kind) {
        case HandleKind::SSH:
            return SSH_HANDLE;
        case HandleKind::SHELL:
            return SHELL_HANDLE;
        case HandleKind::EXPECT_SHELL:
            return EXPECT_SHELL_HANDLE;
        case HandleKind::SFTP:
            return SFTP_HANDLE;
        case HandleKind::SFTP_FILE:
            return SFTP_FILE_HANDLE;
        case HandleKind::TUNNEL:
            return TUNNEL_HANDLE;
        case HandleKind::NONE:
            break;
    }
    return std::nullopt;
}

std::optional<std::string> HandleRegistry::handleArg(const Json& arguments, const std::string& key) {
    if (!arguments.is_object()) return std::nullopt;
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (isBlank(text)) return std::nullopt;
    return text;
}

std::optional<ExecutionContext> HandleRegistry::executionContext(HandleKind kind, const Json& arguments) {
    const auto argument = handleArgumentOf(kind);
    if (!argument) return std::nullopt;
    const auto id = handleArg(arguments, std::string(*argument));
    if (!id) return std::nullopt;

    ExecutionContext context;
    std::optional<std::string> sshId;
    std::shared_ptr<client::shell::ExpectShell> expect;
    std::shared_ptr<client::SshClient> ssh;
    {
        std::lock_guard lock(impl_->mutex);
        if (*argument == EXPECT_SHELL_HANDLE) {
            auto it = impl_->expectShells.find(*id);
            if (it == impl_->expectShells.end()) return std::nullopt;
            expect = it->second.object;
            // su commands from this expect shell outwards; a parent already closed ends the walk.
            std::unordered_set<std::string> seen;
            for (auto current = impl_->expectShells.find(*id);
                 current != impl_->expectShells.end() && seen.insert(current->first).second;) {
                if (current->second.suCommand) context.privilegeChain.push_back(*current->second.suCommand);
                if (!current->second.parent) break;
                current = impl_->expectShells.find(*current->second.parent);
            }
            if (it->second.owner) {
                auto shell = impl_->shells.find(*it->second.owner);
                if (shell != impl_->shells.end()) sshId = shell->second.owner;
            }
            context.persistentShell = true;
            context.sessionId = *id;
        } else if (*argument == SHELL_HANDLE) {
            auto it = impl_->shells.find(*id);
            if (it == impl_->shells.end()) return std::nullopt;
            sshId = it->second.owner;
            context.persistentShell = it->second.interactive;
            context.sessionId = *id;
        } else {
            // An SSH handle, or a handle made over one: the context is that SSH client's.
            if (*argument == SSH_HANDLE) {
                sshId = *id;
            } else {
                // Each argument names one kind: an SFTP file id is no SFTP client.
                const bool known = *argument == SFTP_HANDLE        ? impl_->sftpClients.contains(*id)
                                   : *argument == SFTP_FILE_HANDLE ? impl_->sftpFiles.contains(*id)
                                                                   : impl_->tunnels.contains(*id);
                if (!known) return std::nullopt;
                sshId = impl_->sshOfLocked(*id);
            }
            // As for an unknown "sshHandle": without its registered SSH client there is no context.
            if (!sshId || !impl_->sshClients.contains(*sshId)) return std::nullopt;
            context.sessionId = *sshId;
        }
        if (sshId) {
            auto client = impl_->sshClients.find(*sshId);
            if (client != impl_->sshClients.end()) ssh = client->second.object;
        }
    }

    // The objects are read outside the lock: their getters may take locks of their own.
    if (expect) {
        try {
            context.operatingSystem = expect->getOsDescription();
        } catch (const std::exception& e) {
            Log::debug("Reading the operating system of {} failed: {}", *id, e.what());
        }
    }
    context.sshHandle = sshId;
    if (ssh) {
        context.targetHost = ssh->getHost();
        context.targetPort = ssh->getPort();
        if (ssh->getConnection()) {
            std::string user = ssh->getContext().getUsername();
            if (!user.empty()) context.identity = std::move(user);
        }
    }
    return context;
}

HandleRegistry::Json HandleRegistry::snapshot() const {
    auto summarize = [](const auto& entries) {
        Json list = Json::array();
        for (const auto& [id, object, createdAt] : entries)
            list.push_back(Json{{"id", id}, {"createdAt", isoInstant(createdAt)}});
        return list;
    };
    Json ssh = Json::array();
    for (const auto& [id, client, createdAt] : impl_->entriesOf(impl_->sshClients)) {
        ssh.push_back(Json{{"id", id},
                           {"connected", client->isConnected()},
                           // As ssh_status tells it: whether it logged in, also once it has closed.
                           {"authenticated", client->hasAuthenticated()},
                           {"host", client->getHost()},
                           {"port", client->getPort()},
                           {"createdAt", isoInstant(createdAt)}});
    }
    Json snapshot = Json::object();
    snapshot[std::string(SSH_PREFIX)] = std::move(ssh);
    snapshot[std::string(SHELL_PREFIX)] = summarize(impl_->entriesOf(impl_->shells));
    snapshot[std::string(EXPECT_SHELL_PREFIX)] = summarize(impl_->entriesOf(impl_->expectShells));
    snapshot[std::string(SFTP_PREFIX)] = summarize(impl_->entriesOf(impl_->sftpClients));
    snapshot[std::string(SFTP_FILE_PREFIX)] = summarize(impl_->entriesOf(impl_->sftpFiles));
    snapshot[std::string(TUNNEL_PREFIX)] = summarize(impl_->entriesOf(impl_->tunnels));
    snapshot[std::string(SOCKET_PREFIX)] = summarize(impl_->entriesOf(impl_->sockets));
    snapshot[std::string(SOCKET_LISTENER_PREFIX)] = summarize(impl_->entriesOf(impl_->socketListeners));
    return snapshot;
}

}  // namespace mcp::support
