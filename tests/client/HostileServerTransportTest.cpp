// The client transport against servers that misbehave before authentication: each way ends the
// connect at once (not at the connect time-out) with a failure that names the cause, the
// transport keeps the same cause as its disconnect reason, and nothing is written to standard
// error on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/ssh/RawPeer.h"
#include "brenlow/ssh/SshTransport.h"
#include "client/ClientTestSupport.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/logger/ExceptionText.h"
#include "common/util/ByteArrayWriter.h"
#include "support/TestSshContext.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using brenlow::ssh::SshTransport;
using brenlow::ssh::test::Bytes;
using brenlow::ssh::test::PeerKexInit;
using brenlow::ssh::test::RawPeer;
using brenlow::ssh::test::testHostKey;
using brenlow::ssh::test::waitFor;

constexpr std::uint8_t MSG_KEX_REPLY = 31;  // SSH_MSG_KEXDH_REPLY and SSH_MSG_KEX_ECDH_REPLY alike

// Well under any connect time-out, and generous for a loaded machine running the sanitizers.
constexpr auto PROMPTLY = 3s;

// A key-exchange reply with the real host key, the server value given and a signature nobody
// checks, since the value is refused first.
Bytes kexReply(const std::function<void(common::util::ByteArrayWriter&)>& serverValue) {
    // The callback writes the third field whole, length prefix included, because the two exchanges
    // encode it differently: f is an mpint, the X25519 value a binary string.
    common::util::ByteArrayWriter w;
    w.write(MSG_KEX_REPLY);
    w.writeBinaryString(testHostKey().getPublicKey()->getEncoded());
    serverValue(w);
    // These 64 filler bytes are not laid out as an algorithm name and a blob, so a client that got
    // as far as the signature would fail with some other message and the case would miss its
    // cause.
    w.writeBinaryString(Bytes(64, 0x5A));
    return w.toByteArray();
}

// Takes the client's KEXINIT off the wire before sending the peer's own, so the next packet a
// script waits for is the one that opens the exchange. Scripts that pass no fields rely on the
// PeerKexInit defaults agreeing with what the client offers.
void upToKexInit(RawPeer& peer, const PeerKexInit& fields = {}) {
    peer.exchangeIdentification();
    peer.readKexInit();
    peer.sendKexInit(fields);
}

// The script runs to its end before the test starts pumping, so it must not wait for the outcome
// of the connect. The name becomes part of the test's name, which googletest limits to letters,
// digits and underscores and wants unique.
struct HostileCase {
    const char* name;
    std::function<void(RawPeer&)> script;
    // The failure's message holds one of these (a hang-up may reach the client as either).
    std::vector<std::string> causes;
    // googletest finds this by argument-dependent lookup; without it a failing case would be
    // printed as the raw bytes of the struct.
    friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
};

// Kept apart from WithParamInterface so that the plain TEST_F below can use the same set-up
// without a parameter.
class HostileServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        context->setHostKeyVerification(std::make_shared<test::AcceptingHostKeys>());
        context->setUsername("tester");
        future = std::make_shared<brenlow::nio::ConnectRequestFuture>("127.0.0.1", 2222);
        transport = std::dynamic_pointer_cast<TransportProtocolClient>(context->createEngine(future));
        // A fatal failure here leaves SetUp before the peer is built on a null transport, and
        // googletest then skips the test body.
        ASSERT_TRUE(transport);
        peer = std::make_unique<RawPeer>(transport, peerContext);
    }
    void TearDown() override {
        // The peer has to go first: the preamble test ends with its connection still open, and the
        // wait below needs that connection to end.
        peer.reset();
        // The cleanup runs on the executor and still uses the client manager.
        EXPECT_TRUE(waitFor([&] { return transport->getState() == SshTransport::DISCONNECTED; }));
        // Waiting for the count to reach zero keeps the fixture, and with it this reference to the
        // context, alive until the cleanup is through.
        auto& manager = context->getConnectionManager();
        EXPECT_TRUE(waitFor([&] { return manager.getNumberOfConnections() == 0; }, 10s));
    }

    std::shared_ptr<SshClientContext> context =
        std::make_shared<SshClientContext>(common::ssh::components::SecurityLevel::WEAK);
    brenlow::ssh::test::TestSshContext peerContext{common::ssh::components::SecurityLevel::WEAK, true,
                                                   brenlow::ssh::test::addTestCurve25519Server};
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future;
    std::shared_ptr<TransportProtocolClient> transport;
    // Declared last, so it is destroyed before the transport and the peerContext it was built
    // with, even when TearDown has not reset it.
    std::unique_ptr<RawPeer> peer;
};

class HostileServerTransportTest : public HostileServerFixture, public ::testing::WithParamInterface<HostileCase> {};

// Looks for a substring, so a cause may be wrapped in a longer message. An empty list gives false,
// while an empty cause would match any text.
bool holdsOneOf(const std::string& text, const std::vector<std::string>& causes) {
    for (const auto& cause : causes)
        if (text.find(cause) != std::string::npos) return true;
    return false;
}

TEST_P(HostileServerTransportTest, ConnectFailsAtOnceNamingTheCause) {
    const auto& c = GetParam();
    ::testing::internal::CaptureStderr();
    // The clock starts ahead of the script, so elapsed covers the script as well, whereas the
    // limit given to pumpUntil bounds the pumping alone.
    const auto started = std::chrono::steady_clock::now();
    c.script(*peer);
    const bool done = peer->pumpUntil([&] { return future->isDone(); }, PROMPTLY);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Fetched before the first assertion because ASSERT_TRUE returns from the test: a capture left
    // open would make googletest abort at the next CaptureStderr.
    const std::string written = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(done) << "the connect future was still waiting; state " << transport->getState() << " reason "
                      << common::logger::exceptionMessage(transport->getDisconnectReason()) << " stderr " << written;
    EXPECT_LT(elapsed, PROMPTLY);
    EXPECT_FALSE(future->isSuccess());
    const std::string failure = common::logger::exceptionMessage(future->getFailure());
    EXPECT_TRUE(holdsOneOf(failure, c.causes)) << failure;
    // The cause is kept in two places, the future's failure and the transport's own reason, and
    // each is checked by itself so that neither can lose it unnoticed.
    const std::string reason = common::logger::exceptionMessage(transport->getDisconnectReason());
    EXPECT_TRUE(holdsOneOf(reason, c.causes)) << reason;
    EXPECT_EQ(written, "");
}

// Which of the three appears depends on timing: a read that meets the end of the stream, a read
// met by a reset because the peer closed with bytes unread, or a write to a connection already
// closed.
const std::string HUNG_UP = "Connection closed by remote host";
const std::string RESET = "Connection reset by peer";
const std::string BROKEN_PIPE = "Broken pipe";

INSTANTIATE_TEST_SUITE_P(
    Servers, HostileServerTransportTest,
    ::testing::Values(HostileCase{"ClosesAtOnce",
                                  [](RawPeer& p) {
                                      p.connect();
                                      p.closeOwnEnd();
                                  },
                                  {HUNG_UP, RESET, BROKEN_PIPE}},
                      HostileCase{"ClosesAfterItsIdentification",
                                  [](RawPeer& p) {
                                      p.exchangeIdentification();
                                      p.closeOwnEnd();
                                  },
                                  {HUNG_UP, RESET, BROKEN_PIPE}},
                      HostileCase{"PacketLengthAllOnes",
                                  [](RawPeer& p) {
                                      p.exchangeIdentification();
                                      p.readKexInit();
                                      // The first four bytes are the packet length, most
                                      // significant first: 0xffffffff is 4294967295. Read as a
                                      // signed number it would be -1, so the expected text also
                                      // shows that the length is treated as unsigned.
                                      p.send(Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                                  },
                                  {"Bad packet length 4294967295"}},
                      HostileCase{"PacketLongerThanTheLimit",
                                  [](RawPeer& p) {
                                      p.exchangeIdentification();
                                      p.readKexInit();
                                      // 0x01000000 is 16777216, positive even as a signed number,
                                      // so it is the upper limit that has to catch this one.
                                      p.send(Bytes{0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                                  },
                                  {"Incoming packet length 16777216 exceeds maximum supported length"}},
                      HostileCase{"DiffieHellmanFOfOne",
                                  [](RawPeer& p) {
                                      PeerKexInit fields;
                                      // The method is pinned to a finite-field group because f
                                      // exists just there; the default offer leads to X25519, as
                                      // the next case shows.
                                      fields.keyExchanges = "diffie-hellman-group14-sha256";
                                      upToKexInit(p, fields);
                                      // Message 30 carries the client's public value. The reply
                                      // must not overtake it, or the client would refuse the order
                                      // of messages instead of the value.
                                      p.expectPacket(30);
                                      p.sendPacket(kexReply([](common::util::ByteArrayWriter& w) {
                                          // An mpint of length 1 holding the byte 1, so f = 1. Any
                                          // power of 1 is 1, which would make the shared secret
                                          // known to everyone.
                                          w.writeInt(1);
                                          w.write(1);
                                      }));
                                  },
                                  {"invalid f value"}},
                      HostileCase{"AllZeroX25519Value",
                                  [](RawPeer& p) {
                                      upToKexInit(p);
                                      p.expectPacket(30);
                                      p.sendPacket(kexReply(
                                          [](common::util::ByteArrayWriter& w) { w.writeBinaryString(Bytes(32, 0)); }));
                                  },
                                  {"The curve25519 shared secret is zero"}},
                      HostileCase{"IgnoreDuringStrictKeyExchange",
                                  [](RawPeer& p) {
                                      upToKexInit(p);
                                      // IGNORE is normally allowed at any time; strict key
                                      // exchange forbids it until the first exchange is done. The
                                      // case therefore depends on the default KEXINIT switching
                                      // strict mode on.
                                      p.sendPacket(brenlow::ssh::test::ignorePayload());
                                  },
                                  {"Strict KEX mode encountered a message that is not permitted at this time"}},
                      HostileCase{"NoCommonKeyExchange",
                                  [](RawPeer& p) {
                                      PeerKexInit fields;
                                      fields.keyExchanges = "rsa-nonesuch-sha1";
                                      upToKexInit(p, fields);
                                  },
                                  {"no matching key exchange method found. Their offer: rsa-nonesuch-sha1"}},
                      HostileCase{"NoCommonCipher",
                                  [](RawPeer& p) {
                                      PeerKexInit fields;
                                      // Replacing ciphersSC alone leaves the key exchange methods
                                      // in agreement, so negotiation gets as far as the ciphers
                                      // before it fails.
                                      fields.ciphersSC = "rot13-cbc";
                                      upToKexInit(p, fields);
                                  },
                                  {"no matching cipher found. Their offer: rot13-cbc"}},
                      HostileCase{"DisconnectsBeforeTheKeyExchange",
                                  [](RawPeer& p) {
                                      p.exchangeIdentification();
                                      p.readKexInit();
                                      // Sent in place of the server's KEXINIT, so the client must
                                      // act on a disconnect while it is waiting for that message.
                                      // Code 2 and the text both come back in the expected
                                      // failure.
                                      p.sendPacket(brenlow::ssh::test::disconnectPayload(2, "Too many connections"));
                                  },
                                  {"Received disconnect from 127.0.0.1: 2: Too many connections"}},
                      HostileCase{"EndlessPreamble",
                                  [](RawPeer& p) {
                                      p.connect();
                                      std::string lines;
                                      // 1100 lines exceed the 1024 allowed and no identification
                                      // follows, so the line limit is what ends the wait.
                                      for (int i = 0; i < 1100; ++i)
                                          lines += "hello " + std::to_string(i) + "\r\n";
                                      p.sendText(lines);
                                  },
                                  {"The remote host sent more than 1024 lines before its identification"}},
                      HostileCase{"OverlongIdentificationLine",
                                  [](RawPeer& p) {
                                      p.connect();
                                      // 8 + 9000 = 9008 characters with no line end: the client
                                      // has to give up on the length without waiting for a
                                      // newline.
                                      p.sendText("SSH-2.0-" + std::string(9000, 'x'));
                                  },
                                  {"identification line longer than 8192 characters"}},
                      HostileCase{"NotSshTwo",
                                  [](RawPeer& p) {
                                      p.connect();
                                      p.sendText("SSH-1.5-OldServer\r\n");
                                  },
                                  {"The remote host does not speak SSH 2.0: SSH-1.5-OldServer"}}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// The bound leaves room for every line a server may send: as many as allowed, then the
// identification, and the key exchange starts.
TEST_F(HostileServerFixture, PreambleOfTheAllowedLengthIsAccepted) {
    peer->connect();
    std::string lines;
    // Exactly MAX_PREAMBLE_LINES lines, the largest count that must pass; a limit that is off by
    // one fails here and not in EndlessPreamble.
    for (std::size_t i = 0; i < brenlow::ssh::TransportProtocol::MAX_PREAMBLE_LINES; ++i)
        lines += "hello " + std::to_string(i) + "\r\n";
    peer->sendText(lines);
    peer->exchangeIdentification();
    peer->readKexInit();
    // The peer never answers with a KEXINIT of its own, so the connect can have neither succeeded
    // nor failed yet.
    EXPECT_FALSE(future->isDone());
    EXPECT_EQ(transport->getDisconnectReason(), nullptr);
}

}  // namespace
}  // namespace client
