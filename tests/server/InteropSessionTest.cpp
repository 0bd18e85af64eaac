// OpenSSH's ssh opens sessions and forwarding channels on our server. Against ssh-serve: an
// interactive login gets the refusal text and ends, a command is refused, a pseudo-terminal and
// environment variables are taken, and an environment value never reaches the server's log;
// paramiko is told and refused the same.
// Against an in-process server whose forwarding policy grants or refuses, and against ssh-serve
// with and without --allow-forwarding: "direct-tcpip" (-W and -L) and
// "direct-streamlocal@openssh.com" (-L to a socket path) carry data to echo servers of the test,
// and are refused without the grant.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/forwarding/ForwardingPolicy.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "server/InProcessServer.h"
#include "server/InteropSupport.h"
#include "server/PasswordAuthenticationProvider.h"
#include "support/ShellPeers.h"
#include "support/SocketReads.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace server {
namespace {

using interop::InteropServer;
using test_support::shellQuote;

const std::vector<std::string> kPeers{"/usr/bin/ssh", "/usr/bin/sshpass", "/usr/bin/python3"};

// ssh's options for a run that reads no file of the user's and asks nothing.
std::string sshOptions(int port) {
    return "-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o ConnectTimeout=20 "
           "-o ServerAliveInterval=0 -p " +
           std::to_string(port);
}

class InteropSessionTest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SHELL_PEERS(kPeers, false); }

    // ssh with the authorised Ed25519 key, the remaining arguments after the destination.
    std::string ssh(const std::string& before, const std::string& after) {
        return "/usr/bin/ssh " + sshOptions(server_.port()) + " -o BatchMode=yes -o IdentitiesOnly=yes -i " +
               server_.quoted("id_ed25519") + " " + before + " " + shellQuote(server_.userName()) + "@127.0.0.1 " +
               after;
    }

    InteropServer server_;
};

TEST_F(InteropSessionTest, AnInteractiveLoginIsToldTheServerHasNoShellAndEnds) {
    server_.start();
    // Standard input ends at once, so ssh sends its EOF straight after the shell request; the
    // text still comes, and ssh ends because the server closes.
    for (const std::string tty : {"-T", "-tt"}) {
        SCOPED_TRACE(tty);
        const auto start = std::chrono::steady_clock::now();
        const std::string out = interop::output(ssh(tty, "") + " </dev/null 2>&1; echo \"ssh exit=$?\"");
        EXPECT_NE(out.find("This server does not support an interactive session.\r\nGoodbye.\r\n"), std::string::npos)
            << out;
        // The session's "exit-status" 1, not the 255 of a connection that broke.
        EXPECT_NE(out.find("ssh exit=1\n"), std::string::npos) << out;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << out;
    }
}

TEST_F(InteropSessionTest, ACommandIsRefusedAndNeitherItNorEnvironmentValuesReachTheLog) {
    server_.start("--debug");
    const std::string out =
        interop::output(ssh("-v -o SetEnv=TOLVANE_TOKEN=sesame-4711", "'true sesame-cmd-4712'") + " 2>&1");
    EXPECT_NE(out.find("exec request failed on channel 0"), std::string::npos) << out;
    // With -t the pseudo-terminal is granted before the refusal.
    const std::string pty = interop::output("TERM=xterm " + ssh("-v -tt", "true") + " 2>&1");
    EXPECT_NE(pty.find("exec request failed on channel 0"), std::string::npos) << pty;
    EXPECT_EQ(pty.find("PTY allocation request failed"), std::string::npos) << pty;

    const std::string log = server_.log();
    EXPECT_NE(log.find("TOLVANE_TOKEN environment variable set"), std::string::npos) << log;
    EXPECT_EQ(log.find("sesame-4711"), std::string::npos) << log;
    EXPECT_EQ(log.find("sesame-cmd-4712"), std::string::npos) << log;
    // The terminal type is logged, the client's terminal modes are not.
    EXPECT_NE(log.find("xterm pseudo terminal requested"), std::string::npos) << log;
    EXPECT_EQ(log.find("VINTR"), std::string::npos) << log;
    EXPECT_TRUE(server_.running()) << log;
}

TEST_F(InteropSessionTest, ParamikoGetsTheRefusalTextAndIsRefusedCommandsAndSubsystems) {
    server_.start();
    test_support::TempDir dir("paramiko-session");
    const auto script = dir.path() / "session.py";
    test_support::writeTextFile(script, R"(import sys, paramiko
c = paramiko.SSHClient()
c.set_missing_host_key_policy(paramiko.AutoAddPolicy())
c.connect('127.0.0.1', port=int(sys.argv[1]), username=sys.argv[2], password=sys.argv[3],
          look_for_keys=False, allow_agent=False)
t = c.get_transport()
ch = t.open_session()
ch.get_pty()
ch.invoke_shell()
out = b''
while True:
    d = ch.recv(1024)
    if not d:
        break
    out += d
print('shell: ' + repr(out.decode()))
print('shell status: ' + str(ch.recv_exit_status()))
for what, start in (('exec', lambda ch: ch.exec_command('true')), ('subsystem', lambda ch: ch.invoke_subsystem('sftp'))):
    ch = t.open_session()
    try:
        start(ch)
        print(what + ': accepted')
    except paramiko.SSHException as e:
        print(what + ': refused')
c.close()
)");
    const std::string out =
        interop::output("/usr/bin/python3 " + shellQuote(script.string()) + " " + std::to_string(server_.port()) + " " +
                        shellQuote(server_.userName()) + " " + shellQuote(interop::PASSWORD) + " 2>&1");
    EXPECT_NE(out.find("shell: 'This server does not support an interactive session.\\r\\nGoodbye.\\r\\n'"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("shell status: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exec: refused"), std::string::npos) << out;
    // ssh-serve without --sftp-root has no file system to serve.
    EXPECT_NE(out.find("subsystem: refused"), std::string::npos) << out;
}

// ---- Forwarding channels, on an in-process server.

// An echo server in Python on a TCP port or a unix socket path; it echoes each connection until
// the client's EOF, then closes it.
class EchoServer {
public:
    EchoServer(const test_support::TempDir& dir, const std::string& unixPath = "") {
        const auto script = dir.path() / "echo.py";
        test_support::writeTextFile(script, R"(import socket, sys, threading
def serve(c):
    while True:
        data = c.recv(65536)
        if not data:
            break
        c.sendall(data)
    c.close()
if len(sys.argv) > 1:
    s = socket.socket(socket.AF_UNIX)
    s.bind(sys.argv[1])
    port = 0
else:
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
s.listen(8)
print('listening on 127.0.0.1:%d' % port, flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)");
        process_ = std::make_unique<test_support::PeerProcess>(
            unixPath.empty() ? "echo-tcp" : "echo-unix",
            "/usr/bin/python3 " + shellQuote(script.string()) + (unixPath.empty() ? "" : " " + shellQuote(unixPath)),
            dir.path());
        port_ = test_support::announcedPort(*process_);
    }
    int port() const { return port_; }

private:
    std::unique_ptr<test_support::PeerProcess> process_;
    int port_ = 0;
};

// Where the forwarding channels are served: our server in this process, its policy set by the
// test, or ssh-serve with or without --allow-forwarding.
enum class Backend { IN_PROCESS, SSH_SERVE };

class InteropForwardingTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { REQUIRE_SHELL_PEERS(kPeers, false); }

    void start(bool allowForwarding) {
        if (GetParam() == Backend::SSH_SERVE) {
            serve_ = std::make_unique<InteropServer>();
            serve_->start(allowForwarding ? "--allow-forwarding" : "");
            return;
        }
        inProcess_.factory().addPasswordAuthenticationProvider(std::make_shared<test::OnePassword>());
        if (allowForwarding) {
            auto policy = std::make_shared<common::forwarding::ForwardingPolicy>();
            policy->allowForwarding();
            policy->allowUnixDomainSocketForwarding();
            inProcess_.context().setPolicy(policy);
        }
    }

    std::string ssh(const std::string& arguments) {
        if (serve_)
            return "/usr/bin/ssh " + sshOptions(serve_->port()) + " -o BatchMode=yes -o IdentitiesOnly=yes -i " +
                   serve_->quoted("id_ed25519") + " " + arguments + " " + shellQuote(serve_->userName()) + "@127.0.0.1";
        return "/usr/bin/sshpass -p secret /usr/bin/ssh " + sshOptions(inProcess_.port()) +
               " -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 " + arguments + " alice@127.0.0.1";
    }

    // Runs `ssh -N -L spec` in the background and sends text through the forwarded port once it
    // listens; what came back (nothing when ssh drops the connection, as on a refused open).
    std::string throughLocalForward(const std::string& target, const std::string& text) {
        // ssh enters its session only once the forward's port is bound, and ends when another
        // program took the port first; then it is started again on another.
        std::unique_ptr<test_support::PeerProcess> forward;
        const int port = test_support::onFreePort([&](int candidate) {
            forward = std::make_unique<test_support::PeerProcess>(
                "ssh-L",
                ssh("-v -o ExitOnForwardFailure=yes -N -L 127.0.0.1:" + std::to_string(candidate) + ":" + target),
                dir_.path());
            test_support::awaitLogOrEnd(*forward, "Entering interactive session");
            return candidate;
        });
        auto socket = platform::SocketChannel::open("127.0.0.1", port, 5000);
        std::string back;
        try {
            socket->writeFully(test_support::bytesOf(text));
            back = test_support::readExactly(*socket, text.size());
        } catch (const platform::IOException&) {
            back.clear();  // reset by ssh: nothing came through
        }
        socket->close();
        return back;
    }

    test_support::TempDir dir_{"fwd"};
    test::InProcessServer inProcess_;
    std::unique_ptr<InteropServer> serve_;
};

TEST_P(InteropForwardingTest, GrantedDirectTcpipCarriesDataBothWays) {
    start(true);
    EchoServer echo(dir_);
    const std::string out =
        interop::output("printf 'ping over -W' | " + ssh("-W 127.0.0.1:" + std::to_string(echo.port())) + " 2>&1");
    EXPECT_NE(out.find("ping over -W"), std::string::npos) << out;
    EXPECT_EQ(throughLocalForward("127.0.0.1:" + std::to_string(echo.port()), "ping over -L"), "ping over -L");
}

TEST_P(InteropForwardingTest, GrantedDirectStreamlocalCarriesDataToTheSocketPath) {
    start(true);
    const std::string path = (dir_.path() / "echo.sock").string();
    EchoServer echo(dir_, path);
    EXPECT_EQ(throughLocalForward(path, "ping over a socket path"), "ping over a socket path");
}

TEST_P(InteropForwardingTest, WithoutTheGrantForwardingChannelsAreRefused) {
    start(false);
    EchoServer echo(dir_);
    const std::string out =
        interop::output("printf 'nothing' | " + ssh("-W 127.0.0.1:" + std::to_string(echo.port())) + " 2>&1");
    EXPECT_NE(out.find("open failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("nothing"), std::string::npos) << out;
    const std::string path = (dir_.path() / "echo.sock").string();
    EchoServer unixEcho(dir_, path);
    EXPECT_EQ(throughLocalForward(path, "nothing either"), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, InteropForwardingTest, ::testing::Values(Backend::IN_PROCESS, Backend::SSH_SERVE),
                         [](const auto& info) {
                             return std::string(info.param == Backend::IN_PROCESS ? "InProcess" : "SshServe");
                         });

}  // namespace
}  // namespace server
