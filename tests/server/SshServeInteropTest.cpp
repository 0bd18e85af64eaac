// Real clients against ssh-serve: OpenSSH's ssh for every key exchange and host-key type both
// sides have, and our own client, each completing the key exchange and the service request and
// then failing to log in, as ssh-serve offers no method without a login option; and the
// connection limit, which closes a socket before the server says anything.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "server/InteropSupport.h"
#include "server/ServerKeysSupport.h"
#include "support/ShellPeers.h"
#include "support/SocketReads.h"
#include "support/SshdPeer.h"

namespace server {
namespace {

using test_support::PeerProcess;

// ssh-serve on 127.0.0.1 and the port it chose, with Ed25519, ECDSA P-256 and RSA host keys.
class ServeFixture : public ::testing::Test {
protected:
    // `configuration`, when given, is the server's sshd.cfg, read from its working directory.
    void start(const std::string& extraArguments = "", const std::string& configuration = "") {
        // generate() pastes the type into the ssh-keygen command line, so "ecdsa -b 256" passes
        // the key size along with the type.
        keys_.generate("host_ed25519", "ed25519");
        keys_.generate("host_ecdsa", "ecdsa -b 256");
        keys_.generate("host_rsa", "rsa -b 2048");
        // Port 0 lets the system pick a free port, so servers of parallel test programs do not
        // collide.
        std::string command = std::string(TOLVANE_SSH_SERVE) + " --port 0";
        for (const char* key : {"host_ed25519", "host_ecdsa", "host_rsa"})
            command += " --host-key " + test_support::shellQuote((keys_ / key).string());
        if (!configuration.empty()) {
            // The file must exist before the server starts in that directory. `exec` replaces the
            // shell that ran `cd` with the server, so no extra shell stays in front of it.
            test_support::writeTextFile(keys_ / "sshd.cfg", configuration);
            command = "cd " + test_support::shellQuote(keys_.dir().string()) + " && exec " + command;
        }
        // `extraArguments` is shell text and is not quoted here, so callers quote values with
        // spaces themselves, as in --password 'pass word'.
        process_ = std::make_unique<PeerProcess>("ssh-serve", command + " " + extraArguments, keys_.dir());
        // The port is known only from what the server announces; until start() has run, `port_` is
        // 0.
        port_ = test_support::announcedPort(*process_);
    }

    // Declared before the process, so it is destroyed after it: the directory with the keys and
    // configuration outlives the server that was given them.
    test::SshKeygen keys_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

class SshServeInteropTest : public ServeFixture {};

TEST_F(SshServeInteropTest, OpenSshCompletesEveryKeyExchangeWithEveryHostKeyTypeThenFindsNoMethodToLogInWith) {
    REQUIRE_SHELL_PEERS(std::vector<std::string>{"/usr/bin/ssh"}, false);
    // The exchange names the installed ssh supports, one per line of its output. Keeping to the
    // ones both sides have lets the test run with different OpenSSH builds.
    std::set<std::string> theirs;
    std::istringstream list(test::commandOutput("/usr/bin/ssh -Q kex"));
    for (std::string name; std::getline(list, name);)
        theirs.insert(name);
    std::vector<std::string> shared;
    for (const auto& name : interop::OFFERED_KEX)
        if (theirs.contains(name)) shared.push_back(name);
    // Without a minimum, an empty or failed listing would leave the loop below with nothing to do
    // and the test would pass. Eight exchanges with four host-key algorithms make at least 32
    // connections to the one server.
    ASSERT_GE(shared.size(), 8u) << "ssh -Q kex shares too few exchanges with us";

    ASSERT_NO_FATAL_FAILURE(start());
    for (const auto& kex : shared) {
        // The two RSA entries use the same host key with different signature hashes, so three keys
        // cover four algorithms.
        for (const char* hostKey : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256", "rsa-sha2-512"}) {
            SCOPED_TRACE(kex + " with " + hostKey);
            // The options shut out the user's own configuration and known hosts and forbid
            // prompts, so the result depends on the command line alone. ssh writes its debug log
            // to standard error, hence the redirection.
            const std::string log = test::commandOutput(
                "/usr/bin/ssh -vv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
                "-o UserKnownHostsFile=/dev/null -o ConnectTimeout=20 -o KexAlgorithms=" +
                kex + " -o HostKeyAlgorithms=" + hostKey + " -p " + std::to_string(port_) +
                " user@127.0.0.1 true 2>&1");
            // The log is checked step by step in the order of the protocol: negotiated algorithms,
            // new keys, extension info, service accept, refused login. The first expectation that
            // fails shows how far the connection got.
            EXPECT_NE(log.find("kex: algorithm: " + kex), std::string::npos) << log;
            EXPECT_NE(log.find(std::string("kex: host key algorithm: ") + hostKey), std::string::npos) << log;
            EXPECT_NE(log.find("SSH2_MSG_NEWKEYS received"), std::string::npos) << log;
            EXPECT_NE(log.find("kex_input_ext_info: server-sig-algs=<"), std::string::npos) << log;
            EXPECT_NE(log.find("SSH2_MSG_SERVICE_ACCEPT received"), std::string::npos) << log;
            EXPECT_NE(log.find("Permission denied"), std::string::npos) << log;
        }
    }
}

TEST_F(SshServeInteropTest, OurClientCompletesTheKeyExchangeThenFailsToLogIn) {
    ASSERT_NO_FATAL_FAILURE(start());
    // One file for the three runs: the first records the host key and the later ones meet it as a
    // known key.
    const auto knownHosts = keys_ / "known_hosts";
    // One exchange of each kind: X25519, a NIST curve, and group exchange, which has an extra
    // round trip to agree on the group.
    for (const char* kex : {"curve25519-sha256", "ecdh-sha2-nistp256", "diffie-hellman-group-exchange-sha256"}) {
        SCOPED_TRACE(kex);
        const std::string log =
            test::commandOutput(std::string(TOLVANE_SSH_PROBE) + " --host 127.0.0.1 --port " + std::to_string(port_) +
                                " --user user --kex " + kex + " --known-hosts " +
                                test_support::shellQuote(knownHosts.string()) + " -n -- true 2>&1");
        // With no way to log in offered, the client never gets past user authentication.
        EXPECT_NE(log.find("Not connected."), std::string::npos) << log;
    }
    // The host key was checked and recorded, so the exchange's signature verified.
    EXPECT_NE(test_support::readTextFile(knownHosts).find("[127.0.0.1]:" + std::to_string(port_)), std::string::npos);
}

TEST_F(SshServeInteropTest, OpenSshSeesTheBannerLogsInByPasswordWithDelayedCompressionAndIsRefusedTheCommand) {
    const std::vector<std::string> peers{"/usr/bin/ssh", "/usr/bin/sshpass"};
    REQUIRE_SHELL_PEERS(peers, false);
    ASSERT_NO_FATAL_FAILURE(start("--password 'pass word' --banner 'Authorised use only'"));
    const std::string log = test::commandOutput(
        "/usr/bin/sshpass -p 'pass word' /usr/bin/ssh -vv -F /dev/null -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password -o Compression=yes "
        "-o ConnectTimeout=20 -p " +
        std::to_string(port_) + " someone@127.0.0.1 true 2>&1");
    // This method starts compressing after authentication, so the login passes uncompressed and
    // the session request is the first to depend on the switch.
    EXPECT_NE(log.find("compression: zlib@openssh.com"), std::string::npos) << log;
    EXPECT_NE(log.find("Authorised use only"), std::string::npos) << log;
    EXPECT_NE(log.find("Authenticated to 127.0.0.1"), std::string::npos) << log;
    // The session opened after the switch to compression was read and answered: it refuses the
    // command.
    EXPECT_NE(log.find("exec request failed on channel 0"), std::string::npos) << log;

    // The same server must still refuse a wrong password after a good login. A single prompt makes
    // ssh give up after the first refusal.
    const std::string refused = test::commandOutput(
        "/usr/bin/sshpass -p 'wrong' /usr/bin/ssh -F /dev/null -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 "
        "-o ConnectTimeout=20 -p " +
        std::to_string(port_) + " someone@127.0.0.1 true 2>&1");
    EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
}

TEST_F(SshServeInteropTest, AtALimitOfOneTheSecondSocketIsClosedWithoutAnIdentificationLine) {
    ASSERT_NO_FATAL_FAILURE(start("--max-connections 1"));
    auto first = platform::SocketChannel::open("127.0.0.1", port_, 5000);
    first->setReadTimeout(10000);
    // Reading from the first socket also proves that the server has taken it on, so the one slot
    // is in use before the second socket connects.
    EXPECT_EQ(test_support::readExactly(*first, 8), "SSH-2.0-");

    auto second = platform::SocketChannel::open("127.0.0.1", port_, 5000);
    second->setReadTimeout(10000);
    std::vector<std::uint8_t> buffer(256);
    std::ptrdiff_t got = 0;
    try {
        // If the server sent an identification line, this would return a positive count and fail
        // the comparison below. A timeout has a handler of its own, because a socket left open
        // must not count as closed.
        got = second->read(buffer);
    } catch (const platform::SocketTimeoutException&) {
        FAIL() << "the second socket was left open";
    } catch (const platform::IOException&) {
        got = platform::SocketChannel::END_OF_STREAM;  // a reset is a close too
    }
    EXPECT_EQ(got, platform::SocketChannel::END_OF_STREAM);

    // Once the first has gone, a slot is free again.
    first->close();
    // The server notices the close in its own time, and connecting before then would meet the
    // limit again.
    platform::Thread::sleepFor(500);
    auto third = platform::SocketChannel::open("127.0.0.1", port_, 5000);
    third->setReadTimeout(10000);
    EXPECT_EQ(test_support::readExactly(*third, 8), "SSH-2.0-");
}

struct ServiceCase {
    const char* service;
    // The reason code and description of the expected disconnect, as the script prints them after
    // "disconnect: ".
    const char* answer;
    // Passed to start(), so a case can configure its own server.
    const char* arguments;
};

class ServiceRequestTest : public ServeFixture, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(ServiceRequestTest, FirstRequestIsAnsweredWithOneDisconnectAfterServerSigAlgs) {
    ASSERT_NO_FATAL_FAILURE(start(GetParam().arguments));
    const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/service_request_client.py";
    const std::string log = test::commandOutput("/usr/bin/python3 " + test_support::shellQuote(script) + " " +
                                                std::to_string(port_) + " " + GetParam().service + " 2>&1");
    // The line end is part of the search, so a description with further text after the expected
    // one does not match.
    EXPECT_NE(log.find(std::string("disconnect: ") + GetParam().answer + "\n"), std::string::npos) << log;
    // Exactly one extension, listing the signature algorithms the server accepts.
    const auto first = log.find("ext-info: ");
    // Must be fatal: with `first` at npos, `first + 1` would wrap to 0 and the next search would
    // start from the beginning.
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("ext-info: ", first + 1), std::string::npos) << log;
    // The comma after the name requires Ed25519 to be first in the list and not alone in it.
    EXPECT_NE(log.find("ext-info: server-sig-algs=ssh-ed25519,"), std::string::npos) << log;
    EXPECT_NE(log.find("rsa-sha2-256"), std::string::npos) << log;
}

// Reason 11 is a disconnect by the application and 7 a service not available. ssh-connection is a
// real service, but as the first request, before authentication, it gets the same answer as the
// unknown x.
INSTANTIATE_TEST_SUITE_P(Services, ServiceRequestTest,
                         ::testing::Values(
                             // Accepted: the client then says nothing, which the idle limit ends.
                             ServiceCase{"ssh-userauth", "11 Idle unauthenticated connection", "--idle-auth-timeout 1"},
                             ServiceCase{"ssh-connection", "7 ssh-connection is not a valid service.", ""},
                             ServiceCase{"x", "7 x is not a valid service.", ""}));

TEST_F(SshServeInteropTest, DisableExtensionInfoInAMatchSectionSilencesOnlyTheMatchingClient) {
    REQUIRE_SHELL_PEERS(std::vector<std::string>{"/usr/bin/ssh"}, false);
    // The section applies to clients matching the pattern. The scripted client gets the extension
    // in the service tests above, where no configuration is given, so its absence here comes from
    // this setting.
    ASSERT_NO_FATAL_FAILURE(start("", "match paramiko.*\nDisableExtensionInfo true\n"));
    const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/service_request_client.py";
    const std::string quiet = test::commandOutput("/usr/bin/python3 " + test_support::shellQuote(script) + " " +
                                                  std::to_string(port_) + " ssh-connection 2>&1");
    EXPECT_NE(quiet.find("disconnect: 7 ssh-connection is not a valid service."), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("ext-info: "), std::string::npos) << quiet;

    // OpenSSH connects to the same server and must still receive the extension, which shows that
    // the setting did not leak out of its section.
    const std::string openssh = test::commandOutput(
        "/usr/bin/ssh -vv -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-p " +
        std::to_string(port_) + " user@127.0.0.1 true 2>&1");
    EXPECT_NE(openssh.find("kex_input_ext_info: server-sig-algs=<"), std::string::npos) << openssh;
}

class RawSocketTest : public ServeFixture {
protected:
    // Connected, with the server's identification line read.
    std::shared_ptr<platform::SocketChannel> connect() {
        auto socket = platform::SocketChannel::open("127.0.0.1", port_, 5000);
        socket->setReadTimeout(10000);
        std::string line;
        // Reads one byte at a time so as to stop exactly at the line end. Binary packets follow
        // the line, and a larger read could swallow the start of the server's KEXINIT, which the
        // tests parse next.
        while (line.empty() || line.back() != '\n')
            line += test_support::readExactly(*socket, 1);
        EXPECT_EQ(line.rfind("SSH-2.0-", 0), 0u) << line;
        return socket;
    }
    static void send(platform::SocketChannel& socket, std::string_view text) {
        socket.write(test_support::bytesOf(text));
    }
    // Reads four bytes, most significant first: 0 0 3 232 gives 1000. The inner cast matters
    // because char may be signed, and a byte of 0x80 or more would otherwise spread its sign over
    // the upper bits. The caller must make sure that `at + 3` is inside the string.
    static std::uint32_t readUint32(const std::string& bytes, std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    }
};

TEST_F(RawSocketTest, ServerKexInitEndsWithTheStrictMarkerAndOffersNoServerExtInfo) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto socket = connect();
    send(*socket, "SSH-2.0-RawTest\r\n");
    const std::string header = test_support::readExactly(*socket, 5);
    ASSERT_EQ(header.size(), 5u);
    // The five header bytes are the packet length and the padding length. The packet length counts
    // the padding-length byte, which has already been read, hence the minus one. No MAC follows,
    // as no keys are in use yet.
    const std::string packet = test_support::readExactly(*socket, readUint32(header, 0) - 1);
    ASSERT_EQ(packet[0], 20);  // SSH_MSG_KEXINIT
    // The message number and a 16-byte cookie come first, so the first name list has its length at
    // offset 17 and its text at 21.
    const std::uint32_t length = readUint32(packet, 17);
    const std::string kex = packet.substr(21, length);
    EXPECT_TRUE(kex.ends_with(",kex-strict-s-v00@openssh.com")) << kex;
    EXPECT_EQ(kex.rfind("curve25519-sha256,", 0), 0u) << kex;
    EXPECT_EQ(kex.find("ext-info-s"), std::string::npos) << kex;
    // The host-key list follows directly: its length is at 21 + length and its text four bytes
    // later. The single RSA key accounts for two of the names.
    const std::string hostKeys = packet.substr(21 + length + 4, readUint32(packet, 21 + length));
    EXPECT_EQ(hostKeys, "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256");
}

TEST_F(RawSocketTest, KeyExchangeWithNothingInCommonIsOneDisconnectWithKeyExchangeFailed) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto socket = connect();
    send(*socket, "SSH-2.0-RawTest\r\n");
    // Our KEXINIT: an exchange the server does not have, sensible everything else.
    std::string payload(1, '\x14');
    // The 16-byte cookie; its value does not matter to this test.
    payload += std::string(16, '\0');
    // Appends one name list, a four-byte length with the most significant byte first and then the
    // names. Ten calls must follow in the protocol's order: exchange, host key, then ciphers,
    // MACs, compression and languages for both directions. An empty list still takes its four
    // length bytes.
    auto nameList = [&](std::string_view names) {
        const auto n = static_cast<std::uint32_t>(names.size());
        payload += {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        payload += names;
    };
    nameList("made-up-kex@example.com");
    nameList("ssh-ed25519");
    nameList("aes256-ctr");
    nameList("aes256-ctr");
    nameList("hmac-sha2-256");
    nameList("hmac-sha2-256");
    nameList("none");
    nameList("none");
    nameList("");
    nameList("");
    payload += std::string(5, '\0');  // first_kex_packet_follows, reserved
    // Length field, padding-length byte, payload and padding must together be a multiple of 8,
    // with at least four bytes of padding. The formula gives 9 to 16. Here the payload is 150
    // bytes: 155 % 8 is 3, the padding 13 and the total 168, or 21 times 8.
    const std::size_t padding = 8 - (payload.size() + 5) % 8 + 8;
    // Counts the padding-length byte but not the length field itself: 150 + 13 + 1 = 164.
    const auto length = static_cast<std::uint32_t>(payload.size() + padding + 1);
    std::string packet{char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(padding)};
    packet += payload + std::string(padding, '\0');
    send(*socket, packet);

    std::vector<std::string> payloads;
    // Collects packets until the server closes, which shows as a header shorter than five bytes.
    // Reading to the end is what makes the count below prove that nothing followed the disconnect.
    for (;;) {
        const std::string header = test_support::readExactly(*socket, 5);
        if (header.size() < 5) break;
        const std::string rest = test_support::readExactly(*socket, readUint32(header, 0) - 1);
        // Drops the padding, whose size is the fifth header byte, and leaves the payload with its
        // message number in front.
        payloads.push_back(rest.substr(0, rest.size() - std::uint8_t(header[4])));
    }
    ASSERT_EQ(payloads.size(), 2u);  // the server's KEXINIT and one DISCONNECT, then the close
    EXPECT_EQ(payloads[0][0], 20);
    ASSERT_EQ(payloads[1][0], 1);                              // SSH_MSG_DISCONNECT
    EXPECT_EQ(readUint32(payloads[1], 1), 3u) << payloads[1];  // SSH_DISCONNECT_KEY_EXCHANGE_FAILED
}

TEST_F(RawSocketTest, ProxyLineEndsTheConnectionWithoutADisconnectMessage) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto socket = connect();
    // A correct identification line follows the PROXY line, so the close must be due to the PROXY
    // line itself; the next test shows that another line in that place does no harm.
    send(*socket, "PROXY TCP4 192.0.2.1 127.0.0.1 40000 22\r\nSSH-2.0-RawTest\r\n");
    std::vector<std::uint8_t> buffer(256);
    std::ptrdiff_t got = 0;
    try {
        // Whatever the server sent, be it a KEXINIT or a DISCONNECT, would give a positive count
        // and fail the final check.
        got = socket->read(buffer);
    } catch (const platform::SocketTimeoutException&) {
        FAIL() << "the connection was left open";
    } catch (const platform::IOException&) {
        got = platform::SocketChannel::END_OF_STREAM;  // a reset is a close too
    }
    EXPECT_EQ(got, platform::SocketChannel::END_OF_STREAM);
}

TEST_F(RawSocketTest, OtherPreambleLinesAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto socket = connect();
    send(*socket, "hello\r\nSSH-2.0-RawTest\r\n");
    // Six bytes are the packet length, the padding length and the first payload byte, which is the
    // message number at index 5.
    const std::string header = test_support::readExactly(*socket, 6);
    ASSERT_EQ(header.size(), 6u);
    EXPECT_EQ(header[5], 20);  // the server's KEXINIT follows
}

}  // namespace
}  // namespace server
