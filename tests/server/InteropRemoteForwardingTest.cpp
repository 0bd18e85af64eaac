// OpenSSH's ssh asks ssh-serve for remote forwards (-R) and sends data through them: a TCP port
// the server allocates, a unix socket inside the server's stream-local directory (bound again by
// the next connection), a forward the server refuses, and a port-0 forward cancelled through a
// control master (ssh -O cancel).
//
// ssh runs with -N: it keeps the connection for its forwards and asks for no session; each test
// stops it by process id.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "platform/Thread.h"
#include "server/ForwardingTestSupport.h"
#include "server/InteropSupport.h"
#include "support/SshdPeer.h"

namespace server {
namespace {

using interop::InteropServer;
using test_support::shellQuote;
using namespace std::chrono_literals;

class InteropRemoteForwardingTest : public ::testing::Test {
protected:
    // The options of every ssh here: no configuration, agent or known hosts of the user's.
    std::string ssh(const std::string& options) const {
        return "HOME=" + server_.quoted(".") + " timeout -k 5 120 /usr/bin/ssh -v -F /dev/null -o BatchMode=yes " +
               "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null " +
               "-o IdentityAgent=none -o IdentitiesOnly=yes -o PreferredAuthentications=publickey -i " +
               server_.quoted("id_ed25519") + " -p " + std::to_string(server_.port()) + " " + options + " " +
               shellQuote(server_.userName()) + "@127.0.0.1";
    }

    // The port "Allocated port N for remote forward to ..." names, or 0 when ssh did not say.
    static int allocatedPort(const test_support::PeerProcess& client) {
        const auto logged = [&] { return client.log(); };
        if (!test_support::awaitText(logged, "Allocated port ", 30s)) return 0;
        std::smatch match;
        const std::string log = client.log();
        if (!std::regex_search(log, match, std::regex("Allocated port ([0-9]+) for remote forward"))) return 0;
        return std::stoi(match[1]);
    }

    std::filesystem::path streamLocalDir() const { return server_.path("fwd"); }

    void startServer(const std::string& arguments) {
        std::filesystem::create_directories(streamLocalDir());
        server_.start(arguments);
    }

    InteropServer server_;
    test::EchoServer echo_;
};

TEST_F(InteropRemoteForwardingTest, AnAllocatedPortCarriesDataToTheClientsDestination) {
    startServer("--allow-forwarding");
    test_support::PeerProcess client(
        "ssh-R", ssh("-N -o ExitOnForwardFailure=yes -R 0:127.0.0.1:" + std::to_string(echo_.port())),
        server_.path("."));
    const int port = allocatedPort(client);
    ASSERT_NE(port, 0) << client.log() << server_.log();
    EXPECT_EQ(test::roundTrip(port, "first through -R"), "first through -R") << client.log();
    EXPECT_EQ(test::roundTrip(port, std::string(100000, 'z')), std::string(100000, 'z')) << client.log();
    EXPECT_TRUE(client.running()) << client.log();
    client.stop();
}

TEST_F(InteropRemoteForwardingTest, AUnixSocketInsideTheDirectoryCarriesData) {
    startServer("--allow-forwarding --streamlocal-dir " + server_.quoted("fwd"));
    const auto socket = streamLocalDir() / "s.sock";
    const std::string command = ssh("-N -o ExitOnForwardFailure=yes -R " + shellQuote(socket.string()) +
                                    ":127.0.0.1:" + std::to_string(echo_.port()));
    test_support::PeerProcess client("ssh-R-unix", command, server_.path("."));
    ASSERT_TRUE(test_support::awaitText([&] { return client.log(); }, "remote forward success for: listen", 30s))
        << client.log() << server_.log();
    EXPECT_EQ(test::roundTrip(socket, "through a unix socket"), "through a unix socket") << client.log();
    client.stop();

    // The next connection binds the same path.
    for (int i = 0; i < 250 && std::filesystem::exists(socket); ++i)
        platform::Thread::sleepFor(20);
    test_support::PeerProcess again("ssh-R-unix-again", command, server_.path("."));
    ASSERT_TRUE(test_support::awaitText([&] { return again.log(); }, "remote forward success for: listen", 30s))
        << again.log() << server_.log();
    EXPECT_EQ(test::roundTrip(socket, "and again"), "and again") << again.log();
    again.stop();
}

struct RefusedForward {
    const char* name;
    const char* serverArguments;
    std::string forward;  // "-R" argument; DIR stands for the stream-local directory
};

void PrintTo(const RefusedForward& c, std::ostream* os) {
    *os << c.name;
}

class InteropRefusedForwardTest : public InteropRemoteForwardingTest,
                                  public ::testing::WithParamInterface<RefusedForward> {};

// ExitOnForwardFailure makes ssh give up as soon as the server refuses.
TEST_P(InteropRefusedForwardTest, SshGivesUp) {
    startServer(std::string(GetParam().serverArguments) + " --streamlocal-dir " + server_.quoted("fwd"));
    std::string forward = GetParam().forward;
    if (auto at = forward.find("DIR"); at != std::string::npos) forward.replace(at, 3, streamLocalDir().string());
    const std::string log = interop::output(
        ssh("-N -o ExitOnForwardFailure=yes -R " + shellQuote(forward) + ":127.0.0.1:" + std::to_string(echo_.port())) +
        " 2>&1; echo exit=$?");
    EXPECT_NE(log.find("remote port forwarding failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("exit=0"), std::string::npos) << log;
    EXPECT_TRUE(server_.running()) << server_.log();
}

INSTANTIATE_TEST_SUITE_P(Forwards, InteropRefusedForwardTest,
                         ::testing::Values(RefusedForward{"tcp_without_permission", "", "0"},
                                           RefusedForward{"unix_without_permission", "", "DIR/s.sock"},
                                           RefusedForward{"unix_outside_the_directory", "--allow-forwarding",
                                                          "/tmp/tolvane-outside.sock"},
                                           RefusedForward{"unix_climbing_out", "--allow-forwarding", "DIR/../s.sock"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A client cancels a port-0 forward by the port it was told; the master sends the cancel, and
// the server's listener goes.
TEST_F(InteropRemoteForwardingTest, ACancelThroughTheControlMasterStopsTheAllocatedPort) {
    startServer("--allow-forwarding");
    const std::string control = server_.path("ctl").string();
    const std::string forward = "0:127.0.0.1:" + std::to_string(echo_.port());
    test_support::PeerProcess master(
        "ssh-M", ssh("-N -M -S " + shellQuote(control) + " -o ExitOnForwardFailure=yes -R " + forward),
        server_.path("."));
    const int port = allocatedPort(master);
    ASSERT_NE(port, 0) << master.log() << server_.log();
    ASSERT_TRUE(test::listening(port));

    const std::string cancel = interop::output("timeout -k 5 60 /usr/bin/ssh -F /dev/null -S " + shellQuote(control) +
                                               " -O cancel -R " + forward + " 127.0.0.1 2>&1; echo exit=$?");
    EXPECT_NE(cancel.find("exit=0"), std::string::npos) << cancel;
    bool stopped = false;
    for (int i = 0; i < 250 && !stopped; ++i) {
        stopped = !test::listening(port);
        if (!stopped) platform::Thread::sleepFor(20);
    }
    EXPECT_TRUE(stopped) << master.log() << server_.log();
    EXPECT_TRUE(master.running()) << master.log();
    master.stop();
}

}  // namespace
}  // namespace server
