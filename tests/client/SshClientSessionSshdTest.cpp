// Session behaviour of our client against sshd: pseudo-terminal, shell, subsystem, exit
// signals, password failure, host-key checks on every key exchange, and data kept intact across
// many forced rekeys.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/ChannelRequestFuture.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "client/ClientTestSupport.h"
#include "client/FirstUseKnownHosts.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/policy/SignaturePolicy.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace client {
namespace {

using test_support::SshdPeer;

// Counts host-key acceptances and completed key exchanges so that the rekey test can compare them.
// The counters are atomic because events may be delivered on a thread other than the one that
// reads them.
class EventCounter : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() == common::events::EventCodes::EVENT_HOSTKEY_ACCEPTED) ++hostKeysAccepted;
        if (event.getCode() == common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) ++keyExchanges;
    }
    std::atomic<int> hostKeysAccepted{0};
    std::atomic<int> keyExchanges{0};
};

class SshClientSessionSshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        // The echo subsystem serves the subsystem test. In the cipher list aes128-ctr stands ahead
        // of aes256-ctr, the opposite of the order the negotiation test asks for.
        options.config = {"LogLevel VERBOSE", "Subsystem echo /bin/cat",
                          "Ciphers aes128-ctr,aes256-ctr,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com"};
        sshd = std::make_unique<SshdPeer>(options);
    }
    static void TearDownTestSuite() { sshd.reset(); }

    std::unique_ptr<SshClient> connect(std::function<void(SshClientContext&)> configure = {}) {
        return SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(sshd->userName())
            .withPrivateKeyFile(sshd->userKeyPath())
            .withOnConfiguration([configure](SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                // Runs after the host-key verification is set, so a test can replace that too. The
                // check is needed because calling an empty std::function throws.
                if (configure) configure(context);
            })
            .build();
    }

    static std::string readAll(brenlow::ssh::ChannelNG::ChannelInputStream& in) {
        std::string text;
        test::drain(in,
                    [&](const std::uint8_t* p, std::size_t n) { text.append(reinterpret_cast<const char*>(p), n); });
        return text;
    }

    static inline std::unique_ptr<SshdPeer> sshd;
};

TEST_F(SshClientSessionSshdTest, PseudoTerminalHasTheRequestedSize) {
    auto client = connect();
    auto session = client->openSessionChannel(30000);
    // The width comes first here, while stty prints rows before columns: 120 by 40 is read back as
    // "40 120".
    auto pty = session->allocatePseudoTerminal("xterm", 120, 40);
    pty->waitFor(30000);
    ASSERT_TRUE(pty->isSuccess());
    auto result = test::runOnSession(session, test::marked("stty size"));
    // The line ends in \r\n because the terminal turns each newline written to it into a carriage
    // return and a newline.
    EXPECT_EQ(test::afterMark(result.out), "40 120\r\n");
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(SshClientSessionSshdTest, ShellRunsWhatIsWrittenToIt) {
    auto client = connect();
    auto session = client->openSessionChannel(30000);
    auto shell = session->startShell();
    shell->waitFor(30000);
    ASSERT_TRUE(shell->isSuccess());
    // The final "exit 5" ends the shell, and with it both output streams, so the reads below
    // finish although the input is never closed.
    const std::string script = test::marked("echo from-the-shell\necho oops >&2\nexit 5\n");
    session->getOutputStream()->write(std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
    EXPECT_EQ(test::afterMark(readAll(*session->getInputStream())), "from-the-shell\n");
    // No terminal was requested, so standard error arrives as a stream of its own and newlines
    // stay bare.
    EXPECT_EQ(test::afterMark(readAll(*session->getStderrInputStream())), "oops\n");
    // The exit status travels in a message of its own, apart from the output, so the end of the
    // streams does not prove it has arrived. Waiting for the close does.
    session->getCloseFuture()->waitFor(30000);
    EXPECT_EQ(session->getExitCode(), 5);
}

TEST_F(SshClientSessionSshdTest, SubsystemEchoesThroughTheChannel) {
    auto client = connect();
    auto session = client->openSessionChannel(30000);
    auto started = session->startSubsystem("echo");
    started->waitFor(30000);
    ASSERT_TRUE(started->isSuccess());
    const std::string text = "through the subsystem";
    auto out = session->getOutputStream();
    out->write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // cat stops only at the end of its input. Without this close the read below would wait for an
    // end that never comes.
    out->close();
    EXPECT_EQ(readAll(*session->getInputStream()), text);

    // A second session is opened because a channel can run only one shell, command or subsystem.
    auto refused = client->openSessionChannel(30000)->startSubsystem("no-such-subsystem");
    refused->waitFor(30000);
    // isDone() tells a refusal from a missing answer: a request still waiting after the time-out
    // would not be a success either.
    EXPECT_TRUE(refused->isDone());
    EXPECT_FALSE(refused->isSuccess());
}

TEST_F(SshClientSessionSshdTest, ExitSignalAndMissingExitStatus) {
    auto client = connect();
    // The shell kills itself, so sshd sends an exit signal in place of an exit status, and the
    // exit code keeps its "none received" value of INT32_MIN.
    auto killed = test::runCommand(*client, "kill -TERM $$");
    ASSERT_TRUE(killed.exitSignal);
    EXPECT_EQ(*killed.exitSignal, "Signal=TERM CoreDump=false Message=");
    EXPECT_EQ(killed.exitCode, INT32_MIN);

    // A high but ordinary status must come through as a number, and the connection must still
    // serve a new session after the killed one.
    EXPECT_EQ(test::runCommand(*client, "exit 127").exitCode, 127);
}

TEST_F(SshClientSessionSshdTest, WrongPasswordFailsAndClosesTheConnection) {
    std::shared_ptr<brenlow::ssh::Connection> connection;
    try {
        // The password is part of the builder, so authentication happens inside build() and its
        // failure is thrown from there; the caller never gets a client to close.
        SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", sshd->port())
            .withUsername(sshd->userName())
            .withPassword("not-the-password")
            .withOnConfiguration([&](SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
            })
            .build();
        FAIL() << "authentication succeeded";
    } catch (const platform::IOException& failure) {
        EXPECT_STREQ(failure.what(), "Authentication failed");
    }
    // sshd logs this line when it receives a disconnect message, which a bare close of the TCP
    // connection would not produce.
    EXPECT_TRUE(sshd->awaitLog("Received disconnect from 127.0.0.1")) << sshd->log();
}

TEST_F(SshClientSessionSshdTest, ClientOrderDecidesTheNegotiation) {
    // sshd lists aes128-ctr first; the client's first choice wins.
    auto client = connect([](SshClientContext& context) {
        // Each direction is negotiated separately, so both lists need the new order. SSH takes the
        // first client cipher that the server also offers; sshd offers both of these, so
        // aes256-ctr must win.
        for (auto* ciphers : {&context.supportedCiphersCS(), &context.supportedCiphersSC()})
            ciphers->order({"aes256-ctr", "aes128-ctr"});
        context.setPreferredCipherCS("aes256-ctr");
        context.setPreferredCipherSC("aes256-ctr");
    });
    // The pointer form of the cast gives null on a mismatch, which the next assertion reports as a
    // plain test failure, where a reference cast would throw.
    auto* transport = dynamic_cast<brenlow::ssh::TransportProtocol*>(&client->getConnection()->getTransport());
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->getCipherCS(), "aes256-ctr");
    EXPECT_EQ(transport->getCipherSC(), "aes256-ctr");
    // sshd answers "ext-info-c" in our KEXINIT with its "server-sig-algs".
    ASSERT_TRUE(transport->getSignaturePolicy());
    EXPECT_FALSE(transport->getSignaturePolicy()->getSupportedSignatures().empty());
}

TEST_F(SshClientSessionSshdTest, RefusedSessionFailsAtOnce) {
    SshdPeer::Options options;
    options.config = {"LogLevel VERBOSE", "MaxSessions 0"};
    // This test needs its own sshd, as MaxSessions 0 on the shared one would refuse the sessions
    // of the other tests. Logging in still works, because the limit applies to sessions only.
    SshdPeer refusing(options);
    auto client = SshClient::SshClientBuilder::create()
                      .withTarget("127.0.0.1", refusing.port())
                      .withUsername(refusing.userName())
                      .withPrivateKeyFile(refusing.userKeyPath())
                      .withOnConfiguration([](SshClientContext& context) {
                          context.setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
                      })
                      .build();
    const auto started = std::chrono::steady_clock::now();
    try {
        client->openSessionChannel(30000);
        FAIL() << "sshd opened a session with MaxSessions 0";
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), "Session was refused by the server: connect failed: open failed");
        // A refusal carries the CHANNEL_OPEN_TIMEOUT reason, so it is the elapsed time below, not
        // this code, that shows no time-out was waited for.
        EXPECT_EQ(e.getReason(), common::ssh::SshException::CHANNEL_OPEN_TIMEOUT);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(client->isConnected());
}

// Returns the 32 raw digest bytes, not hex, so compare the result only with another raw digest. A
// file that cannot be opened gives the digest of empty input, not an error.
std::string sha256Of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    // The last, short read sets the stream's fail state but still delivers bytes, hence the
    // gcount() test. For 100,000,000 bytes, 1525 full buffers of 65,536 leave 57,600 bytes that
    // would otherwise be missed.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
        EVP_DigestUpdate(ctx, buffer.data(), in.gcount());
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(digest), length);
}

TEST_F(SshClientSessionSshdTest, DataStaysIntactAcrossForcedRekeys) {
    test_support::TempDir dir("rekey");
    const auto source = dir.path() / "source.bin";
    const auto uploaded = dir.path() / "uploaded.bin";
    constexpr std::size_t SIZE = 100 * 1000 * 1000;
    {
        // The inner scope closes the stream, and so flushes the file, before sshd or sha256Of
        // reads it.
        std::ofstream out(source, std::ios::binary);
        std::vector<std::uint8_t> block(1 << 20);
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (std::size_t written = 0; written < SIZE; written += block.size()) {
            for (auto& b : block) {
                // A xorshift generator: the fixed start value gives the same file on every run,
                // and it must not be zero, since zero would stay zero for ever. Data that hardly
                // repeats makes lost, doubled or swapped blocks show up in the hash.
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                b = static_cast<std::uint8_t>(state);
            }
            // SIZE is not a multiple of the 1 MiB block: after 95 full blocks the 96th pass writes
            // only the remaining 385,280 bytes.
            out.write(reinterpret_cast<const char*>(block.data()), std::min(block.size(), SIZE - written));
        }
    }
    auto counter = std::make_shared<EventCounter>();
    auto client = connect([&](SshClientContext& context) {
        context.setKeyExchangeTransferLimit(8 * 1024 * 1024);
        // Set during configuration, ahead of the first key exchange, so that the initial one is
        // counted as well as the rekeys.
        context.setConnectionListener(counter);
    });

    // Download: sshd reads the file and sends it; the bytes must hash the same.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::size_t received = 0;
    test::CommandStreams streams;
    // Hashes each piece as it arrives, so the 100 MB are never held in memory. The callback uses
    // ctx by reference, so ctx may be finished and freed only after runCommand has returned.
    streams.onOut = [&](const std::uint8_t* p, std::size_t n) {
        EVP_DigestUpdate(ctx, p, n);
        received += n;
    };
    auto download = test::runCommand(*client, "cat " + test_support::shellQuote(source.string()), streams, 120000);
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    EXPECT_EQ(download.exitCode, 0);
    // The byte count separates lost or repeated data from altered data, which the hash alone could
    // not tell apart.
    EXPECT_EQ(received, SIZE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), length), sha256Of(source));

    // Upload: the file written by sshd must equal ours.
    test::CommandStreams upload;
    // The upload uses the same client, so its rekeys add to the same counter and are forced while
    // this side is the one sending bulk data.
    upload.writeInput = [&](brenlow::ssh::ChannelOutputStream& out) {
        std::ifstream in(source, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
            out.write(
                std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(in.gcount())));
    };
    auto stored = test::runCommand(*client, "cat > " + test_support::shellQuote(uploaded.string()), upload, 120000);
    EXPECT_EQ(stored.exitCode, 0);
    EXPECT_EQ(std::filesystem::file_size(uploaded), SIZE);
    EXPECT_EQ(sha256Of(uploaded), sha256Of(source));

    // About 25 rekeys (200 MB at 8 MB each); every one checked the host key again.
    EXPECT_GE(counter->keyExchanges.load(), 20);
    // Equal counts mean that no exchange, first or later, completed without the host key being
    // accepted.
    EXPECT_EQ(counter->hostKeysAccepted.load(), counter->keyExchanges.load());
}

}  // namespace
}  // namespace client
