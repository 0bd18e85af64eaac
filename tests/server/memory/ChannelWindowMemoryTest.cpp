// What a client can make our server hold by filling windows: paramiko opens forty sessions on
// one connection, runs a command on each that never reads its input, and sends until every window
// it was given is full. The connection's window limit bounds what it could send (the channels
// beyond the limit get the minimum window) and the server's resident memory grows by about that
// much rather than by forty windows. A channel with room in the budget gets its whole window; one
// opened next to the forty gets the minimum and still moves its 64 MiB.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brenlow/ssh/ChannelWindowBudget.h"
#include "brenlow/ssh/ConnectionProtocol.h"
#include "common/policy/ShellPolicy.h"
#include "server/DefaultServerChannelFactory.h"
#include "server/InProcessServer.h"
#include "server/SessionChannelNG.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace server {
namespace {

using namespace std::chrono_literals;

constexpr int CHANNELS = 40;
constexpr std::int64_t LIMIT = 8 << 20;
constexpr std::int64_t MINIMUM = brenlow::ssh::ChannelWindowBudget::MINIMUM_CHANNEL_WINDOW;
constexpr std::int64_t SESSION_WINDOW = common::policy::ShellPolicy::DEFAULT_SESSION_MAX_WINDOW_SIZE;
constexpr std::int64_t SINK_BYTES = 64 << 20;

// VmRSS of this process in KiB, 0 when it cannot be read.
long residentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The sessions the commands ran on, in order.
class Sessions {
public:
    void add(std::shared_ptr<SessionChannelNG> session) {
        {
            std::lock_guard lock(mutex_);
            sessions_.push_back(std::move(session));
        }
        changed_.notify_all();
    }
    std::shared_ptr<SessionChannelNG> await(std::size_t index) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return sessions_.size() > index; });
        return sessions_.size() > index ? sessions_[index] : nullptr;
    }
    std::vector<std::shared_ptr<SessionChannelNG>> all() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<SessionChannelNG>> sessions_;
};

// Starts nothing: the session's input stays in its cache.
class Remember : public ExecutableCommand {
public:
    explicit Remember(std::shared_ptr<Sessions> sessions) : sessions_(std::move(sessions)) {}
    void execute(const std::shared_ptr<SessionChannelNG>& session, const std::vector<std::string>&,
                 const std::map<std::string, std::string>&) override {
        sessions_->add(session);
    }

private:
    std::shared_ptr<Sessions> sessions_;
};

TEST(ChannelWindowMemoryTest, FortyFilledWindowsOnOneConnectionStayWithinItsLimit) {
    test::InProcessServer server;
    server.factory().addPasswordAuthenticationProvider(std::make_shared<test::OnePassword>());
    server.context().setConnectionWindowLimit(LIMIT);
    auto held = std::make_shared<Sessions>();
    auto sinks = std::make_shared<Sessions>();
    auto factory = std::dynamic_pointer_cast<DefaultServerChannelFactory>(server.context().getChannelFactory());
    ASSERT_TRUE(factory);
    factory->registerCommand("hold", [held] { return std::make_unique<Remember>(held); });
    factory->registerCommand("sink", [sinks] { return std::make_unique<Remember>(sinks); });

    test_support::TempDir dir("window-memory");
    const auto script = dir.path() / "fill.py";
    const auto go = dir.path() / "go";
    const auto release = dir.path() / "release";
    test_support::writeTextFile(script, R"(import os, socket, sys, time, paramiko
port, channels, sink, go, release = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
def wait_for(done):
    deadline = time.time() + 120
    while not done() and time.time() < deadline:
        time.sleep(0.02)
def sink_through(t):
    ch = t.open_session(timeout=30)
    ch.exec_command('sink')
    start = time.time()
    block = b'\xa5' * (1 << 20)
    for _ in range(sink // len(block)):
        ch.sendall(block)
    ch.shutdown_write()
    wait_for(lambda: ch.closed)
    return time.time() - start
c = paramiko.SSHClient()
c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
c.connect('127.0.0.1', port=port, username='alice', password='secret', look_for_keys=False,
          allow_agent=False, timeout=30)
t = c.get_transport()
held = [t.open_session(timeout=30)]
held[0].exec_command('hold')
print('sunk alone %d in %.2f s' % (sink, sink_through(t)), flush=True)
wait_for(lambda: os.path.exists(go))
for _ in range(channels - 1):
    ch = t.open_session(timeout=30)
    ch.exec_command('hold')
    held.append(ch)
chunk = b'\x5a' * 32768
sent = 0
for ch in held:
    ch.settimeout(0.0)
    while ch.out_window_size > 0:
        try:
            sent += ch.send(chunk[:min(len(chunk), ch.out_window_size)])
        except socket.timeout:
            break
print('filled %d' % sent, flush=True)
print('sunk beside them %d in %.2f s' % (sink, sink_through(t)), flush=True)
wait_for(lambda: os.path.exists(release))
c.close()
)");
    test_support::PeerProcess client(
        "window-filler",
        "timeout -k 5 300 /usr/bin/python3 -W ignore " + test_support::shellQuote(script.string()) + " " +
            std::to_string(server.port()) + " " + std::to_string(CHANNELS) + " " + std::to_string(SINK_BYTES) + " " +
            test_support::shellQuote(go.string()) + " " + test_support::shellQuote(release.string()),
        dir.path());
    // Reads a sink's input to its end, then closes it.
    auto drain = [](const std::shared_ptr<SessionChannelNG>& session) {
        std::int64_t got = 0;
        auto in = session->getInputStream();
        std::vector<std::uint8_t> buffer(65536);
        for (std::int32_t n; (n = in->read(buffer)) > 0;)
            got += n;
        session->close();
        return got;
    };

    // One hold and one sink: the sink has its whole window.
    auto first = sinks->await(0);
    ASSERT_TRUE(first) << client.log();
    EXPECT_EQ(drain(first), SINK_BYTES);
    // Read once the data is in: the window opens after the command has started.
    EXPECT_EQ(first->getLocalWindow().getWindowCeiling().longValue(), SESSION_WINDOW);
    ASSERT_TRUE(test_support::awaitText([&] { return client.log(); }, "sunk alone ", 120s)) << client.log();
    auto budget = held->await(0)->getConnectionProtocol()->getWindowBudget();
    const long before = residentKiB();
    test_support::writeTextFile(go, "");

    // One write per line: once its start is there, so is its number.
    ASSERT_TRUE(test_support::awaitText([&] { return client.log(); }, "filled ", 120s)) << client.log();
    // Eight whole windows fit the limit, the ninth gets the rest, the others the minimum.
    const std::int64_t granted = LIMIT + (CHANNELS - 9) * MINIMUM;
    const std::string log = client.log();
    EXPECT_EQ(std::stoll(log.substr(log.find("filled ") + 7)), granted) << log;
    auto cached = [&] {
        std::int64_t total = 0;
        for (auto& session : held->all())
            total += session->getCache()->remaining();
        return total;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (cached() < granted && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(cached(), granted);
    const long after = residentKiB();
    const std::int64_t bound = LIMIT + CHANNELS * MINIMUM;
    EXPECT_LE(budget->getReserved(), bound);
    std::cerr << "resident memory: " << before << " KiB before, " << after << " KiB with " << granted
              << " bytes held in " << CHANNELS << " filled windows (without the limit they could hold "
              << CHANNELS * SESSION_WINDOW << ")\n";
    // The caches' arrays grow by doubling, each up to the window its channel was granted, so
    // together they stay within the bound however the data arrived.
    std::size_t allocated = 0;
    for (auto& session : held->all())
        allocated += session->getCache()->allocatedBytes();
    EXPECT_LE(static_cast<std::int64_t>(allocated), bound);
    // Twice the bound is still well below the forty whole windows (40,960,000 bytes) the channels
    // would otherwise have been given. The sanitizers' allocators keep freed blocks resident
    // (AddressSanitizer's quarantine holds every smaller array a cache doubled out of;
    // ThreadSanitizer kept 51 MB for these 10 MB), so under them the resident size says nothing;
    // the arrays' own sizes, the budget's count above and what the peer could send hold in every
    // build. This program is built and run without them in scripts/test.sh's Release check for
    // this measure.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT((after - before) * 1024, 2 * bound);
#endif

    // With the budget spent, a new channel gets the minimum, and moves its data all the same
    // while the forty readers never come.
    auto second = sinks->await(1);
    ASSERT_TRUE(second) << client.log();
    EXPECT_EQ(drain(second), SINK_BYTES);
    EXPECT_EQ(second->getLocalWindow().getWindowCeiling().longValue(), MINIMUM);
    ASSERT_TRUE(test_support::awaitText([&] { return client.log(); }, "sunk beside them ", 120s)) << client.log();
    std::cerr << client.log();
    test_support::writeTextFile(release, "");
    const auto exitBy = std::chrono::steady_clock::now() + 60s;
    while (client.running() && std::chrono::steady_clock::now() < exitBy)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(client.running()) << client.log();
}

}  // namespace
}  // namespace server
