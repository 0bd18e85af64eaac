// The server's Diffie-Hellman group exchange (RFC 4419) against our client's, the choice of the
// group for a table of requests, the old-style request with its own exchange hash, and the
// client values and message orders it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ServerKexHarness.h"
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/kex/DiffieHellmanArithmetic.h"
#include "common/util/BigInteger.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "server/components/DiffieHellmanGroupExchangeSha1JCE.h"
#include "server/components/DiffieHellmanGroupExchangeSha256JCE.h"

namespace server::components {
namespace {

using namespace server::components::test;
using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::ssh::components::SecurityLevel;
using common::util::BigInteger;
using Gex = DiffieHellmanGroupExchangeSha1JCE;

// Encodes the current form of the request: the message number and three 32-bit values in the order
// min, n, max. The values are not checked against each other, so contradictory bounds can be sent
// too.
Bytes request(std::uint32_t min, std::uint32_t n, std::uint32_t max) {
    common::util::ByteArrayWriter w;
    w.write(SshKeyExchangeServer::SSH_MSG_KEX_DH_GEX_REQUEST);
    w.writeInt(min);
    w.writeInt(n);
    w.writeInt(max);
    return w.toByteArray();
}

// The older form carries n alone. The server must remember which form it received, because the
// exchange hash differs between them.
Bytes oldRequest(std::uint32_t n) {
    common::util::ByteArrayWriter w;
    w.write(SshKeyExchangeServer::SSH_MSG_KEX_DH_GEX_REQUEST_OLD);
    w.writeInt(n);
    return w.toByteArray();
}

Bytes initWith(const BigInteger& e) {
    common::util::ByteArrayWriter w;
    w.write(SshKeyExchangeServer::SSH_MSG_KEX_DH_GEX_INIT);
    w.writeBigInteger(e);
    return w.toByteArray();
}

// p from a posted SSH_MSG_KEX_DH_GEX_GROUP, checking its frame and g = 2.
BigInteger primeOf(const Bytes& group) {
    // Reads in wire order, p before g. The checks are expectations, so a bad frame is reported and
    // the caller still gets a value back.
    common::util::ByteArrayReader r(group);
    EXPECT_EQ(r.read(), SshKeyExchangeServer::SSH_MSG_KEX_DH_GEX_GROUP);
    BigInteger p = r.readBigInteger();
    EXPECT_EQ(r.readBigInteger(), DiffieHellmanGroups::generator());
    return p;
}

// The range of a provider that handles every built-in prime, as the self-test measures here.
class GroupExchangeServerTest : public ::testing::Test {
protected:
    // The range is static and shared by all exchanges in the process, so it is set before each
    // test; otherwise the outcome would depend on which tests ran earlier.
    void SetUp() override { Gex::setSupportedPrimeRangeForTesting({1024, 8192}); }
    void TearDown() override { Gex::setSupportedPrimeRangeForTesting({1024, 8192}); }
};

// Plays both sides of the four-message exchange by carrying posted messages across: REQUEST from
// the client, GROUP back, INIT from the client, REPLY back. preferred is the n that the client
// asks for, cap is the server's limit on it, and expectedBits is the size that must result.
template <typename Client>
void agree(const SshKeyExchangeServerFactory& factory, const std::string& name, const std::string& hash,
           SecurityLevel level, std::int32_t priority, std::int32_t preferred, std::uint32_t cap, int expectedBits) {
    SCOPED_TRACE(name + " n=" + std::to_string(preferred));
    brenlow::ssh::test::TestSshContext context;
    // Must be set before the client's init, because that call already posts the request with n in
    // it.
    context.setPreferredDHGroupExchangeKeySize(preferred);
    RecordingTransport clientTransport(context);
    RecordingTransport serverTransport(context);
    Client client;
    auto server = factory.create();
    // The cap has to be in place before the request arrives, since the group is chosen while that
    // message is processed. The cast to Gex works for both names because the SHA-256 exchange
    // derives from the SHA-1 one.
    dynamic_cast<Gex&>(*server).setGroupExchangeSizeCap(cap);
    client.init(clientTransport, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
    server->init(serverTransport, V_C, V_S, I_C, I_S, rsaHostKey().getPrivateKey(), rsaHostKey().getPublicKey(), false,
                 true);
    EXPECT_EQ(server->getAlgorithm(), name);
    EXPECT_EQ(server->getHashAlgorithm(), hash);
    EXPECT_EQ(server->getSecurityLevel(), level);
    EXPECT_EQ(server->getPriority(), priority);
    EXPECT_TRUE(serverTransport.posted.empty());

    // The client's first posted message is the REQUEST from its init. The server itself stays
    // silent until it arrives.
    ASSERT_TRUE(server->processMessage(clientTransport.posted.at(0)));
    ASSERT_EQ(serverTransport.posted.size(), 1u);  // the GROUP, at once
    EXPECT_TRUE(serverTransport.flags.at(0));
    EXPECT_EQ(primeOf(serverTransport.posted.at(0)).bitLength(), expectedBits);
    // Reading the GROUP makes the client compute e and post its INIT, which the next line picks up
    // as its second message.
    ASSERT_TRUE(client.processMessage(serverTransport.posted.at(0)));
    ASSERT_TRUE(server->processMessage(clientTransport.posted.at(1)));
    ASSERT_EQ(serverTransport.posted.size(), 2u);
    // The count is exactly one for the whole exchange, so sending the GROUP must not trigger new
    // keys in addition to the REPLY.
    EXPECT_EQ(serverTransport.newKeys, 1);
    ASSERT_TRUE(client.processMessage(serverTransport.posted.at(1)));
    EXPECT_EQ(client.getExchangeHash(), server->getExchangeHash());
    EXPECT_EQ(secretOf(client), secretOf(*server));
    EXPECT_NO_THROW(client.verifyHostKeySignature());
}

TEST_F(GroupExchangeServerTest, BothNamesAgreeWithOurClient) {
    // Our client asks for (2048, n, 8192).
    agree<client::components::DiffieHellmanGroupExchangeSha1JCE>(
        Gex::DiffieHellmanGroupExchangeSha1JCEFactory(), "diffie-hellman-group-exchange-sha1", "SHA-1",
        SecurityLevel::WEAK, 1000, 2048, Gex::DEFAULT_GROUP_EXCHANGE_SIZE_CAP, 2048);
    agree<client::components::DiffieHellmanGroupExchangeSha256JCE>(
        DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory(),
        "diffie-hellman-group-exchange-sha256", "SHA-256", SecurityLevel::STRONG, 2000, 2048,
        Gex::DEFAULT_GROUP_EXCHANGE_SIZE_CAP, 2048);
    // With the cap raised to 8192, n = 4096 gets a 4096-bit group. Under the default cap the same
    // request ends at 2048, as the first row of the choice table shows.
    agree<client::components::DiffieHellmanGroupExchangeSha256JCE>(
        DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory(),
        "diffie-hellman-group-exchange-sha256", "SHA-256", SecurityLevel::STRONG, 2000, 4096, 8192, 4096);
}

// One call of chooseGroupSize with its expected result. Sizes are in bits.
struct ChoiceCase {
    const char* name;
    // Empty together with max for an old-style request, which states no bounds.
    std::optional<std::uint32_t> min;
    std::uint32_t n;
    std::optional<std::uint32_t> max;
    // Limits how far n can push the size up. It does not override the client's min.
    std::uint32_t cap;
    // The smallest size the server is willing to use, whatever the client asks for.
    std::int32_t floor;
    // The prime sizes that the crypto provider can handle; {-1, -1} means not measured yet.
    Gex::PrimeRange supported;
    std::optional<int> bits;  // nullopt: refused
};

class GroupChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// The function gets every limit as an argument, so these cases do not depend on the shared static
// range and need no SetUp for it.
TEST_P(GroupChoiceTest, PicksWithinTheClientsBounds) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(Gex::chooseGroupSize(c.min, c.n, c.max, c.cap, c.floor, c.supported), c.bits);
}

// Covers the built-in primes from the smallest to the largest, so in rows with this range the
// provider is not what limits the choice.
constexpr Gex::PrimeRange ALL{1024, 8192};
constexpr std::uint32_t CAP = Gex::DEFAULT_GROUP_EXCHANGE_SIZE_CAP;

// The result is the largest built-in size not above n and the cap, kept within the bounds: n =
// 3000 gives 2048, and max = 3072 with n = 4096 gives 3072. A min above the cap wins, so 4096
// stays 4096. No size lies in 2049 to 3071, so that request is refused, as is a max below the
// floor. An n of 0x80000000 would be negative as a signed 32-bit value; it must count as huge and
// give 8192. An unmeasured range sets no limit.
INSTANTIATE_TEST_SUITE_P(
    Requests, GroupChoiceTest,
    ::testing::Values(ChoiceCase{"defaults", 2048, 4096, 8192, CAP, 2048, ALL, 2048},
                      ChoiceCase{"belowTheFloorIsRefused", 1024, 1024, 1024, CAP, 2048, ALL, std::nullopt},
                      ChoiceCase{"oldStyleCapped", std::nullopt, 8192, std::nullopt, CAP, 2048, ALL, 2048},
                      ChoiceCase{"oldStyleBelowTheFloor", std::nullopt, 1024, std::nullopt, CAP, 2048, ALL, 2048},
                      ChoiceCase{"raisedCapBetweenSizes", 2048, 3000, 8192, 8192, 2048, ALL, 2048},
                      ChoiceCase{"raisedCapExact", 2048, 4096, 8192, 8192, 2048, ALL, 4096},
                      ChoiceCase{"raisedCapSmallN", 1024, 1024, 8192, 8192, 2048, ALL, 2048},
                      ChoiceCase{"hugeN", 2048, 0x80000000u, 8192, 8192, 2048, ALL, 8192},
                      ChoiceCase{"lowFloorAndCap", std::nullopt, 512, std::nullopt, 512, 512, ALL, 1024},
                      ChoiceCase{"providerTopsOutAt4096", 2048, 8192, 8192, 8192, 2048, {1024, 4096}, 4096},
                      ChoiceCase{
                          "providerBelowTheClientsMin", 6144, 8192, 8192, 8192, 2048, {1024, 4096}, std::nullopt},
                      ChoiceCase{"minAboveTheCap", 4096, 4096, 8192, CAP, 2048, ALL, 4096},
                      ChoiceCase{"maxBelowN", 1024, 4096, 3072, 8192, 1024, ALL, 3072},
                      ChoiceCase{"betweenBuiltInSizes", 2049, 2500, 3071, 8192, 2048, ALL, std::nullopt},
                      ChoiceCase{"minAboveMax", 4096, 4096, 2048, 8192, 2048, ALL, std::nullopt},
                      ChoiceCase{"group5", 1024, 1536, 2048, 8192, 1024, ALL, 1536},
                      ChoiceCase{"notMeasuredYet", 2048, 8192, 8192, 8192, 2048, {-1, -1}, 8192}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

const DiffieHellmanGroupExchangeSha256JCE::DiffieHellmanGroupExchangeSha256JCEFactory sha256Factory;

// A server exchange initialised without a client: the tests below speak for the client.
struct Server {
    // Declaration order matters: the transport is built on the context, and the exchange is
    // destroyed before the transport it was initialised with.
    brenlow::ssh::test::TestSshContext context;
    RecordingTransport transport{context};
    std::unique_ptr<brenlow::ssh::SshKeyExchange> exchange = sha256Factory.create();

    // With the defaults no message is skipped. Passing true and false makes the server drop the
    // first message as a wrong guess.
    explicit Server(bool firstPacketFollows = false, bool guessRight = true) {
        exchange->init(transport, V_C, V_S, I_C, I_S, ed25519HostKey().getPrivateKey(), ed25519HostKey().getPublicKey(),
                       firstPacketFollows, guessRight);
    }
    Gex& gex() { return dynamic_cast<Gex&>(*exchange); }
};

TEST_F(GroupExchangeServerTest, ARequestThatNoGroupFitsIsRefused) {
    // The first request has min above max. The second contradicts nothing in itself and 1024 is a
    // built-in size, but its max lies below the server's floor. Each one gets a new server.
    for (const Bytes& message : {request(4096, 4096, 2048), request(1024, 1024, 1024)}) {
        Server s;
        try {
            s.exchange->processMessage(message);
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the checks below and the other request still run.
            ADD_FAILURE() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(e.getReason(), SshException::KEY_EXCHANGE_FAILED);
            EXPECT_NE(std::string(e.what()).find("No Diffie-Hellman group fits the request"), std::string::npos);
        }
        EXPECT_TRUE(s.transport.posted.empty());
        EXPECT_TRUE(s.transport.disconnectCalls().empty());
    }
}

// The default cap alone would lead to 2048 bits, which the client has ruled out. The server goes
// up to the client's min instead of refusing, and 4096 bits is group 16.
TEST_F(GroupExchangeServerTest, AMinAboveTheCapGetsAGroupWithinTheBounds) {
    Server s;
    ASSERT_TRUE(s.exchange->processMessage(request(4096, 4096, 8192)));
    ASSERT_EQ(s.transport.posted.size(), 1u);
    EXPECT_EQ(primeOf(s.transport.posted.at(0)), DiffieHellmanGroups::group16());
}

// The old-style request, played by hand: H holds n alone where min, n and max would be.
TEST_F(GroupExchangeServerTest, AnOldStyleRequestHashesNAlone) {
    Server s;
    // n = 1024 lies below the floor, so the server offers the 2048-bit group 14. The value hashed
    // further down is still 1024, the n that was sent and not the size that was chosen.
    ASSERT_TRUE(s.exchange->processMessage(oldRequest(1024)));
    const BigInteger p = primeOf(s.transport.posted.at(0));
    EXPECT_EQ(p, DiffieHellmanGroups::group14());
    using common::ssh::kex::DiffieHellmanArithmetic;
    // The test takes the client's part: x is its secret exponent and e = g^x mod p its public
    // value. x is needed again below to derive K from f.
    const BigInteger x = DiffieHellmanArithmetic::randomExponent(256);
    const BigInteger e = DiffieHellmanArithmetic::publicValue(DiffieHellmanGroups::generator(), x, p);
    ASSERT_TRUE(s.exchange->processMessage(initWith(e)));
    ASSERT_EQ(s.transport.posted.size(), 2u);
    EXPECT_EQ(s.transport.newKeys, 1);

    // The REPLY holds the host key, f and the signature blob, and must be read in that order. The
    // blob is itself a pair of strings, the algorithm name and the raw signature.
    common::util::ByteArrayReader reply(s.transport.posted.at(1));
    EXPECT_EQ(reply.read(), SshKeyExchangeServer::SSH_MSG_KEX_DH_GEX_REPLY);
    const Bytes hostKey = reply.readBinaryString();
    const BigInteger f = reply.readBigInteger();
    common::util::ByteArrayReader blob(reply.readBinaryString());
    EXPECT_EQ(blob.readString(), "ssh-ed25519");
    const Bytes signature = blob.readBinaryString();
    // K = f^x mod p. Two's complement puts a zero byte in front when the top bit is set, so a K
    // starting with 0x80 becomes 00 80 and so on. H needs exactly this form.
    const Bytes k = f.modPow(x, p).toTwosComplement();
    EXPECT_EQ(secretOf(*s.exchange), k);

    // The digest must match the exchange's own, and the factory used here makes the SHA-256
    // variant.
    auto digest = common::ssh::components::ComponentManager::getInstance().supportedDigests().getInstance("SHA-256");
    // An SSH string is hashed as its 32-bit length followed by its bytes. Without the length,
    // bytes could move from one field to the next without changing H.
    auto putString = [&](std::span<const std::uint8_t> b) {
        digest->putInt(static_cast<std::uint32_t>(b.size()));
        digest->putBytes(b);
    };
    // The order from here to K is fixed by the protocol: versions, both KEXINIT payloads, host
    // key, the request's number, p, g, e, f, K. Swapping any two gives another hash.
    putString({reinterpret_cast<const std::uint8_t*>(V_C.data()), V_C.size()});
    putString({reinterpret_cast<const std::uint8_t*>(V_S.data()), V_S.size()});
    putString(I_C);
    putString(I_S);
    putString(hostKey);
    // For a request with bounds, three integers would stand here: min, n and max.
    digest->putInt(1024);
    digest->putBigInteger(p);
    digest->putBigInteger(DiffieHellmanGroups::generator());
    digest->putBigInteger(e);
    digest->putBigInteger(f);
    // k is already in two's complement form, so adding the length gives the same bytes as hashing
    // K as a multiple-precision integer.
    putString(k);
    const Bytes h = digest->doFinal();
    EXPECT_EQ(s.exchange->getExchangeHash(), h);
    // Verified against the hash computed here and not the server's own, so the signature is shown
    // to cover the old-style H independently.
    EXPECT_TRUE(ed25519HostKey().getPublicKey()->verifySignature(signature, h));
}

struct ValueCase {
    const char* name;
    // Takes p as an argument because the prime is settled only when the server has answered a
    // request.
    BigInteger (*e)(const BigInteger& p);
};

// The shared fixture comes first so that its SetUp fixes the prime range. WithParamInterface adds
// only the parameter; TestWithParam would bring in a second ::testing::Test base.
class GroupExchangeRefusalTest : public GroupExchangeServerTest, public ::testing::WithParamInterface<ValueCase> {};

// Refused with reason 3 before any agreement work: nothing is posted after the GROUP.
TEST_P(GroupExchangeRefusalTest, RefusesTheClientValue) {
    Server s;
    // An INIT is legal only after a group has been chosen, and the prime read in the next line is
    // the one from this GROUP.
    ASSERT_TRUE(s.exchange->processMessage(request(2048, 2048, 8192)));
    const BigInteger e = GetParam().e(s.gex().getPrime());
    expectRefused([&] { s.exchange->processMessage(initWith(e)); },
                  "Key exchange detected invalid e value " + e.toHex(), SshException::PROTOCOL_VIOLATION);
    // The one posted message is the GROUP from the request above.
    EXPECT_EQ(s.transport.posted.size(), 1u);
    EXPECT_EQ(s.transport.newKeys, 0);
    EXPECT_TRUE(s.exchange->getExchangeHash().empty());
}

// The values just outside 1 < e < p - 1 on both sides, plus zero and p, which are both 0 modulo p
// and would make K zero.
INSTANTIATE_TEST_SUITE_P(ClientValues, GroupExchangeRefusalTest,
                         ::testing::Values(ValueCase{"zero", [](const BigInteger&) { return BigInteger::zero(); }},
                                           ValueCase{"one", [](const BigInteger&) { return BigInteger::one(); }},
                                           ValueCase{"pMinusOne",
                                                     [](const BigInteger& p) { return p.subtract(BigInteger::one()); }},
                                           ValueCase{"p", [](const BigInteger& p) { return p; }}),
                         [](const ::testing::TestParamInfo<ValueCase>& info) { return std::string(info.param.name); });

TEST_F(GroupExchangeServerTest, PhaseOrder) {
    {
        SCOPED_TRACE("INIT before any request");
        Server s;
        // Without a request there is no p to check e against, so the phase check has to come
        // first; 5 itself would be a valid value.
        expectRefused([&] { s.exchange->processMessage(initWith(BigInteger::fromInt64(5))); },
                      "Unexpected key exchange message 32 at server phase 0", SshException::PROTOCOL_VIOLATION);
    }
    {
        SCOPED_TRACE("a second request");
        Server s;
        ASSERT_TRUE(s.exchange->processMessage(request(2048, 2048, 8192)));
        // Even an identical request is refused, so the group cannot change once it has been sent.
        expectRefused([&] { s.exchange->processMessage(request(2048, 2048, 8192)); },
                      "Unexpected key exchange message 34 at server phase 1", SshException::PROTOCOL_VIOLATION);
        EXPECT_EQ(s.transport.posted.size(), 1u);
        // A number the server does not handle returns false instead of throwing, here even after a
        // refusal.
        EXPECT_FALSE(s.exchange->processMessage(Bytes{33}));
    }
    {
        SCOPED_TRACE("a wrongly guessed first message");
        Server s(/*firstPacketFollows=*/true, /*guessRight=*/false);
        // No group fits the bounds 1 to 3, so the call returning true without throwing shows that
        // the skipped message's content is not evaluated.
        EXPECT_TRUE(s.exchange->processMessage(request(1, 2, 3)));
        EXPECT_EQ(s.gex().getPhase(), 0);
        EXPECT_TRUE(s.transport.posted.empty());
        // The next message is handled as the first real one, and it need not have the same form as
        // the skipped guess.
        ASSERT_TRUE(s.exchange->processMessage(oldRequest(2048)));
        EXPECT_EQ(s.transport.posted.size(), 1u);
    }
    {
        SCOPED_TRACE("a truncated request");
        Server s;
        // The first four bytes after the number give min = 0x00000800 = 2048, then n breaks off
        // after two of its four bytes. The IOException passes through unwrapped.
        EXPECT_THROW(s.exchange->processMessage(Bytes{34, 0, 0, 8, 0, 0, 0}), platform::IOException);
        EXPECT_TRUE(s.transport.posted.empty());
    }
}

TEST(GroupExchangeSelfTest, MeasuresTheBuiltInPrimesOnce) {
    // Puts the shared range back to its unmeasured state, since an earlier test may have set it
    // and test() would then measure nothing.
    Gex::setSupportedPrimeRangeForTesting({-1, -1});
    Gex::DiffieHellmanGroupExchangeSha1JCEFactory().create()->test();
    EXPECT_EQ(Gex::getSupportedPrimeRange().smallest, 1024);
    EXPECT_EQ(Gex::getSupportedPrimeRange().largest, 8192);
    // A measured range is kept by later tests.
    Gex::setSupportedPrimeRangeForTesting({1024, 4096});
    // Another measurement would bring largest back to 8192, so the 4096 that survives shows it was
    // skipped. This exchange comes from the SHA-256 factory, which also shows that both variants
    // share one range.
    sha256Factory.create()->test();
    EXPECT_EQ(Gex::getSupportedPrimeRange().largest, 4096);
    // The range outlives this test, so it goes back to the full span for whatever runs next.
    Gex::setSupportedPrimeRangeForTesting({1024, 8192});
}

}  // namespace
}  // namespace server::components
