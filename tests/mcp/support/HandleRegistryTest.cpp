// The handle registry: ids, lookups by kind, closing with dependants first (checked through
// objects that note the order they close in), the execution context a gate sees for a tool's own
// handle argument, the snapshot, and closes racing on one id. The SSH-backed cases run against
// one OpenSSH server shared by the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/sftp/SftpChannel.h"
#include "client/sftp/SftpClient.h"
#include "client/sftp/SftpHandle.h"
#include "client/shell/ExpectShell.h"
#include "client/shell/ShellSshdSupport.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/util/UnsignedInteger32.h"
#include "mcp/support/HandleRegistry.h"
#include "platform/Errors.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"
#include "support/CapturedLog.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::support {
namespace {

using client::SessionChannelNG;
using client::SshClient;
using client::shell::ExpectShell;
using common::forwarding::ForwardingHandle;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingType;
using Json = HandleRegistry::Json;

// ---- Plain objects that close without a server.

// Notes what closed, in order. Expect shells cannot note their own close, so watched ones are
// entered as soon as a later event (or the final read) finds them closed; a client, when set, is
// checked at each event so an entry shows whether its SSH client was already gone.
class CloseLog {
public:
    void watch(const std::string& name, std::shared_ptr<ExpectShell> shell) {
        std::lock_guard lock(mutex_);
        watched_.push_back({name, std::move(shell), false});
    }
    void setClient(std::shared_ptr<SshClient> client) {
        std::lock_guard lock(mutex_);
        client_ = std::move(client);
    }
    void record(const std::string& name) {
        std::lock_guard lock(mutex_);
        catchUp();
        events_.push_back(client_ && !client_->isConnected() ? name + " (client already closed)" : name);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        catchUp();
        return events_;
    }

private:
    struct Watched {
        std::string name;
        std::shared_ptr<ExpectShell> shell;
        bool seen;
    };
    void catchUp() {
        for (auto& watched : watched_) {
            if (!watched.seen && watched.shell->isClosed()) {
                watched.seen = true;
                events_.push_back(watched.name);
            }
        }
    }

    std::mutex mutex_;
    std::vector<Watched> watched_;
    std::shared_ptr<SshClient> client_;
    std::vector<std::string> events_;
};

// A session channel on no connection: its orderly close completes at once.
class RecordingShell : public SessionChannelNG {
public:
    explicit RecordingShell(CloseLog* log = nullptr, std::string name = {})
        : SessionChannelNG(32768, common::util::UnsignedInteger32(65536), common::util::UnsignedInteger32(65536),
                           common::util::UnsignedInteger32(16384)),
          log_(log),
          name_(std::move(name)) {}
    using SessionChannelNG::close;
    void close(bool forceClose) override {
        if (!noted_.exchange(true) && log_) log_->record(name_);
        SessionChannelNG::close(forceClose);
    }

private:
    CloseLog* log_;
    std::string name_;
    std::atomic<bool> noted_{false};
};

class RecordingTunnel : public ForwardingHandle {
public:
    explicit RecordingTunnel(CloseLog* log = nullptr, std::string name = {}, bool fails = false)
        : log_(log), name_(std::move(name)), fails_(fails), request_(ForwardingRequest::ofTcpBind("127.0.0.1", 0)) {}

    std::optional<std::string> boundPath() const override { return std::nullopt; }
    std::optional<int> boundPort() const override { return 0; }
    void close(bool killTunnels) override {
        closes.fetch_add(1);
        killedTunnels.store(killTunnels);
        if (log_) log_->record(name_);
        if (fails_) throw platform::IOException("the listener would not stop");
    }
    const ForwardingRequest& request() const override { return request_; }
    ForwardingType type() const override { return ForwardingType::LOCAL; }

    std::atomic<int> closes{0};
    std::atomic<bool> killedTunnels{false};

private:
    CloseLog* log_;
    std::string name_;
    bool fails_;
    ForwardingRequest request_;
};

// A remote shell that says nothing; the expect shell built on it probes nothing.
class SilentChannel : public client::shell::ShellChannel {
public:
    std::int32_t read(std::span<std::uint8_t>, const client::shell::ReadDeadline&) override {
        return client::shell::READ_END_OF_STREAM;
    }
    void write(std::span<const std::uint8_t>) override {}
    std::string getRemoteIdentification() override { return ""; }
};

std::shared_ptr<ExpectShell> plainExpectShell(ExpectShell::OS os = ExpectShell::OS::LINUX) {
    return ExpectShell::ExpectShellBuilder()
        .withChannel(std::make_shared<SilentChannel>())
        .withOS(os)
        .withDetectSettings(false)
        .build();
}

std::shared_ptr<platform::ServerSocketChannel> loopbackListener() {
    return platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
}

std::size_t position(const std::vector<std::string>& events, const std::string& name) {
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), name) - events.begin());
}

std::string joined(const std::vector<std::string>& events) {
    std::string text;
    for (const auto& event : events)
        text += (text.empty() ? "" : ", ") + event;
    return "[" + text + "]";
}

std::size_t entryCount(const Json& snapshot) {
    std::size_t count = 0;
    for (const auto& [kind, entries] : snapshot.items())
        count += entries.size();
    return count;
}

std::vector<std::string> idsIn(const Json& snapshot, const std::string& kind) {
    std::vector<std::string> ids;
    for (const auto& entry : snapshot.at(kind))
        ids.push_back(entry.at("id").get<std::string>());
    return ids;
}

const std::regex& uuidV4() {
    static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return pattern;
}

// ---- Ids and lookups.

TEST(HandleRegistryTest, IdsAreTheKindPrefixAndAFreshUuidAndOnlyTheirOwnKindKnowsThem) {
    HandleRegistry registry;
    auto [socketA, socketB] = platform::SocketChannel::openLoopbackPair();
    const std::vector<std::pair<std::string, std::string>> ids = {
        {"shell", registry.registerShell(std::make_shared<RecordingShell>(), std::nullopt, true)},
        {"expectshell", registry.registerExpectShell(plainExpectShell(), std::nullopt)},
        {"tunnel", registry.registerTunnel(std::make_shared<RecordingTunnel>(), std::nullopt)},
        {"socket", registry.registerSocket(socketA)},
        {"socketlistener", registry.registerSocketListener(loopbackListener())},
    };
    std::set<std::string> uuids;
    for (const auto& [prefix, id] : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(id.size(), prefix.size() + 1 + 36);
        EXPECT_EQ(id.substr(0, prefix.size() + 1), prefix + "-");
        const std::string uuid = id.substr(prefix.size() + 1);
        EXPECT_TRUE(std::regex_match(uuid, uuidV4()));
        uuids.insert(uuid);

        // Each lookup reads one kind: an id of another kind is simply unknown there.
        EXPECT_EQ(registry.ssh(id), nullptr);
        EXPECT_EQ(registry.sftp(id), nullptr);
        EXPECT_EQ(registry.sftpFile(id), nullptr);
        EXPECT_EQ(registry.shell(id) != nullptr, prefix == "shell");
        EXPECT_EQ(registry.expectShell(id) != nullptr, prefix == "expectshell");
        EXPECT_EQ(registry.socket(id) != nullptr, prefix == "socket");
        EXPECT_EQ(registry.socketListener(id) != nullptr, prefix == "socketlistener");
        EXPECT_FALSE(registry.closeSsh(id));
        EXPECT_FALSE(registry.closeSftp(id));
        EXPECT_FALSE(registry.closeSftpFile(id));
    }
    EXPECT_EQ(uuids.size(), ids.size());
    // A malformed id and an id never issued are unknown too.
    EXPECT_EQ(registry.shell("shell-"), nullptr);
    EXPECT_EQ(registry.shell("shell-00000000-0000-4000-8000-000000000000"), nullptr);
    EXPECT_EQ(entryCount(registry.snapshot()), ids.size());
}

TEST(HandleRegistryTest, RegisteringNothingIsRefusedAndRecordsNothing) {
    HandleRegistry registry;
    const std::string parent = registry.registerExpectShell(plainExpectShell(), std::nullopt);
    const std::vector<std::function<void()>> registrations = {
        [&] { registry.registerSsh(nullptr); },
        [&] { registry.registerShell(nullptr, std::nullopt, true); },
        [&] { registry.registerExpectShell(nullptr, std::nullopt); },
        [&] { registry.registerChildExpectShell(nullptr, parent, "su -"); },
        [&] { registry.registerSftp(nullptr, std::nullopt); },
        [&] { registry.registerSftpFile(nullptr, std::nullopt); },
        [&] { registry.registerTunnel(nullptr, std::nullopt); },
        [&] { registry.registerSocket(nullptr); },
        [&] { registry.registerSocketListener(nullptr); },
    };
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_THROW(registrations[i](), platform::IllegalArgumentException);
    }
    EXPECT_EQ(idsIn(registry.snapshot(), "expectshell"), std::vector<std::string>{parent});
    EXPECT_EQ(entryCount(registry.snapshot()), 1u);
}

TEST(HandleRegistryTest, AChildOfAnUnknownExpectShellIsRefused) {
    HandleRegistry registry;
    const std::string closed = registry.registerExpectShell(plainExpectShell(), std::nullopt);
    ASSERT_TRUE(registry.closeExpectShellOnly(closed));
    for (const std::string& parent : {std::string("expectshell-nonesuch"), closed}) {
        auto child = plainExpectShell();
        try {
            registry.registerChildExpectShell(child, parent, "su - admin");
            ADD_FAILURE() << "registered a child of " << parent;
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_EQ(e.getMessage(), "Unknown expectShellHandle: " + parent);
        }
    }
    EXPECT_EQ(entryCount(registry.snapshot()), 0u);
}

// ---- Snapshot.

TEST(HandleRegistryTest, AnEmptySnapshotHasTheEightKindsInOrder) {
    HandleRegistry registry;
    const Json snapshot = registry.snapshot();
    std::vector<std::string> keys;
    for (const auto& [key, value] : snapshot.items()) {
        keys.push_back(key);
        EXPECT_EQ(value, Json::array()) << key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ssh", "shell", "expectshell", "sftp", "sftpfile", "tunnel", "socket",
                                              "socketlistener"}));
}

// "2026-12-27T08:37:21.123456789Z" back to a time point; none when the text is not of that form.
std::optional<HandleRegistry::Timestamp> parseInstant(const std::string& text) {
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{3}|\d{6}|\d{9}))?Z)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{year{std::stoi(m[1])}, month{static_cast<unsigned>(std::stoi(m[2]))},
                              day{static_cast<unsigned>(std::stoi(m[3]))}};
    if (!date.ok()) return std::nullopt;
    nanoseconds fraction{0};
    if (m[7].matched) {
        std::string digits = m[7];
        // Fewer digits only when the dropped ones are zeros.
        if (digits.size() > 3 && digits.ends_with("000")) return std::nullopt;
        if (digits == "000") return std::nullopt;
        digits.resize(9, '0');
        fraction = nanoseconds{std::stoll(digits)};
    }
    return HandleRegistry::Timestamp{duration_cast<HandleRegistry::Timestamp::duration>(
        sys_days{date}.time_since_epoch() + hours{std::stoi(m[4])} + minutes{std::stoi(m[5])} +
        seconds{std::stoi(m[6])} + fraction)};
}

TEST(HandleRegistryTest, SnapshotEntriesCarryTheirIdAndRegistrationInstant) {
    HandleRegistry registry;
    const auto before = std::chrono::system_clock::now();
    const std::string tunnel = registry.registerTunnel(std::make_shared<RecordingTunnel>(), std::nullopt);
    const std::string listener = registry.registerSocketListener(loopbackListener());
    const auto after = std::chrono::system_clock::now();

    const Json snapshot = registry.snapshot();
    for (const auto& [kind, id] : {std::pair{"tunnel", tunnel}, std::pair{"socketlistener", listener}}) {
        ASSERT_EQ(snapshot.at(kind).size(), 1u) << kind;
        const Json& entry = snapshot.at(kind)[0];
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items())
            keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt"}));
        EXPECT_EQ(entry.at("id"), id);
        const auto createdAt = parseInstant(entry.at("createdAt").get<std::string>());
        ASSERT_TRUE(createdAt) << entry.at("createdAt");
        EXPECT_LE(before, *createdAt);
        EXPECT_LE(*createdAt, after);
    }
}

// ---- Closing.

TEST(HandleRegistryTest, AnEntryClosesOnceAndThenIsUnknown) {
    HandleRegistry registry;
    auto shell = std::make_shared<RecordingShell>();
    auto expect = plainExpectShell();
    auto tunnel = std::make_shared<RecordingTunnel>();
    auto [socket, peer] = platform::SocketChannel::openLoopbackPair();
    auto listener = loopbackListener();
    struct Case {
        std::string id;
        std::function<bool(const std::string&)> close;
        std::function<bool()> objectClosed;
    };
    const std::vector<Case> cases = {
        {registry.registerShell(shell, std::nullopt, false), [&](auto& id) { return registry.closeShell(id); },
         [&] { return shell->isClosed(); }},
        {registry.registerExpectShell(expect, std::nullopt), [&](auto& id) { return registry.closeExpectShell(id); },
         [&] { return expect->isClosed(); }},
        {registry.registerTunnel(tunnel, std::nullopt), [&](auto& id) { return registry.closeTunnel(id); },
         [&] { return tunnel->closes == 1 && tunnel->killedTunnels; }},
        {registry.registerSocket(socket), [&](auto& id) { return registry.closeSocket(id); },
         [&] { return !socket->isOpen(); }},
        {registry.registerSocketListener(listener), [&](auto& id) { return registry.closeSocketListener(id); },
         [&] { return !listener->isOpen(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(c.close(c.id));
        EXPECT_TRUE(c.objectClosed());
        EXPECT_FALSE(c.close(c.id));
    }
    EXPECT_EQ(tunnel->closes, 1);
    EXPECT_EQ(entryCount(registry.snapshot()), 0u);
}

TEST(HandleRegistryTest, AFailedCloseAnswersFalseAndStillDropsTheEntry) {
    HandleRegistry registry;
    auto failing = std::make_shared<RecordingTunnel>(nullptr, "", true);
    const std::string id = registry.registerTunnel(failing, std::nullopt);
    test_support::CapturedLog log(common::logger::Level::DEBUG);
    EXPECT_FALSE(registry.closeTunnel(id));
    EXPECT_EQ(failing->closes, 1);
    EXPECT_TRUE(registry.snapshot().at("tunnel").empty());
    EXPECT_FALSE(registry.closeTunnel(id));
    // Not silent: the failure is noted, without stopping anything.
    EXPECT_TRUE(log.mentions(id));
}

TEST(HandleRegistryTest, AShellClosesAfterEveryExpectShellOnIt) {
    // Outlives the registry, whose destructor closes what is left.
    CloseLog log;
    HandleRegistry registry;
    const std::string shell =
        registry.registerShell(std::make_shared<RecordingShell>(&log, "shell"), std::nullopt, true);
    const std::string other =
        registry.registerShell(std::make_shared<RecordingShell>(&log, "other shell"), std::nullopt, true);
    auto first = plainExpectShell();
    auto second = plainExpectShell();
    auto elsewhere = plainExpectShell();
    log.watch("first", first);
    log.watch("second", second);
    const std::string firstId = registry.registerExpectShell(first, shell);
    registry.registerChildExpectShell(second, firstId, "su - admin");
    const std::string elsewhereId = registry.registerExpectShell(elsewhere, other);

    EXPECT_TRUE(registry.closeShell(shell));
    EXPECT_EQ(log.events().size(), 3u) << joined(log.events());
    EXPECT_EQ(log.events().back(), "shell") << joined(log.events());
    EXPECT_FALSE(elsewhere->isClosed());
    EXPECT_EQ(idsIn(registry.snapshot(), "expectshell"), std::vector<std::string>{elsewhereId});
    EXPECT_EQ(idsIn(registry.snapshot(), "shell"), std::vector<std::string>{other});
}

TEST(HandleRegistryTest, ClosingAnExpectShellEndsItsShellWithEveryExpectShellOnIt) {
    // Outlives the registry, whose destructor closes what is left.
    CloseLog log;
    HandleRegistry registry;
    const std::string shell =
        registry.registerShell(std::make_shared<RecordingShell>(&log, "shell"), std::nullopt, true);
    const std::string other =
        registry.registerShell(std::make_shared<RecordingShell>(&log, "other shell"), std::nullopt, true);
    auto opened = plainExpectShell();
    auto parent = plainExpectShell();
    auto child = plainExpectShell();
    auto sibling = plainExpectShell();
    auto elsewhere = plainExpectShell();
    for (const auto& [name, expect] : {std::pair{"opened", opened}, std::pair{"parent", parent},
                                       std::pair{"child", child}, std::pair{"sibling", sibling}})
        log.watch(name, expect);
    registry.registerExpectShell(opened, shell);
    const std::string parentId = registry.registerExpectShell(parent, shell);
    const std::string childId = registry.registerChildExpectShell(child, parentId, "su - admin");
    registry.registerExpectShell(sibling, shell);
    registry.registerExpectShell(elsewhere, other);

    EXPECT_TRUE(registry.closeExpectShell(childId));
    const auto events = log.events();
    ASSERT_EQ(events.size(), 5u) << joined(events);
    EXPECT_EQ(events.back(), "shell") << joined(events);
    EXPECT_FALSE(elsewhere->isClosed());
    EXPECT_EQ(idsIn(registry.snapshot(), "shell"), std::vector<std::string>{other});
    EXPECT_EQ(registry.snapshot().at("expectshell").size(), 1u);
    EXPECT_FALSE(registry.closeExpectShell(childId));
}

// A shell that reads, as it closes, what the registry says of its id: a call woken by the close
// must find the cause already there.
class CauseReadingShell : public SessionChannelNG {
public:
    explicit CauseReadingShell(HandleRegistry& registry)
        : SessionChannelNG(32768, common::util::UnsignedInteger32(65536), common::util::UnsignedInteger32(65536),
                           common::util::UnsignedInteger32(16384)),
          registry_(registry) {}
    using SessionChannelNG::close;
    void close(bool forceClose) override {
        if (!id.empty() && !seen) seen = registry_.closedAs(id);
        SessionChannelNG::close(forceClose);
    }
    std::string id;
    std::optional<std::string> seen;

private:
    HandleRegistry& registry_;
};

TEST(HandleRegistryTest, ACloseWithACauseRecordsItForEveryEntryBeforeItsObjectCloses) {
    struct Case {
        const char* name;
        std::function<void(HandleRegistry&, const std::string& shell, const std::string& expect)> close;
        std::optional<std::string> shellCause, expectCause, childCause;
    };
    const HandleRegistry::CloseCause byTool{"closed by shell_close", "closed by shell_close on its shell"};
    const std::string shutdown = "closed because the server is shutting down";
    const std::vector<Case> cases = {
        {"the shell's close tool",
         [&](HandleRegistry& r, const std::string& shell, const std::string&) { r.closeShell(shell, byTool); },
         "closed by shell_close", "closed by shell_close on its shell", "closed by shell_close on its shell"},
        {"a cancelled call on the expect shell",
         [&](HandleRegistry& r, const std::string&, const std::string& expect) {
             r.closeExpectShell(expect, {"closed because a call on it was cancelled", "closed with " + expect});
         },
         std::nullopt, "closed because a call on it was cancelled", std::nullopt},
        {"the shutdown", [&](HandleRegistry& r, const std::string&, const std::string&) { r.close(shutdown); },
         shutdown, shutdown, shutdown},
        {"a close without a cause",
         [&](HandleRegistry& r, const std::string& shell, const std::string&) { r.closeShell(shell); }, std::nullopt,
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        HandleRegistry registry;
        auto channel = std::make_shared<CauseReadingShell>(registry);
        const std::string shell = registry.registerShell(channel, std::nullopt, true);
        channel->id = shell;
        const std::string expect = registry.registerExpectShell(plainExpectShell(), shell);
        const std::string child = registry.registerChildExpectShell(plainExpectShell(), expect, "su - admin");
        c.close(registry, shell, expect);
        // The cancelled call's dependants carry its own words, naming the expect shell.
        const std::optional<std::string> shellCause =
            c.shellCause ? c.shellCause : (c.expectCause ? std::optional("closed with " + expect) : std::nullopt);
        const std::optional<std::string> childCause =
            c.childCause ? c.childCause : (c.expectCause ? std::optional("closed with " + expect) : std::nullopt);
        EXPECT_EQ(registry.closedAs(shell), shellCause) << c.name;
        EXPECT_EQ(channel->seen, shellCause) << c.name << ": the cause is there when the object closes";
        EXPECT_EQ(registry.closedAs(expect), c.expectCause) << c.name;
        EXPECT_EQ(registry.closedAs(child), childCause) << c.name;
        EXPECT_EQ(registry.closedAs("shell-nonesuch"), std::nullopt) << c.name;
    }
}

TEST(HandleRegistryTest, OnlyTheLatestCausesAreKept) {
    HandleRegistry registry;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i <= HandleRegistry::CLOSE_CAUSES_KEPT; ++i) {
        ids.push_back(registry.registerShell(std::make_shared<RecordingShell>(), std::nullopt, true));
        registry.closeShell(ids.back(), {"closed by shell_close", ""});
    }
    EXPECT_EQ(registry.closedAs(ids.front()), std::nullopt);
    EXPECT_EQ(registry.closedAs(ids[1]), "closed by shell_close");
    EXPECT_EQ(registry.closedAs(ids.back()), "closed by shell_close");
}

TEST(HandleRegistryTest, AShellFoundClosedIsDroppedButItsExpectShellsStayUntilItsIdIsClosed) {
    HandleRegistry registry;
    auto shell = std::make_shared<RecordingShell>();
    auto expect = plainExpectShell();
    const std::string shellId = registry.registerShell(shell, std::nullopt, true);
    const std::string expectId = registry.registerExpectShell(expect, shellId);
    ASSERT_EQ(registry.shell(shellId), shell);

    shell->close();
    EXPECT_EQ(registry.shell(shellId), nullptr);
    EXPECT_TRUE(registry.snapshot().at("shell").empty());
    EXPECT_EQ(idsIn(registry.snapshot(), "expectshell"), std::vector<std::string>{expectId});
    EXPECT_FALSE(registry.isInteractiveShell(shellId));
    EXPECT_FALSE(expect->isClosed());

    // The vanished shell's id still reaches its expect shells; the shell itself is unknown.
    EXPECT_FALSE(registry.closeShell(shellId));
    EXPECT_TRUE(expect->isClosed());
    EXPECT_EQ(entryCount(registry.snapshot()), 0u);
}

TEST(HandleRegistryTest, AnExpectShellFoundClosedIsDroppedWithoutClosingItsShell) {
    HandleRegistry registry;
    auto shell = std::make_shared<RecordingShell>();
    auto expect = plainExpectShell();
    const std::string shellId = registry.registerShell(shell, std::nullopt, true);
    const std::string expectId = registry.registerExpectShell(expect, shellId);
    ASSERT_EQ(registry.expectShell(expectId), expect);
    expect->close();
    EXPECT_EQ(registry.expectShell(expectId), nullptr);
    EXPECT_TRUE(registry.snapshot().at("expectshell").empty());
    EXPECT_EQ(registry.shell(shellId), shell);
    EXPECT_FALSE(registry.closeExpectShell(expectId));
    EXPECT_FALSE(shell->isClosed());
}

TEST(HandleRegistryTest, ClosesRacingOnOneIdCloseItOnce) {
    HandleRegistry registry;
    constexpr int ROUNDS = 200;
    constexpr int THREADS = 4;
    std::vector<std::shared_ptr<RecordingTunnel>> tunnels;
    std::vector<std::string> ids;
    for (int i = 0; i < ROUNDS; ++i) {
        tunnels.push_back(std::make_shared<RecordingTunnel>());
        ids.push_back(registry.registerTunnel(tunnels.back(), std::nullopt));
    }
    std::vector<std::atomic<int>> trues(ROUNDS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < THREADS)
                std::this_thread::yield();
            for (int i = 0; i < ROUNDS; ++i)
                if (registry.closeTunnel(ids[i])) trues[i].fetch_add(1);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < ROUNDS; ++i) {
        EXPECT_EQ(trues[i].load(), 1) << ids[i];
        EXPECT_EQ(tunnels[i]->closes.load(), 1) << ids[i];
    }
}

// ---- Execution context: which argument each handle kind is carried in.

TEST(HandleRegistryTest, EachHandleKindNamesTheArgumentThatCarriesIt) {
    const std::vector<std::pair<HandleKind, std::optional<std::string>>> cases = {
        {HandleKind::SSH, "sshHandle"},
        {HandleKind::SHELL, "shellHandle"},
        {HandleKind::EXPECT_SHELL, "expectShellHandle"},
        {HandleKind::SFTP, "sftpHandle"},
        {HandleKind::SFTP_FILE, "sftpFileHandle"},
        {HandleKind::TUNNEL, "tunnelHandle"},
        {HandleKind::NONE, std::nullopt},
    };
    for (const auto& [kind, argument] : cases) {
        const auto named = HandleRegistry::handleArgumentOf(kind);
        EXPECT_EQ(named ? std::optional<std::string>(*named) : std::nullopt, argument) << static_cast<int>(kind);
    }
}

// The handle kind each tool of these cases declares (the declarations themselves are checked
// where they live).
HandleKind kindOf(std::string_view tool) {
    static const std::map<std::string_view, HandleKind> kinds = {
        {"ssh_exec", HandleKind::SSH},
        {"ssh_status", HandleKind::SSH},
        {"shell_open", HandleKind::SSH},
        {"shell_read", HandleKind::SHELL},
        {"shell_write", HandleKind::SHELL},
        {"expect_open", HandleKind::SHELL},
        {"expect_execute", HandleKind::EXPECT_SHELL},
        {"expect_su", HandleKind::EXPECT_SHELL},
        {"sftp_ls", HandleKind::SFTP},
        {"sftp_rm", HandleKind::SFTP},
        {"sftp_file_write", HandleKind::SFTP_FILE},
        {"tunnel_close", HandleKind::TUNNEL},
    };
    auto it = kinds.find(tool);
    return it == kinds.end() ? HandleKind::NONE : it->second;
}

TEST(HandleRegistryTest, HandleArgumentsAreNonBlankTexts) {
    const Json arguments = {{"text", "shell-1"}, {"padded", " shell-1 "}, {"empty", ""},     {"spaces", " \t\n"},
                            {"number", 42},      {"flag", true},          {"null", nullptr}, {"list", {"shell-1"}}};
    EXPECT_EQ(HandleRegistry::handleArg(arguments, "text"), "shell-1");
    EXPECT_EQ(HandleRegistry::handleArg(arguments, "padded"), " shell-1 ");
    for (const char* key : {"empty", "spaces", "number", "flag", "null", "list", "missing"})
        EXPECT_EQ(HandleRegistry::handleArg(arguments, key), std::nullopt) << key;
    EXPECT_EQ(HandleRegistry::handleArg(Json::array({"text"}), "text"), std::nullopt);
}

TEST(HandleRegistryTest, ExpectShellContextsCarryTheSuChainInnermostFirst) {
    HandleRegistry registry;
    const std::string shell = registry.registerShell(std::make_shared<RecordingShell>(), "ssh-unregistered", true);
    const std::string opened = registry.registerExpectShell(plainExpectShell(ExpectShell::OS::LINUX), shell);
    const std::string b = registry.registerChildExpectShell(plainExpectShell(), opened, "su - b");
    const std::string a = registry.registerChildExpectShell(plainExpectShell(ExpectShell::OS::SOLARIS), b, "su - a");
    const std::string quiet = registry.registerChildExpectShell(plainExpectShell(), opened, std::nullopt);

    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases = {
        {opened, {}, std::string(ExpectShell::description(ExpectShell::OS::LINUX))},
        {b, {"su - b"}, std::string(ExpectShell::description(ExpectShell::OS::LINUX))},
        {a, {"su - a", "su - b"}, std::string(ExpectShell::description(ExpectShell::OS::SOLARIS))},
        {quiet, {}, std::string(ExpectShell::description(ExpectShell::OS::LINUX))},
    };
    for (const auto& [id, chain, os] : cases) {
        const auto context = registry.executionContext(kindOf("expect_execute"), Json{{"expectShellHandle", id}});
        ASSERT_TRUE(context) << id;
        EXPECT_EQ(context->sessionId, id);
        EXPECT_EQ(context->privilegeChain, chain) << id;
        EXPECT_EQ(context->operatingSystem, os);
        EXPECT_TRUE(context->persistentShell);
        // The shell names an SSH id the registry does not hold: no target is known.
        EXPECT_EQ(context->sshHandle, "ssh-unregistered");
        EXPECT_EQ(context->targetHost, std::nullopt);
        EXPECT_EQ(context->targetPort, 0);
        EXPECT_EQ(context->identity, std::nullopt);
    }

    // A parent that has gone ends the chain where it was.
    ASSERT_TRUE(registry.closeExpectShellOnly(b));
    EXPECT_EQ(registry.executionContext(kindOf("expect_su"), Json{{"expectShellHandle", a}})->privilegeChain,
              std::vector<std::string>{"su - a"});
}

TEST(HandleRegistryTest, ShellContextsArePersistentOnlyForInteractiveShells) {
    HandleRegistry registry;
    const std::string interactive = registry.registerShell(std::make_shared<RecordingShell>(), std::nullopt, true);
    const std::string command = registry.registerShell(std::make_shared<RecordingShell>(), std::nullopt, false);
    EXPECT_TRUE(registry.isInteractiveShell(interactive));
    EXPECT_FALSE(registry.isInteractiveShell(command));
    EXPECT_FALSE(registry.isInteractiveShell(std::nullopt));
    for (const auto& [id, persistent] : {std::pair{interactive, true}, std::pair{command, false}}) {
        const auto context =
            registry.executionContext(kindOf("shell_write"), Json{{"shellHandle", id}, {"data", "ls"}});
        ASSERT_TRUE(context);
        EXPECT_EQ(context->sessionId, id);
        EXPECT_EQ(context->persistentShell, persistent);
        EXPECT_EQ(context->sshHandle, std::nullopt);
        EXPECT_TRUE(context->privilegeChain.empty());
        EXPECT_EQ(context->operatingSystem, std::nullopt);
    }
}

TEST(HandleRegistryTest, NoContextWithoutTheToolsOwnRegisteredHandle) {
    HandleRegistry registry;
    const std::string shell = registry.registerShell(std::make_shared<RecordingShell>(), std::nullopt, true);
    const std::string expect = registry.registerExpectShell(plainExpectShell(), shell);
    const std::vector<std::pair<std::string, Json>> cases = {
        {"expect_execute", Json::object()},
        {"expect_execute", Json{{"expectShellHandle", ""}}},
        {"expect_execute", Json{{"expectShellHandle", "   "}}},
        {"expect_execute", Json{{"expectShellHandle", 7}}},
        // An unknown handle of the tool's own does not fall through to another argument.
        {"expect_execute", Json{{"expectShellHandle", "expectshell-nonesuch"}, {"shellHandle", shell}}},
        {"shell_read", Json{{"shellHandle", expect}}},
        // Handles of tools that name none are not looked at.
        {"socket_write", Json{{"expectShellHandle", expect}}},
        {"get_version", Json{{"shellHandle", shell}}},
        {"expect_set_shell_init_timeout", Json{{"expectShellHandle", expect}}},
    };
    for (const auto& [tool, arguments] : cases)
        EXPECT_EQ(registry.executionContext(kindOf(tool), arguments), std::nullopt) << tool << " " << arguments.dump();
}

// ---- Against a real server.

class HandleRegistrySshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        test_support::SshdPeer::Options options;
        options.config = {"LogLevel VERBOSE", "Subsystem sftp /usr/lib/openssh/sftp-server", "AllowTcpForwarding yes"};
        sshd = std::make_unique<test_support::SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd.reset(); }

    // A client whose policy lets it open local forwards.
    static std::shared_ptr<SshClient> connect() {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(sshd->userName())
            .withPrivateKeyFile(sshd->userKeyPath())
            .withOnConfiguration([](client::SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
                auto policy = std::make_shared<common::forwarding::ForwardingPolicy>();
                policy->allowForwarding();
                context.setPolicy(policy);
            })
            .build();
    }
    static std::shared_ptr<client::sftp::SftpClient> openSftp(const SshClient& client) {
        return client::sftp::SftpClient::SftpClientBuilder::create().withClient(client).build();
    }
    std::shared_ptr<client::sftp::SftpHandle> openFile(client::sftp::SftpClient& sftp, const std::string& name) {
        using client::sftp::SftpChannel;
        return sftp.openFile((files_ / name).string(),
                             SftpChannel::OPEN_WRITE | SftpChannel::OPEN_CREATE | SftpChannel::OPEN_TRUNCATE);
    }

    static inline std::unique_ptr<test_support::SshdPeer> sshd;
    test_support::TempDir files_{"registry-files"};
};

TEST_F(HandleRegistrySshdTest, ClosingAnSshClientClosesEverythingMadeOverIt) {
    HandleRegistry registry;
    auto client = connect();
    const std::string sshId = registry.registerSsh(client);
    auto session = client::shell::test::openShellSession(*client);
    const std::string shellId = registry.registerShell(session, sshId, true);
    auto expect = ExpectShell::ExpectShellBuilder()
                      .withSession(session)
                      .withStartupTimeout(client::shell::test::STARTUP_TIMEOUT_MILLIS)
                      .build();
    registry.registerExpectShell(expect, shellId);
    auto sftp = openSftp(*client);
    const std::string sftpId = registry.registerSftp(sftp, sshId);
    auto file = openFile(*sftp, "open.txt");
    registry.registerSftpFile(file, sftpId);
    auto tunnel = client->bindLocal(common::forwarding::ForwardingRequestBuilder()
                                        .withBind("127.0.0.1", 0)
                                        .withDestination("127.0.0.1", sshd->port())
                                        .build());
    const int tunnelPort = tunnel->boundPort().value();
    registry.registerTunnel(tunnel, sshId);
    ASSERT_TRUE(test_support::acceptsConnections(tunnelPort));
    ASSERT_EQ(entryCount(registry.snapshot()), 6u);

    test_support::CapturedLog log(common::logger::Level::DEBUG);
    EXPECT_TRUE(registry.closeSsh(sshId));
    EXPECT_TRUE(expect->isClosed());
    EXPECT_TRUE(session->isClosed());
    EXPECT_TRUE(file->isClosed());
    EXPECT_TRUE(sftp->isClosed());
    EXPECT_FALSE(test_support::acceptsConnections(tunnelPort));
    EXPECT_FALSE(client->isConnected());
    EXPECT_EQ(entryCount(registry.snapshot()), 0u) << registry.snapshot().dump();
    // Each closed while what it runs over was still up: the file before its SFTP channel, the
    // SFTP client and the tunnel before the connection.
    EXPECT_FALSE(log.mentions("Closing handle")) << joined(log.lines());
}

TEST_F(HandleRegistrySshdTest, AnSshClientClosesLastAfterItsShellsTheirExpectShellsAndItsTunnels) {
    // Outlives the registry, whose destructor closes what is left.
    CloseLog log;
    HandleRegistry registry;
    auto client = connect();
    log.setClient(client);
    const std::string sshId = registry.registerSsh(client);
    const std::string first = registry.registerShell(std::make_shared<RecordingShell>(&log, "first"), sshId, true);
    registry.registerShell(std::make_shared<RecordingShell>(&log, "second"), sshId, false);
    auto onFirst = plainExpectShell();
    log.watch("expect on first", onFirst);
    registry.registerExpectShell(onFirst, first);
    registry.registerTunnel(std::make_shared<RecordingTunnel>(&log, "tunnel"), sshId);
    // Made over another client: untouched.
    auto other = connect();
    const std::string otherId = registry.registerSsh(other);
    const std::string otherShell =
        registry.registerShell(std::make_shared<RecordingShell>(&log, "other shell"), otherId, true);
    const std::string orphan = registry.registerTunnel(std::make_shared<RecordingTunnel>(&log, "orphan"), std::nullopt);

    EXPECT_TRUE(registry.closeSsh(sshId));
    const auto events = log.events();
    ASSERT_EQ(events.size(), 4u) << joined(events);
    EXPECT_LT(position(events, "expect on first"), position(events, "first")) << joined(events);
    for (const char* name : {"first", "second", "tunnel"})
        EXPECT_LT(position(events, name), events.size()) << name << " " << joined(events);
    EXPECT_FALSE(client->isConnected());
    EXPECT_TRUE(other->isConnected());
    EXPECT_EQ(idsIn(registry.snapshot(), "ssh"), std::vector<std::string>{otherId});
    EXPECT_EQ(idsIn(registry.snapshot(), "shell"), std::vector<std::string>{otherShell});
    EXPECT_EQ(idsIn(registry.snapshot(), "tunnel"), std::vector<std::string>{orphan});
}

TEST_F(HandleRegistrySshdTest, ClosingTheRegistryGoesFromDependantsToOwners) {
    CloseLog log;
    auto client = connect();
    log.setClient(client);
    auto first = plainExpectShell();
    auto second = plainExpectShell();
    log.watch("first expect", first);
    log.watch("second expect", second);
    auto sftp = openSftp(*client);
    auto file = openFile(*sftp, "registry-close.txt");
    {
        HandleRegistry registry;
        const std::string sshId = registry.registerSsh(client);
        const std::string shell = registry.registerShell(std::make_shared<RecordingShell>(&log, "shell"), sshId, true);
        registry.registerExpectShell(first, shell);
        registry.registerExpectShell(second, shell);
        registry.registerSftpFile(file, registry.registerSftp(sftp, sshId));
        registry.registerTunnel(std::make_shared<RecordingTunnel>(&log, "orphan tunnel"), std::nullopt);

        test_support::CapturedLog captured(common::logger::Level::DEBUG);
        registry.close();
        const auto events = log.events();
        ASSERT_EQ(events.size(), 4u) << joined(events);
        EXPECT_EQ(events[2], "shell") << joined(events);
        EXPECT_EQ(events[3], "orphan tunnel (client already closed)") << joined(events);
        EXPECT_TRUE(file->isClosed());
        EXPECT_TRUE(sftp->isClosed());
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(entryCount(registry.snapshot()), 0u);
        EXPECT_FALSE(captured.mentions("Closing handle")) << joined(captured.lines());

        // Afterwards it is simply empty, and takes new entries as before.
        const std::string later = registry.registerTunnel(std::make_shared<RecordingTunnel>(), std::nullopt);
        EXPECT_EQ(idsIn(registry.snapshot(), "tunnel"), std::vector<std::string>{later});
    }
}

TEST_F(HandleRegistrySshdTest, TheContextComesFromTheHandleTheToolWorksOn) {
    HandleRegistry registry;
    auto clientA = connect();
    auto clientB = connect();
    const std::string a = registry.registerSsh(clientA);
    const std::string b = registry.registerSsh(clientB);
    const std::string shellOnA = registry.registerShell(std::make_shared<RecordingShell>(), a, true);
    const std::string expectOnA = registry.registerExpectShell(plainExpectShell(), shellOnA);
    const std::string suOnA = registry.registerChildExpectShell(plainExpectShell(), expectOnA, "sudo -i");
    auto sftp = openSftp(*clientB);
    const std::string sftpOnB = registry.registerSftp(sftp, b);
    const std::string fileOnB = registry.registerSftpFile(openFile(*sftp, "context.txt"), sftpOnB);
    const std::string tunnelOnB = registry.registerTunnel(std::make_shared<RecordingTunnel>(), b);
    const std::string sftpOfNone = registry.registerSftp(openSftp(*clientA), std::nullopt);

    struct Case {
        std::string tool;
        Json arguments;
        // sessionId, sshHandle, persistentShell, privilegeChain; none for no context.
        std::optional<std::tuple<std::string, std::string, bool, std::vector<std::string>>> expected;
    };
    const std::vector<Case> cases = {
        {"ssh_exec", {{"sshHandle", b}, {"command", "id"}, {"expectShellHandle", expectOnA}}, {{b, b, false, {}}}},
        {"shell_open", {{"sshHandle", a}, {"shellHandle", shellOnA}}, {{a, a, false, {}}}},
        {"expect_execute", {{"expectShellHandle", suOnA}, {"sshHandle", b}}, {{suOnA, a, true, {"sudo -i"}}}},
        {"expect_open", {{"shellHandle", shellOnA}}, {{shellOnA, a, true, {}}}},
        {"sftp_rm", {{"sftpHandle", sftpOnB}, {"sshHandle", a}}, {{b, b, false, {}}}},
        {"sftp_file_write", {{"sftpFileHandle", fileOnB}}, {{b, b, false, {}}}},
        {"tunnel_close", {{"tunnelHandle", tunnelOnB}, {"shellHandle", shellOnA}}, {{b, b, false, {}}}},
        {"ssh_exec", {{"sshHandle", "ssh-nonesuch"}, {"expectShellHandle", expectOnA}}, std::nullopt},
        {"ssh_exec", {{"expectShellHandle", expectOnA}}, std::nullopt},
        {"sftp_ls", {{"sftpHandle", fileOnB}}, std::nullopt},
        {"sftp_ls", {{"sftpHandle", sftpOfNone}}, std::nullopt},
        {"tunnel_close", {{"tunnelHandle", sftpOnB}}, std::nullopt},
        {"ssh_connect", {{"sshHandle", a}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        const auto context = registry.executionContext(kindOf(c.tool), c.arguments);
        if (!c.expected) {
            EXPECT_EQ(context, std::nullopt) << context->toString();
            continue;
        }
        ASSERT_TRUE(context);
        const auto& [sessionId, sshHandle, persistent, chain] = *c.expected;
        EXPECT_EQ(context->sessionId, sessionId);
        EXPECT_EQ(context->sshHandle, sshHandle);
        EXPECT_EQ(context->persistentShell, persistent);
        EXPECT_EQ(context->privilegeChain, chain);
        EXPECT_EQ(context->targetHost, "127.0.0.1");
        EXPECT_EQ(context->targetPort, sshd->port());
        EXPECT_EQ(context->identity, sshd->userName());
        EXPECT_EQ(context->operatingSystem.has_value(), persistent && c.arguments.contains("expectShellHandle"));
    }
    EXPECT_EQ(registry.sshHandleOf(sftpOnB), b);
    EXPECT_EQ(registry.sshHandleOf(fileOnB), b);
    EXPECT_EQ(registry.sshHandleOf(tunnelOnB), b);
    EXPECT_EQ(registry.sshHandleOf(sftpOfNone), std::nullopt);
    // Shells and expect shells, the child of a su among them, lead to the client they run over.
    EXPECT_EQ(registry.sshHandleOf(shellOnA), a);
    EXPECT_EQ(registry.sshHandleOf(expectOnA), a);
    EXPECT_EQ(registry.sshHandleOf(suOnA), a);
    EXPECT_EQ(registry.sshHandleOf("shell-nonesuch"), std::nullopt);
}

TEST_F(HandleRegistrySshdTest, SshEntriesShowTheirStateAndStayUntilClosed) {
    HandleRegistry registry;
    auto client = connect();
    const std::string id = registry.registerSsh(client);
    auto sftp = openSftp(*client);
    const std::string sftpId = registry.registerSftp(sftp, id);

    auto entry = [&] { return registry.snapshot().at("ssh").at(0); };
    std::vector<std::string> keys;
    const Json first = entry();
    for (const auto& [key, value] : first.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "connected", "authenticated", "host", "port", "createdAt"}));
    EXPECT_EQ(entry().at("id"), id);
    EXPECT_EQ(entry().at("connected"), true);
    EXPECT_EQ(entry().at("authenticated"), true);
    EXPECT_EQ(entry().at("host"), "127.0.0.1");
    EXPECT_TRUE(entry().at("port").is_number_integer());
    EXPECT_EQ(entry().at("port"), sshd->port());
    EXPECT_TRUE(parseInstant(entry().at("createdAt").get<std::string>())) << entry().at("createdAt");

    // Closed behind the registry's back: still registered, and seen as disconnected; it did log
    // in, as ssh_status says too.
    client->close();
    EXPECT_EQ(registry.ssh(id), client);
    EXPECT_EQ(registry.sftp(sftpId), sftp);
    EXPECT_EQ(entry().at("connected"), false);
    EXPECT_EQ(entry().at("authenticated"), true);
    EXPECT_EQ(registry.executionContext(kindOf("ssh_status"), Json{{"sshHandle", id}})->identity, sshd->userName());
}

}  // namespace
}  // namespace mcp::support
