// What idle channels cost the server: paramiko holds 100 session channels open on each of four
// connections to ssh-serve, none of them sending a byte, and the server's resident memory is read
// from /proc before and after. A channel's receive cache grows as data arrives, so the bound here
// is far below one window (1,024,000 bytes) per channel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "server/HostileClientPeer.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace server {
namespace {

using namespace server::test;
using namespace std::chrono_literals;

// VmRSS of the process in KiB, 0 when it cannot be read.
long residentKiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

constexpr int CONNECTIONS = 4;
constexpr int CHANNELS = 100;
// Per idle channel on the server, the sanitizers' own bookkeeping included. ThreadSanitizer's
// allocator and shadow keep more resident than AddressSanitizer's (about 80 KB a channel seen on
// a fresh machine), so its build gets twice the room; both stay far below the megabyte a channel
// once took.
#if defined(__SANITIZE_THREAD__)
constexpr long BOUND_KIB_PER_CHANNEL = 128;
#else
constexpr long BOUND_KIB_PER_CHANNEL = 64;
#endif

TEST(IdleChannelMemoryTest, FourHundredIdleSessionChannelsStayWithinTheirBound) {
    ServeProcess serve({"ed25519"}, "--password secret");
    test_support::TempDir dir("idle-channels");
    const auto script = dir.path() / "hold.py";
    const auto release = dir.path() / "release";
    test_support::writeTextFile(script, R"(import os, sys, time, paramiko
port, connections, channels, release = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
clients = []
def connect():
    c = paramiko.SSHClient()
    c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    c.connect('127.0.0.1', port=port, username='idle', password='secret', look_for_keys=False,
              allow_agent=False, timeout=30)
    clients.append(c)
    return c.get_transport()
# One connection and channel first, so the baseline has the server's per-connection state warm.
warm = connect()
warm.open_session(timeout=30).close()
print('warm', flush=True)
while not os.path.exists(release + '.warm'):
    time.sleep(0.02)
held = []
for _ in range(connections):
    t = connect()
    for _ in range(channels):
        held.append(t.open_session(timeout=30))
print('holding %d' % len(held), flush=True)
deadline = time.time() + 120
while not os.path.exists(release) and time.time() < deadline:
    time.sleep(0.02)
for c in clients:
    c.close()
)");
    test_support::PeerProcess client("idle-holder",
                                     "timeout -k 5 180 /usr/bin/python3 -W ignore " +
                                         test_support::shellQuote(script.string()) + " " +
                                         std::to_string(serve.port()) + " " + std::to_string(CONNECTIONS) + " " +
                                         std::to_string(CHANNELS) + " " + test_support::shellQuote(release.string()),
                                     dir.path());
    ASSERT_TRUE(test_support::awaitText([&] { return client.log(); }, "warm\n", 60s)) << client.log();
    const long before = residentKiB(serve.pid());
    ASSERT_GT(before, 0);
    test_support::writeTextFile(release.string() + ".warm", "");
    const std::string holding = "holding " + std::to_string(CONNECTIONS * CHANNELS) + "\n";
    ASSERT_TRUE(test_support::awaitText([&] { return client.log(); }, holding, 120s)) << client.log() << serve.log();
    const long after = residentKiB(serve.pid());
    test_support::writeTextFile(release, "");
    const long grown = after - before;
    std::cerr << "server resident memory: " << before << " KiB before, " << after << " KiB with "
              << CONNECTIONS * CHANNELS << " idle channels (" << grown * 1024 / (CONNECTIONS * CHANNELS)
              << " bytes each)\n";
    EXPECT_LT(grown, BOUND_KIB_PER_CHANNEL * CONNECTIONS * CHANNELS) << serve.log();
    EXPECT_TRUE(serve.running());
}

}  // namespace
}  // namespace server
