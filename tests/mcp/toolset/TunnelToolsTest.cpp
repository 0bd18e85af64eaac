// tunnel_open_local and tunnel_open_remote over connections that ssh_connect opened to one sshd
// on 127.0.0.1: a few MB of HTTP through a local tunnel, a remote tunnel on a port sshd chooses,
// unix-socket tunnels both ways, tunnel_close giving the port back, the loopback default and the
// gateway grant, socket files that are not sockets, and bad input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/forwarding/ForwardingPermission.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/framework/McpSession.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/ProgramEndpoints.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "platform/Resolver.h"
#include "platform/Socket.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

namespace fs = std::filesystem;
using test_support::PeerProcess;
using test_support::runShell;
using test_support::shellQuote;
using test_support::SshdPeer;
using test_support::TempDir;

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr std::size_t LARGE_BYTES = 4 * 1024 * 1024;

std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

std::size_t entryCount(const Json& snapshot) {
    std::size_t count = 0;
    for (const auto& [kind, entries] : snapshot.items())
        count += entries.size();
    return count;
}

std::vector<std::uint8_t> randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// True when something accepts a connection on the address and port.
bool accepts(const std::string& address, int port) {
    try {
        auto literal = platform::InetAddress::parseLiteral(address);
        platform::SocketChannel::open(platform::InetSocketAddress{*literal, port}, 2000)->close();
        return true;
    } catch (const platform::IOException&) {
        return false;
    }
}

// Echoes every byte of each connection back until the peer's EOF, then closes; one connection
// at a time, on a unix-domain socket.
class UnixEchoServer {
public:
    explicit UnixEchoServer(const fs::path& path)
        : listener_(platform::ServerSocketChannel::openUnix(path)), thread_([this] { serve(); }) {}
    ~UnixEchoServer() {
        listener_->close();
        thread_.join();
    }

private:
    void serve() {
        std::vector<std::uint8_t> buffer(64 * 1024);
        while (true) {
            std::shared_ptr<platform::SocketChannel> peer;
            try {
                peer = listener_->accept();
            } catch (const platform::IOException&) {
                return;
            }
            if (!peer) continue;
            try {
                while (true) {
                    const auto n = peer->read(buffer);
                    if (n == platform::SocketChannel::END_OF_STREAM) break;
                    peer->writeFully(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
                }
            } catch (const platform::IOException&) {
                // The test sees a short echo; the server goes on with the next connection.
            }
            peer->close();
        }
    }

    std::shared_ptr<platform::ServerSocketChannel> listener_;
    std::thread thread_;
};

// Sends the bytes through the socket, half-closes and answers what comes back until EOF.
std::vector<std::uint8_t> echoThrough(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    auto socket = platform::SocketChannel::openUnix(path);
    std::thread writer([&] {
        socket->writeFully(bytes);
        socket->shutdownOutput();
    });
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> buffer(64 * 1024);
    try {
        while (true) {
            const auto n = socket->read(buffer);
            if (n == platform::SocketChannel::END_OF_STREAM) break;
            received.insert(received.end(), buffer.begin(), buffer.begin() + n);
        }
    } catch (const platform::IOException&) {
        // A short answer is what the caller checks.
    }
    writer.join();
    socket->close();
    return received;
}

class TunnelToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.config = {
            "LogLevel VERBOSE",          "AllowTcpForwarding yes", "AllowStreamLocalForwarding yes",
            "StreamLocalBindUnlink yes", "GatewayPorts no",        "Subsystem sftp /usr/lib/openssh/sftp-server"};
        sshd = std::make_unique<SshdPeer>(options);
        files = std::make_unique<TempDir>("tunnel-tools-files");
        known =
            std::make_unique<platform::ScopedSystemProperty>("tolvane.knownHosts", (*files / "known_hosts").string());
        web = std::make_unique<TempDir>("tunnel-tools-web");
        if (runShell("head -c " + std::to_string(LARGE_BYTES) + " /dev/urandom >" +
                     shellQuote((*web / "large.bin").string())) != 0)
            throw platform::IOException("cannot write the large file");
        test_support::writeTextFile(*web / "page.txt", "tunnelled page\n");
        largeSha256 = shellOutput("sha256sum " + shellQuote((*web / "large.bin").string()) + " | cut -d' ' -f1");
        http =
            std::make_unique<PeerProcess>("http",
                                          std::string(PYTHON) + " -u -m http.server --bind 127.0.0.1 0 --directory " +
                                              shellQuote(web->path().string()),
                                          files->path());
        httpPort = test_support::announcedPort(*http, "Serving HTTP on 127.0.0.1 port ");
        test_support::awaitListening(httpPort, *http);
    }
    static void TearDownTestSuite() {
        http.reset();
        known.reset();
        web.reset();
        files.reset();
        sshd.reset();
    }

    void SetUp() override {
        CallToolResult connected = call("ssh_connect", Json{{"host", "127.0.0.1"},
                                                            {"port", sshd->port()},
                                                            {"username", sshd->userName()},
                                                            {"privateKeyPath", sshd->userKeyPath().string()}});
        ASSERT_FALSE(connected.isError) << text(connected);
        sshId = connected.structuredContent->at("sshHandle").get<std::string>();
    }

    CallToolResult call(const std::string& tool, const Json& arguments) {
        // ssh_connect takes the Fernwick service too: one over an empty store offers no certificate.
        if (tool == "ssh_connect")
            return McpToolset::fernwickHandlers().at(tool)(arguments, registry, fernwickService());
        return McpToolset::handlers().at(tool)(arguments, registry);
    }
    // The tool's answer as text: the error text, the message of an argument failure that leaves
    // the handler, or "ok".
    std::string outcome(const std::string& tool, const Json& arguments) {
        try {
            CallToolResult result = call(tool, arguments);
            return result.isError ? text(result) : "ok";
        } catch (const platform::IllegalArgumentException& e) {
            return std::string("argument: ") + e.what();
        }
    }
    // A tunnel that must open; its result map.
    Json open(const std::string& tool, Json arguments) {
        arguments["sshHandle"] = sshId;
        CallToolResult result = call(tool, arguments);
        EXPECT_FALSE(result.isError) << text(result);
        return result.isError ? Json::object() : *result.structuredContent;
    }
    Json tcp(const std::string& tool, int bindPort, int destinationPort) {
        return open(
            tool,
            Json{{"bindPort", bindPort}, {"destinationAddress", "127.0.0.1"}, {"destinationPort", destinationPort}});
    }
    Json unixSockets(const std::string& tool, const fs::path& bindPath, const fs::path& destinationPath) {
        return open(
            tool,
            Json{{"protocol", "unix"}, {"bindPath", bindPath.string()}, {"destinationPath", destinationPath.string()}});
    }
    bool closeTunnel(const Json& opened) {
        CallToolResult closed = call("tunnel_close", Json{{"tunnelHandle", opened.at("tunnelHandle")}});
        return !closed.isError;
    }
    common::forwarding::ForwardingPolicy& policy() { return *registry.ssh(sshId)->getContext().getForwardingPolicy(); }
    bool gatewayGranted() { return policy().check(nullptr, common::forwarding::ForwardingPermission::GATEWAY); }

    // The command's standard output, without the trailing newline.
    static std::string shellOutput(const std::string& command) {
        static int counter = 0;
        const auto out = *files / ("out-" + std::to_string(++counter) + ".txt");
        runShell(command + " >" + shellQuote(out.string()) + " 2>/dev/null");
        std::string text = test_support::readTextFile(out);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    static std::string curl(int port, const std::string& file) {
        return "curl -s --max-time 60 --output - http://127.0.0.1:" + std::to_string(port) + "/" + file;
    }

    static fernwick::FernwickService& fernwickService() {
        static TempDir dir("tunnel-tools-fernwick");
        static fernwick::FernwickService service(std::make_shared<fernwick::FernwickDeviceStore>(
            dir.path(), std::string(fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
        return service;
    }

    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<TempDir> files;
    static inline std::unique_ptr<TempDir> web;
    static inline std::unique_ptr<platform::ScopedSystemProperty> known;
    static inline std::unique_ptr<PeerProcess> http;
    static inline std::string largeSha256;
    static inline int httpPort = 0;

    support::HandleRegistry registry;
    std::string sshId;
    TempDir sockets{"tunnel-tools-sockets"};
};

// ---- TCP.

TEST_F(TunnelToolsTest, LocalTunnelCarriesAFileIntactFromAPortTheSystemChose) {
    const Json opened = tcp("tunnel_open_local", 0, httpPort);
    EXPECT_EQ(keysOf(opened), (std::vector<std::string>{"tunnelHandle", "type", "boundPort", "boundPath"}));
    EXPECT_TRUE(opened.at("tunnelHandle").get<std::string>().starts_with("tunnel-"));
    EXPECT_EQ(opened.at("type"), "local");
    ASSERT_TRUE(opened.at("boundPort").is_number_integer());
    EXPECT_TRUE(opened.at("boundPath").is_null());
    const int port = opened.at("boundPort").get<int>();
    EXPECT_GT(port, 0);

    EXPECT_EQ(shellOutput(curl(port, "large.bin") + " | sha256sum | cut -d' ' -f1"), largeSha256);
    EXPECT_EQ(shellOutput(curl(port, "page.txt")), "tunnelled page");
    EXPECT_EQ(registry.sshHandleOf(opened.at("tunnelHandle").get<std::string>()), sshId);
}

TEST_F(TunnelToolsTest, RemoteTunnelOnPortZeroReportsThePortSshdChoseAndCarriesARequest) {
    const Json opened = tcp("tunnel_open_remote", 0, httpPort);
    EXPECT_EQ(keysOf(opened), (std::vector<std::string>{"tunnelHandle", "type", "boundPort", "boundPath"}));
    EXPECT_EQ(opened.at("type"), "remote");
    EXPECT_TRUE(opened.at("boundPath").is_null());
    const int port = opened.at("boundPort").get<int>();
    ASSERT_GT(port, 0);
    EXPECT_EQ(shellOutput(curl(port, "page.txt")), "tunnelled page");
    EXPECT_EQ(shellOutput(curl(port, "large.bin") + " | sha256sum | cut -d' ' -f1"), largeSha256);
}

// Without a bind address a tunnel listens on 127.0.0.1 alone: a wildcard listener would also take
// 127.0.0.2, and would expose the service to every network the machine is on.
TEST_F(TunnelToolsTest, TheDefaultBindIsLoopbackAndOnlyAWildcardAskedForGrantsTheGateway) {
    for (const char* tool : {"tunnel_open_local", "tunnel_open_remote"}) {
        const Json opened = tcp(tool, 0, httpPort);
        const int port = opened.at("boundPort").get<int>();
        EXPECT_TRUE(accepts("127.0.0.1", port)) << tool;
        EXPECT_FALSE(accepts("127.0.0.2", port)) << tool;
        EXPECT_FALSE(accepts("::1", port)) << tool;
    }
    // Loopback in every spelling needs no gateway.
    for (const char* address : {"", "  ", "127.0.0.1", "127.0.0.5", "localhost", "LocalHost", "::1", "[::1]"}) {
        const Json opened = open("tunnel_open_local", Json{{"bindAddress", address},
                                                           {"bindPort", 0},
                                                           {"destinationAddress", "127.0.0.1"},
                                                           {"destinationPort", httpPort}});
        EXPECT_FALSE(gatewayGranted()) << "'" << address << "'";
        if (!opened.empty()) {
            EXPECT_TRUE(closeTunnel(opened)) << address;
        }
    }
    unixSockets("tunnel_open_local", sockets / "no-gateway.sock", sockets / "nowhere.sock");
    EXPECT_FALSE(gatewayGranted());

    const Json wildcard = open("tunnel_open_local", Json{{"bindAddress", "0.0.0.0"},
                                                         {"bindPort", 0},
                                                         {"destinationAddress", "127.0.0.1"},
                                                         {"destinationPort", httpPort}});
    EXPECT_TRUE(gatewayGranted());
    const int port = wildcard.at("boundPort").get<int>();
    EXPECT_TRUE(accepts("127.0.0.2", port));
    EXPECT_EQ(shellOutput("curl -s --max-time 60 http://127.0.0.2:" + std::to_string(port) + "/page.txt"),
              "tunnelled page");
}

TEST_F(TunnelToolsTest, RemoteWildcardBindGrantsTheGatewayToo) {
    const Json opened = open("tunnel_open_remote", Json{{"bindAddress", "0.0.0.0"},
                                                        {"bindPort", 0},
                                                        {"destinationAddress", "127.0.0.1"},
                                                        {"destinationPort", httpPort}});
    EXPECT_TRUE(opened.at("boundPort").get<int>() > 0);
    EXPECT_TRUE(gatewayGranted());
}

TEST_F(TunnelToolsTest, TunnelsRunWithAFourMebibyteWindow) {
    tcp("tunnel_open_local", 0, httpPort);
    EXPECT_EQ(policy().getForwardingMaxWindowSize().longValue(), 4 * 1024 * 1024);
    EXPECT_EQ(policy().getForwardingMinWindowSize().longValue(), 2 * 1024 * 1024);
}

TEST_F(TunnelToolsTest, TunnelCloseGivesThePortBack) {
    const Json local = tcp("tunnel_open_local", 0, httpPort);
    const int localPort = local.at("boundPort").get<int>();
    ASSERT_TRUE(closeTunnel(local));
    EXPECT_FALSE(accepts("127.0.0.1", localPort));
    // Free for anyone, and for a tunnel on that very port again.
    platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), localPort})
        ->close();
    const Json again = tcp("tunnel_open_local", localPort, httpPort);
    EXPECT_EQ(again.at("boundPort"), localPort);
    EXPECT_EQ(shellOutput(curl(localPort, "page.txt")), "tunnelled page");

    const Json remote = tcp("tunnel_open_remote", 0, httpPort);
    const int remotePort = remote.at("boundPort").get<int>();
    ASSERT_TRUE(closeTunnel(remote));
    EXPECT_FALSE(accepts("127.0.0.1", remotePort));
    const Json remoteAgain = tcp("tunnel_open_remote", remotePort, httpPort);
    EXPECT_EQ(remoteAgain.at("boundPort"), remotePort);
    EXPECT_EQ(shellOutput(curl(remotePort, "page.txt")), "tunnelled page");
    EXPECT_FALSE(closeTunnel(remote)) << "a closed tunnel closes once";
}

TEST_F(TunnelToolsTest, ACancelledCallLeavesNoTunnelBehind) {
    // Its answer is dropped, so a tunnel it opened would be one nobody knows the handle of.
    auto cancellation = std::make_shared<framework::Cancellation>();
    framework::RequestContext context([](Json) {}, std::nullopt, cancellation);
    framework::RequestContext::MadeCurrent current(context);
    cancellation->cancel();
    for (const char* tool : {"tunnel_open_local", "tunnel_open_remote"}) {
        Json arguments{{"sshHandle", sshId}, {"destinationAddress", "127.0.0.1"}, {"destinationPort", httpPort}};
        EXPECT_EQ(outcome(tool, arguments), std::string(tool) + " failed: cancelled");
    }
    EXPECT_EQ(entryCount(registry.snapshot()), 1u) << "only the connection";
}

TEST_F(TunnelToolsTest, AnEndpointAlreadyTakenFailsWithTheForwardingLayersMessage) {
    const Json first = tcp("tunnel_open_local", 0, httpPort);
    const int port = first.at("boundPort").get<int>();
    const Json again = {{"sshHandle", sshId},
                        {"bindAddress", "127.0.0.1"},
                        {"bindPort", port},
                        {"destinationAddress", "127.0.0.1"},
                        {"destinationPort", httpPort}};
    EXPECT_EQ(outcome("tunnel_open_local", again),
              "tunnel_open_local failed: 127.0.0.1:" + std::to_string(port) + " already in use");

    // Held by someone else: the system refuses the bind here, and sshd refuses it there.
    auto holder =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    Json taken = again;
    taken["bindPort"] = holder->getLocalPort();
    EXPECT_EQ(outcome("tunnel_open_local", taken),
              "tunnel_open_local failed: Failed to start listening socket on 127.0.0.1:" +
                  std::to_string(holder->getLocalPort()) + ": Address already in use");
    EXPECT_EQ(outcome("tunnel_open_remote", taken),
              "tunnel_open_remote failed: Remote forwarding on interface 127.0.0.1:" +
                  std::to_string(holder->getLocalPort()) + " failed");
    EXPECT_EQ(entryCount(registry.snapshot()), 2u) << "only the connection and the first tunnel";
}

// ---- Unix-domain sockets.

TEST_F(TunnelToolsTest, UnixTunnelsCarryDataBothWays) {
    const fs::path service = sockets / "service.sock";
    UnixEchoServer echo(service);
    const std::vector<std::uint8_t> bytes = randomBytes(1024 * 1024, 7);

    for (const char* protocol : {"unix", "UNIX"}) {
        const fs::path entrance = sockets / (std::string("local-") + protocol + ".sock");
        // TCP arguments beside the paths are not read.
        const Json local = open("tunnel_open_local", Json{{"protocol", protocol},
                                                          {"bindPath", entrance.string()},
                                                          {"destinationPath", service.string()},
                                                          {"bindPort", "not read"}});
        EXPECT_EQ(keysOf(local), (std::vector<std::string>{"tunnelHandle", "type", "boundPort", "boundPath"}));
        EXPECT_EQ(local.at("type"), "local");
        EXPECT_TRUE(local.at("boundPort").is_null());
        EXPECT_EQ(local.at("boundPath"), entrance.string());
        EXPECT_TRUE(echoThrough(entrance, bytes) == bytes) << protocol;
    }

    const fs::path remoteEntrance = sockets / "remote.sock";
    const Json remote = unixSockets("tunnel_open_remote", remoteEntrance, service);
    EXPECT_EQ(remote.at("type"), "remote");
    EXPECT_TRUE(remote.at("boundPort").is_null());
    EXPECT_EQ(remote.at("boundPath"), remoteEntrance.string());
    EXPECT_TRUE(echoThrough(remoteEntrance, bytes) == bytes);
}

// The socket file of a closed tunnel, or of a program that died, is stale and replaced; anything
// that is not a socket is refused and left exactly as it was.
TEST_F(TunnelToolsTest, ABindPathThatIsNoSocketIsRefusedAndAStaleSocketReplaced) {
    const fs::path service = sockets / "service.sock";
    UnixEchoServer echo(service);
    const std::vector<std::uint8_t> bytes = randomBytes(4096, 11);

    const fs::path entrance = sockets / "entrance.sock";
    ASSERT_TRUE(closeTunnel(unixSockets("tunnel_open_local", entrance, service)));
    ASSERT_EQ(fs::symlink_status(entrance).type(), fs::file_type::socket) << "the closed tunnel's file stays";
    unixSockets("tunnel_open_local", entrance, service);
    EXPECT_TRUE(echoThrough(entrance, bytes) == bytes);

    const fs::path dead = sockets / "dead.sock";
    platform::ServerSocketChannel::openUnix(dead)->close();
    ASSERT_EQ(fs::symlink_status(dead).type(), fs::file_type::socket);
    unixSockets("tunnel_open_local", dead, service);
    EXPECT_TRUE(echoThrough(dead, bytes) == bytes);

    const fs::path file = sockets / "notes.txt";
    test_support::writeTextFile(file, "keep me\n");
    const fs::path directory = sockets / "a-directory";
    fs::create_directory(directory);
    const fs::path link = sockets / "link.sock";
    fs::create_symlink(service, link);
    for (const fs::path& path : {file, directory, link}) {
        const Json arguments = {{"sshHandle", sshId},
                                {"protocol", "unix"},
                                {"bindPath", path.string()},
                                {"destinationPath", service.string()}};
        EXPECT_EQ(outcome("tunnel_open_local", arguments),
                  "tunnel_open_local failed: " + path.string() + " exists and is not a socket; it is left in place");
    }
    EXPECT_EQ(test_support::readTextFile(file), "keep me\n");
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(fs::is_symlink(link));
    // A live socket is not stale: the bind fails and its server goes on serving.
    EXPECT_EQ(outcome("tunnel_open_local", Json{{"sshHandle", sshId},
                                                {"protocol", "unix"},
                                                {"bindPath", service.string()},
                                                {"destinationPath", service.string()}}),
              "tunnel_open_local failed: Failed to start listening socket on " + service.string() +
                  ": Address already in use");
    EXPECT_TRUE(echoThrough(service, bytes) == bytes);

    // sshd told to unlink its bind paths removes whatever is there; the path is looked at first.
    for (const fs::path& path : {file, directory, link}) {
        const Json arguments = {{"sshHandle", sshId},
                                {"protocol", "unix"},
                                {"bindPath", path.string()},
                                {"destinationPath", service.string()}};
        EXPECT_EQ(outcome("tunnel_open_remote", arguments),
                  "tunnel_open_remote failed: " + path.string() +
                      " exists on the server and is not a socket; it is left in place");
    }
    EXPECT_EQ(test_support::readTextFile(file), "keep me\n");
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(fs::is_symlink(link));
    // A stale socket there is sshd's to replace.
    const fs::path remoteDead = sockets / "remote-dead.sock";
    platform::ServerSocketChannel::openUnix(remoteDead)->close();
    unixSockets("tunnel_open_remote", remoteDead, service);
    EXPECT_TRUE(echoThrough(remoteDead, bytes) == bytes);
}

// ---- Bad input.

TEST_F(TunnelToolsTest, BadInputIsAnErrorOrAnArgumentFailureNeverATunnel) {
    auto socket = platform::SocketChannel::openLoopbackPair().first;
    const std::string socketId = registry.registerSocket(socket);
    const std::string unknown = "ssh-00000000-0000-0000-0000-000000000000";
    const Json tcpBase = {{"sshHandle", sshId}, {"destinationAddress", "127.0.0.1"}, {"destinationPort", httpPort}};
    auto with = [&](Json arguments, const Json& changes) {
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().is_null())
                arguments.erase(it.key());
            else
                arguments[it.key()] = it.value();
        }
        return arguments;
    };
    const Json unixBase = {{"sshHandle", sshId},
                           {"protocol", "unix"},
                           {"bindPath", (sockets / "bad.sock").string()},
                           {"destinationPath", (sockets / "nowhere.sock").string()}};
    struct Case {
        Json arguments;
        std::string expected;  // after "<tool> failed: " when it starts with ':'
    };
    const std::vector<Case> cases = {
        {Json::object(), "argument: Missing required argument: sshHandle"},
        {with(tcpBase, {{"sshHandle", "  "}}), "argument: Blank argument: sshHandle"},
        {with(tcpBase, {{"sshHandle", unknown}}), "Unknown sshHandle: " + unknown},
        {with(tcpBase, {{"sshHandle", socketId}}), "Unknown sshHandle: " + socketId},
        {with(tcpBase, {{"sshHandle", 7}}), "argument: Argument must be a string: sshHandle"},
        // The handle is looked up before anything else is read.
        {Json{{"sshHandle", unknown}, {"protocol", "unix"}}, "Unknown sshHandle: " + unknown},
        {with(tcpBase, {{"destinationAddress", nullptr}}), "argument: Missing required argument: destinationAddress"},
        {with(tcpBase, {{"destinationAddress", " "}}), "argument: Blank argument: destinationAddress"},
        // Any protocol but "unix" is TCP.
        {with(tcpBase, {{"protocol", "udp"}, {"destinationAddress", nullptr}}),
         "argument: Missing required argument: destinationAddress"},
        {with(tcpBase, {{"bindPort", 65536}}), "argument: bindPort must be an integer between 0 and 65535"},
        {with(tcpBase, {{"bindPort", -1}}), "argument: bindPort must be an integer between 0 and 65535"},
        {with(tcpBase, {{"bindPort", 4294967318LL}}), "argument: bindPort must be an integer between 0 and 65535"},
        {with(tcpBase, {{"destinationPort", 70000}}),
         "argument: destinationPort must be an integer between 0 and 65535"},
        {with(tcpBase, {{"destinationPort", 80.5}}),
         "argument: destinationPort must be an integer between 0 and 65535"},
        {with(tcpBase, {{"destinationPort", "soon"}}),
         "argument: destinationPort must be an integer between 0 and 65535"},
        // The unix paths are required although the schema does not list them; TCP ones are not read.
        {with(unixBase, {{"bindPath", nullptr}}), "argument: Missing required argument: bindPath"},
        {with(unixBase, {{"destinationPath", nullptr}, {"destinationAddress", "127.0.0.1"}}),
         "argument: Missing required argument: destinationPath"},
        {with(unixBase, {{"protocol", "Unix"}, {"bindPath", ""}}), "argument: Blank argument: bindPath"},
    };
    for (const char* tool : {"tunnel_open_local", "tunnel_open_remote"}) {
        for (const Case& c : cases) {
            const std::string expected =
                c.expected.starts_with(":") ? std::string(tool) + " failed: " + c.expected.substr(1) : c.expected;
            EXPECT_EQ(outcome(tool, c.arguments), expected) << tool << " " << c.arguments.dump();
        }
    }
    EXPECT_EQ(entryCount(registry.snapshot()), 2u) << "the connection and the socket, no tunnel";

    // A refusal of the connection's forwarding policy names the forward it refused.
    policy().denyTCPForwarding();
    policy().denyUnixDomainSocketForwarding();
    for (const char* tool : {"tunnel_open_local", "tunnel_open_remote"}) {
        EXPECT_EQ(outcome(tool, with(tcpBase, {{"bindPort", 0}})),
                  std::string(tool) + " failed: User not permitted to forward on [TCP] 127.0.0.1:0 -> 127.0.0.1:" +
                      std::to_string(httpPort));
    }
    EXPECT_EQ(entryCount(registry.snapshot()), 2u);

    // A connection that has ended answers at once, with the client's reason.
    registry.ssh(sshId)->disconnect();
    for (const char* tool : {"tunnel_open_local", "tunnel_open_remote"}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(tool, with(tcpBase, {{"bindPort", 0}})),
                  std::string(tool) + " failed: The client is not authenticated");
        EXPECT_EQ(outcome(tool, unixBase), std::string(tool) + " failed: The client is not authenticated");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    EXPECT_EQ(entryCount(registry.snapshot()), 2u);
}

// Names whose answer changes after the check: a tunnel's far end is dialled at the address the
// check judged, never by the name again, so nothing reaches the program's own port. The names are
// spellings sshd's resolver reads as 127.0.0.1 without a lookup ("127.1"), while this process's
// table answers a multicast address first: no TCP connection can be made to it, so a dial of it
// fails here and sends nothing off this machine.
TEST_F(TunnelToolsTest, ANameIsDialledAtTheAddressItWasJudgedOn) {
    auto own = platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    const int ownPort = own->getLocalAddress().port;
    struct Listening {
        int port;
        explicit Listening(int listening) : port(listening) { ProgramEndpoints::addListeningPort(port); }
        ~Listening() { ProgramEndpoints::removeListeningPort(port); }
    } listening(ownPort);
    own->configureBlocking(false);
    const auto reached = [&own] { return own->accept() != nullptr; };
    TempDir names("tunnel-tools-names");
    test_support::writeTextFile(names / "hosts",
                                "127.1 224.0.0.1\n"
                                "127.0.1 224.0.0.1 127.0.0.1\n"
                                "2130706433 127.0.0.1 224.0.0.1\n"
                                "0x7f.1\n");
    platform::ScopedResolver resolver(std::make_shared<platform::HostsFileResolver>(names / "hosts"));

    struct Case {
        const char* what;
        const char* tool;
        const char* destination;
        const char* server;   // the SSH server's name, when not the fixture's 127.0.0.1
        const char* refusal;  // null: the tunnel may open, but leads nowhere
    };
    const Case cases[] = {
        {"sshd here is sent the judged address", "tunnel_open_local", "127.1", nullptr, nullptr},
        {"each forwarded connection dials the judged address", "tunnel_open_remote", "127.0.1", nullptr, nullptr},
        {"the server is here because its connection reached loopback, whatever its name answers now",
         "tunnel_open_local", "127.0.0.1", "2130706433", "destinationAddress names this program's own listening port"},
        {"a name that does not resolve, dialled by sshd here", "tunnel_open_local", "0x7f.1", nullptr,
         "destinationAddress cannot be resolved"},
        {"a name that does not resolve, dialled here", "tunnel_open_remote", "0x7f.1", nullptr,
         "destinationAddress cannot be resolved"},
    };
    for (const Case& c : cases) {
        std::string handle = sshId;
        if (c.server) {
            CallToolResult connected = call("ssh_connect", Json{{"host", c.server},
                                                                {"port", sshd->port()},
                                                                {"username", sshd->userName()},
                                                                {"privateKeyPath", sshd->userKeyPath().string()}});
            ASSERT_FALSE(connected.isError) << c.what << ": " << text(connected);
            handle = connected.structuredContent->at("sshHandle").get<std::string>();
        }
        CallToolResult result = call(c.tool, Json{{"sshHandle", handle},
                                                  {"bindAddress", "127.0.0.1"},
                                                  {"bindPort", 0},
                                                  {"destinationAddress", c.destination},
                                                  {"destinationPort", ownPort}});
        if (c.refusal) {
            EXPECT_TRUE(result.isError) << c.what;
            if (result.isError)
                EXPECT_NE(text(result).find(c.refusal), std::string::npos) << c.what << ": " << text(result);
            else
                closeTunnel(*result.structuredContent);
        } else if (!result.isError) {
            const int boundPort = result.structuredContent->at("boundPort").get<int>();
            auto socket = platform::SocketChannel::open(
                platform::InetSocketAddress{platform::InetAddress::loopback(), boundPort}, 5000);
            const std::string request = "GET / HTTP/1.0\r\n\r\n";
            socket->writeFully(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
            // The tunnel ends the connection as soon as its far end's dial fails.
            const bool ended = socket->awaitReadable(20000);
            EXPECT_TRUE(ended) << c.what << ": the connection neither answered nor ended";
            std::vector<std::uint8_t> buffer(256);
            std::ptrdiff_t n = platform::SocketChannel::END_OF_STREAM;
            try {
                if (ended) n = socket->read(buffer);
            } catch (const platform::IOException&) {
            }
            EXPECT_EQ(n, platform::SocketChannel::END_OF_STREAM) << c.what;
            socket->close();
            EXPECT_TRUE(closeTunnel(*result.structuredContent)) << c.what;
        }
        EXPECT_FALSE(reached()) << c.what << ": a connection reached the program's own port";
        if (c.server) call("ssh_close", Json{{"sshHandle", handle}});
    }
}

}  // namespace
}  // namespace mcp::toolset
