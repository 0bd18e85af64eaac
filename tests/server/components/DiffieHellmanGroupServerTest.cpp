// The server's fixed-group Diffie-Hellman exchanges against our client's: both agree on K and H,
// the client accepts the signature, and a client e outside 1 < e < p - 1 is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ServerKexHarness.h"
#include "client/components/DiffieHellmanGroup14Sha1JCE.h"
#include "client/components/DiffieHellmanGroup14Sha256JCE.h"
#include "client/components/DiffieHellmanGroup15Sha512JCE.h"
#include "client/components/DiffieHellmanGroup16Sha512JCE.h"
#include "client/components/DiffieHellmanGroup17Sha512JCE.h"
#include "client/components/DiffieHellmanGroup18Sha512JCE.h"
#include "client/components/DiffieHellmanGroup1Sha1JCE.h"
#include "common/ssh/SshException.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayWriter.h"
#include "server/components/DiffieHellmanGroup14Sha1JCE.h"
#include "server/components/DiffieHellmanGroup14Sha256JCE.h"
#include "server/components/DiffieHellmanGroup15Sha512JCE.h"
#include "server/components/DiffieHellmanGroup16Sha512JCE.h"
#include "server/components/DiffieHellmanGroup17Sha512JCE.h"
#include "server/components/DiffieHellmanGroup18Sha512JCE.h"
#include "server/components/DiffieHellmanGroup1Sha1JCE.h"

namespace server::components {
namespace {

using namespace server::components::test;
using common::ssh::SshException;
using common::ssh::components::SecurityLevel;
using common::util::BigInteger;

// Builds the INIT payload by hand, the message number and then e as a multiple-precision integer,
// so a test can send values that our client would never produce.
Bytes initWith(const BigInteger& e) {
    common::util::ByteArrayWriter w;
    w.write(SshKeyExchangeServer::SSH_MSG_KEXDH_INIT);
    w.writeBigInteger(e);
    return w.toByteArray();
}

// Runs one complete exchange and checks both ends of it. Server must carry a nested Factory type,
// which is why callers pass a Named wrapper. A failing ASSERT returns from this function only, so
// the caller still goes on to the next group.
template <typename Server, typename Client>
void agree(const std::string& hash, SecurityLevel level, std::int32_t priority, int primeBits) {
    SCOPED_TRACE(Server::NAME);
    const typename Server::Factory factory;
    Exchange<Client> x(factory);
    // The reference cast throws std::bad_cast when the factory yields another kind of exchange,
    // which fails the test at once. The cast is needed because the prime and f are read through
    // DiffieHellmanGroup.
    const auto& server = dynamic_cast<const DiffieHellmanGroup&>(*x.server);
    EXPECT_EQ(x.server->getAlgorithm(), Server::NAME);
    EXPECT_EQ(x.server->getHashAlgorithm(), hash);
    EXPECT_EQ(x.server->getSecurityLevel(), level);
    EXPECT_EQ(x.server->getPriority(), priority);
    // The literal bit length and the comparison with the client's prime back each other up:
    // equality alone would also hold if both sides used the same wrong group.
    EXPECT_EQ(server.getPrime().bitLength(), primeBits);
    EXPECT_EQ(server.getPrime(), x.client.getPrime());
    // f is made in init, before the client's INIT; nothing is sent yet.
    EXPECT_FALSE(server.getServerValue().isZero());
    EXPECT_TRUE(x.serverTransport.posted.empty());

    // One INIT takes the server through the whole exchange: K, H and the signature are all ready
    // once this call returns, and a single reply is posted. The size is asserted next because
    // later lines index the first posted message.
    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    ASSERT_EQ(x.serverTransport.posted.size(), 1u);
    EXPECT_TRUE(x.serverTransport.flags.at(0));
    EXPECT_EQ(x.serverTransport.newKeys, 1);
    // The client learns f, the host key and the signature from this reply, so its hash, secret and
    // signature checks can only come afterwards.
    ASSERT_TRUE(x.client.processMessage(x.serverTransport.posted.at(0)));
    EXPECT_EQ(x.client.getExchangeHash(), x.server->getExchangeHash());
    // K is compared on its own, so a failure shows whether the two sides disagree on the secret or
    // only on some other input to H.
    EXPECT_EQ(secretOf(x.client), secretOf(*x.server));
    EXPECT_NO_THROW(x.client.verifyHostKeySignature());
}

// Gives each server type the factory name the template above uses.
template <typename T, typename F>
struct Named : T {
    using Factory = F;
};

// The factories are nested classes with a different name in each server type, so each one needs
// its own alias before the template can use it.
TEST(DiffieHellmanGroupServerTest, EachGroupAgreesWithOurClient) {
    namespace c = client::components;
    using S1 = Named<DiffieHellmanGroup1Sha1JCE, DiffieHellmanGroup1Sha1JCE::DiffieHellmanGroup1Sha1JCEFactory>;
    using S14 = Named<DiffieHellmanGroup14Sha1JCE, DiffieHellmanGroup14Sha1JCE::DiffieHellmanGroup14Sha1JCEFactory>;
    using S14b =
        Named<DiffieHellmanGroup14Sha256JCE, DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory>;
    using S15 =
        Named<DiffieHellmanGroup15Sha512JCE, DiffieHellmanGroup15Sha512JCE::DiffieHellmanGroup15Sha512JCEFactory>;
    using S16 =
        Named<DiffieHellmanGroup16Sha512JCE, DiffieHellmanGroup16Sha512JCE::DiffieHellmanGroup16Sha512JCEFactory>;
    using S17 =
        Named<DiffieHellmanGroup17Sha512JCE, DiffieHellmanGroup17Sha512JCE::DiffieHellmanGroup17Sha512JCEFactory>;
    using S18 =
        Named<DiffieHellmanGroup18Sha512JCE, DiffieHellmanGroup18Sha512JCE::DiffieHellmanGroup18Sha512JCEFactory>;
    // The literals are hash, security level, priority and prime size in bits. Group 1 and the
    // SHA-1 form of group 14 share hash and level and differ in priority, 1000 against 1001, and
    // in size, 1024 against 2048.
    agree<S1, c::DiffieHellmanGroup1Sha1JCE>("SHA-1", SecurityLevel::WEAK, 1000, 1024);
    agree<S14, c::DiffieHellmanGroup14Sha1JCE>("SHA-1", SecurityLevel::WEAK, 1001, 2048);
    // The prime size is the same 2048 bits as in the line before; the hash, the level and the
    // priority are what change.
    agree<S14b, c::DiffieHellmanGroup14Sha256JCE>("SHA-256", SecurityLevel::STRONG, 2001, 2048);
    agree<S15, c::DiffieHellmanGroup15Sha512JCE>("SHA-512", SecurityLevel::PARANOID, 3015, 3072);
    // From here on the last two digits of the priority are the group number: 3015 for group 15, up
    // to 3018 for group 18.
    agree<S16, c::DiffieHellmanGroup16Sha512JCE>("SHA-512", SecurityLevel::PARANOID, 3016, 4096);
    agree<S17, c::DiffieHellmanGroup17Sha512JCE>("SHA-512", SecurityLevel::PARANOID, 3017, 6144);
    agree<S18, c::DiffieHellmanGroup18Sha512JCE>("SHA-512", SecurityLevel::PARANOID, 3018, 8192);
}

using Group14 = Exchange<client::components::DiffieHellmanGroup14Sha256JCE>;
const DiffieHellmanGroup14Sha256JCE::DiffieHellmanGroup14Sha256JCEFactory group14Factory;

// Both servers come from the same factory, so an f kept in the factory or in static state would
// show up as equal values. No message is needed first, since f exists as soon as the exchange is
// set up.
TEST(DiffieHellmanGroupServerTest, EachExchangeHasItsOwnF) {
    Group14 first(group14Factory);
    Group14 second(group14Factory);
    EXPECT_NE(dynamic_cast<const DiffieHellmanGroup&>(*first.server).getServerValue(),
              dynamic_cast<const DiffieHellmanGroup&>(*second.server).getServerValue());
}

struct ValueCase {
    const char* name;
    // A function rather than a value, because cases such as p - 1 depend on a prime that is known
    // only once the server exists. The lambdas in the table capture nothing, so they convert to
    // this pointer type.
    BigInteger (*e)(const BigInteger& p);
};

class DiffieHellmanGroupRefusalTest : public ::testing::TestWithParam<ValueCase> {};

// RFC 4253 section 8: 1 < e < p - 1. A refused e throws once with reason 3 and sends nothing.
TEST_P(DiffieHellmanGroupRefusalTest, RefusesTheClientValueAndSendsNothing) {
    Group14 x(group14Factory);
    // Taking p from the server under test puts p - 1 and p exactly on and just past the upper
    // bound.
    const BigInteger e = GetParam().e(dynamic_cast<const DiffieHellmanGroup&>(*x.server).getPrime());
    expectRefused([&] { x.server->processMessage(initWith(e)); }, "Key exchange detected invalid e value " + e.toHex(),
                  SshException::PROTOCOL_VIOLATION);
    EXPECT_TRUE(x.serverTransport.posted.empty());
    EXPECT_EQ(x.serverTransport.newKeys, 0);
    EXPECT_TRUE(x.serverTransport.disconnectCalls().empty());
    // An empty H shows that the value was refused before the exchange hash was computed.
    EXPECT_TRUE(x.server->getExchangeHash().empty());
}

// Zero and one lie below the range, p - 1 and p above it. The case of -2 guards the sign: its
// encoding is the single byte 0xFE, which read as unsigned would be 254 and pass. The names become
// part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    ClientValues, DiffieHellmanGroupRefusalTest,
    ::testing::Values(ValueCase{"zero", [](const BigInteger&) { return BigInteger::zero(); }},
                      ValueCase{"one", [](const BigInteger&) { return BigInteger::one(); }},
                      ValueCase{"pMinusOne", [](const BigInteger& p) { return p.subtract(BigInteger::one()); }},
                      ValueCase{"p", [](const BigInteger& p) { return p; }},
                      ValueCase{"negative", [](const BigInteger&) { return BigInteger::fromInt64(-2); }}),
    [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

// Together with the refusals of 1 and p - 1, accepting 2 and p - 2 pins both inequalities as
// strict. Each pass builds a new exchange because an accepted INIT moves the phase on.
TEST(DiffieHellmanGroupServerTest, TheEdgesOfTheRangeAreAccepted) {
    for (int edge : {0, 1}) {
        Group14 x(group14Factory);
        const BigInteger& p = dynamic_cast<const DiffieHellmanGroup&>(*x.server).getPrime();
        const BigInteger e = edge == 0 ? BigInteger::fromInt64(2) : p.subtract(BigInteger::fromInt64(2));
        EXPECT_TRUE(x.server->processMessage(initWith(e)));
        EXPECT_EQ(x.serverTransport.posted.size(), 1u);
    }
}

TEST(DiffieHellmanGroupServerTest, AMalformedInitFailsInTheReader) {
    Group14 x(group14Factory);
    // The four bytes after the message number give a length of 0x00000100, 256 bytes, but only one
    // byte follows. The reader's IOException comes out as it is, not wrapped in an SshException.
    EXPECT_THROW(x.server->processMessage(Bytes{30, 0, 0, 1, 0, 5}), platform::IOException);
    EXPECT_TRUE(x.serverTransport.posted.empty());
}

TEST(DiffieHellmanGroupServerTest, PhaseOrderAndAWrongGuess) {
    Group14 x(group14Factory, rsaHostKey(), /*firstPacketFollows=*/true, /*guessRight=*/false);
    // A number that the server does not handle returns false and does not use up the one message
    // that is to be skipped.
    EXPECT_FALSE(x.server->processMessage(Bytes{31}));
    // 5 is a valid e for this group, so the missing reply comes from the skipped guess and not
    // from the range check.
    EXPECT_TRUE(x.server->processMessage(initWith(BigInteger::fromInt64(5))));
    EXPECT_EQ(x.base().getPhase(), 0);
    EXPECT_TRUE(x.serverTransport.posted.empty());
    // Only one message is skipped; this second INIT is the first to be processed and takes the
    // phase from 0 to 1.
    ASSERT_TRUE(x.server->processMessage(x.clientInit()));
    ASSERT_TRUE(x.client.processMessage(x.serverTransport.posted.at(0)));
    EXPECT_EQ(x.client.getExchangeHash(), x.server->getExchangeHash());
    EXPECT_NO_THROW(x.client.verifyHostKeySignature());
    expectRefused([&] { x.server->processMessage(x.clientInit()); },
                  "Unexpected key exchange message 30 at server phase 1", SshException::PROTOCOL_VIOLATION);
}

}  // namespace
}  // namespace server::components
