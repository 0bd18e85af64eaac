// The finite-field Diffie-Hellman client exchanges against a server played by the test: the
// server side computes K and H on its own (OpenSSL's digests, not ours), signs H with an Ed25519
// host key, and feeds hostile values where the checks must refuse them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/SshMessage.h"
#include "client/components/DiffieHellmanGroup14Sha1JCE.h"
#include "client/components/DiffieHellmanGroup14Sha256JCE.h"
#include "client/components/DiffieHellmanGroup15Sha512JCE.h"
#include "client/components/DiffieHellmanGroup1Sha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha1JCE.h"
#include "client/components/DiffieHellmanGroupExchangeSha256JCE.h"
#include "client/components/DiffieHellmanKeyExchanges.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/SshException.h"
#include "common/ssh/components/DiffieHellmanGroups.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/kex/DiffieHellmanArithmetic.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "support/FakeSshTransport.h"
#include "support/TestSshContext.h"

namespace client::components {
namespace {

using common::ssh::kex::DiffieHellmanArithmetic;

// The secret's bytes, for comparing with an expected value.
std::vector<std::uint8_t> secretBytes(const common::util::SecretBytes& secret) {
    return {secret.span().begin(), secret.span().end()};
}

using Bytes = std::vector<std::uint8_t>;
using brenlow::ssh::SshKeyExchange;
using common::ssh::SshException;
using common::ssh::components::DiffieHellmanGroups;
using common::ssh::components::SecurityLevel;
using common::util::BigInteger;

// Records what the exchange posts (payloads as written) and how often it sends NEWKEYS.
class RecordingTransport : public brenlow::ssh::test::FakeSshTransport {
public:
    using FakeSshTransport::FakeSshTransport;
    // The message is written out at once, so posted_ keeps the bytes as they stood when the
    // exchange sent them. Both vectors grow under one lock and stay the same length, one flag for
    // each payload.
    void postMessage(std::shared_ptr<brenlow::ssh::SshMessage> message, bool keyExchange) override {
        common::util::ByteArrayWriter writer;
        message->writeMessageIntoBuffer(writer);
        std::scoped_lock lock(mutex_);
        posted_.push_back(writer.toByteArray());
        keyExchangeFlags_.push_back(keyExchange);
    }
    void sendNewKeys() override { ++newKeys_; }
    // The result is a copy made under the lock, so a test can index into it while the exchange
    // goes on posting.
    std::vector<Bytes> posted() const {
        std::scoped_lock lock(mutex_);
        return posted_;
    }
    // With nothing posted this is true as well, so it proves something only next to a check on the
    // number of messages.
    bool allKeyExchangeMessages() const {
        std::scoped_lock lock(mutex_);
        for (bool flag : keyExchangeFlags_)
            if (!flag) return false;
        return true;
    }
    int newKeys() const { return newKeys_; }

private:
    mutable std::mutex mutex_;
    std::vector<Bytes> posted_;
    std::vector<bool> keyExchangeFlags_;
    int newKeys_ = 0;
};

// The pair is generated on the first call and then shared by every test in the process. The blob
// hashed into H, the blob in the reply and the signing key therefore belong together.
const common::ssh::components::SshKeyPair& hostKey() {
    static const auto key = common::publickey::SshKeyPairGenerator::generateKeyPair("ssh-ed25519");
    return key;
}

// An independent digest of the exchange-hash input, for H as the server computes it.
class ServerHash {
public:
    // EVP_MD_fetch returns a digest that the caller owns, and the destructor releases it. The
    // names passed in are OpenSSL's own, such as "SHA2-256", not the "SHA-256" that the exchanges
    // report.
    explicit ServerHash(const char* openSslName) : md_(EVP_MD_fetch(nullptr, openSslName, nullptr)) {
        ctx_ = EVP_MD_CTX_new();
        EVP_DigestInit_ex2(ctx_, md_, nullptr);
    }
    ~ServerHash() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    // An SSH string is hashed as a four-byte length followed by the bytes. I_C, which is {20, 1,
    // 2, 3}, goes in as 00 00 00 04 14 01 02 03. The returned reference lets the calls chain on
    // one temporary.
    ServerHash& string(std::span<const std::uint8_t> bytes) {
        uint32(static_cast<std::uint32_t>(bytes.size()));
        EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
        return *this;
    }
    ServerHash& text(const std::string& s) {
        return string({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    }
    // An mpint is hashed as a string of its signed two's-complement bytes. A positive value with
    // its top bit set therefore carries a zero byte in front: 0x80 goes in as 00 00 00 02 00 80.
    ServerHash& mpint(const BigInteger& v) { return string(v.toTwosComplement()); }
    // Big-endian, as SSH writes integers: 2048 becomes 00 00 08 00. Group exchange also calls this
    // directly for its three sizes, which have no length in front.
    ServerHash& uint32(std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        EVP_DigestUpdate(ctx_, b, 4);
        return *this;
    }
    // The buffer takes its size from the digest, 20 bytes for SHA-1 and 64 for SHA-512. The
    // context is finished after this call, so it comes once, at the end of the chain.
    Bytes final() {
        Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_)));
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out.data(), &n);
        return out;
    }

private:
    // md_ is declared before ctx_ because the constructor needs the fetched digest when it sets up
    // the context.
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

// Client and server values differ in both pairs, so an exchange that swapped them would arrive at
// another H.
const std::string V_C = "SSH-2.0-TestClient";
const std::string V_S = "SSH-2.0-TestServer";
// 20 is the number of SSH_MSG_KEXINIT. These payloads are not complete messages, which is enough
// here because they serve only as input to the hash.
const Bytes I_C = {20, 1, 2, 3};
const Bytes I_S = {20, 4, 5, 6, 7};

// Builds the server's last message: id, host key blob, f, signature. The id is 31 for the fixed
// groups and 33 for group exchange. The signature covers hashValue whatever it holds, so a caller
// that passes something other than H gets a well-formed reply whose signature does not fit the
// exchange.
Bytes reply(std::uint8_t id, const BigInteger& f, std::span<const std::uint8_t> hashValue) {
    Bytes blob = hostKey().getPublicKey()->getEncoded();
    Bytes signature = hostKey().sign(*hostKey().getPublicKey(), "ssh-ed25519", hashValue);
    common::util::ByteArrayWriter w;
    w.write(id);
    w.writeBinaryString(blob);
    w.writeBigInteger(f);
    w.writeBinaryString(signature);
    return w.toByteArray();
}

// Reads an mpint that follows the message number and skipInts four-byte integers. With the default
// of 0 it is the first field, which is e in message 32. The payload must hold at least the message
// number.
BigInteger mpintOf(const Bytes& payload, std::size_t skipInts = 0) {
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(payload).subspan(1));
    for (std::size_t i = 0; i < skipInts; ++i)
        r.readInt();
    return r.readBigInteger();
}

// An exception_ptr gives up its text only when it is rethrown and caught. Without a cause the
// result is empty, so a test that looks for a certain text fails rather than crashes.
std::string causeMessage(const SshException& e) {
    try {
        if (e.getCause()) std::rethrow_exception(e.getCause());
    } catch (const std::exception& cause) {
        return cause.what();
    }
    return "";
}

class DiffieHellmanExchangeTest : public ::testing::Test {
protected:
    // init posts the client's first message before it returns, so a test can look at
    // transport.posted() right after this call.
    void start(SshKeyExchange& kex) { kex.init(transport, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false); }

    // context comes before transport because the transport is constructed from it and members are
    // initialised in order of declaration.
    brenlow::ssh::test::TestSshContext context;
    RecordingTransport transport{context};
};

// --- fixed groups ---

struct FixedCase {
    const char* name;
    // A function rather than an instance, since an exchange accepts only one reply and each test
    // run needs a fresh one.
    std::function<std::unique_ptr<SshKeyExchange>()> create;
    const BigInteger& (*prime)();
    // The same digest under two names: this one is what EVP_MD_fetch looks up for the server's
    // side, and hashName is what the exchange must report.
    const char* openSslDigest;
    const char* hashName;
    std::int32_t priority;
    SecurityLevel level;
};

class FixedGroupTest : public DiffieHellmanExchangeTest, public ::testing::WithParamInterface<FixedCase> {};

// The test takes e from the client's message, picks its own y and computes f = g^y and K = e^y mod
// p, while the client computes K as f^x. In small numbers, with p = 23, g = 2, x = 3 and y = 5: e
// = 8, f = 9, and both 8^5 and 9^3 give 16.
TEST_P(FixedGroupTest, AgreesOnKAndHWithTheServer) {
    const FixedCase& c = GetParam();
    auto kex = c.create();
    EXPECT_EQ(kex->getAlgorithm(), c.name);
    EXPECT_EQ(kex->getHashAlgorithm(), c.hashName);
    EXPECT_EQ(kex->getPriority(), c.priority);
    EXPECT_EQ(kex->getSecurityLevel(), c.level);
    start(*kex);

    auto posted = transport.posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_TRUE(transport.allKeyExchangeMessages());
    // 30 is SSH_MSG_KEXDH_INIT. The check is fatal because all that follows reads the payload as
    // that message.
    ASSERT_EQ(posted[0][0], 30);
    // e travels as a minimal mpint: a zero byte in front only when the top bit is set.
    common::util::ByteArrayReader raw{std::span<const std::uint8_t>(posted[0]).subspan(1)};
    Bytes eBody = raw.readBinaryString();
    ASSERT_FALSE(eBody.empty());
    // A body of 00 80 passes, while 00 7f fails because its zero byte is not needed. The fatal
    // check above makes eBody[0] valid to read.
    EXPECT_FALSE(eBody[0] == 0 && eBody.size() > 1 && (eBody[1] & 0x80) == 0);
    const BigInteger p = c.prime();
    const BigInteger e = BigInteger::fromTwosComplement(eBody);
    EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(e, p));

    const BigInteger y = DiffieHellmanArithmetic::randomExponent(256);
    const BigInteger f = DiffieHellmanGroups::generator().modPow(y, p);
    const BigInteger k = e.modPow(y, p);
    Bytes blob = hostKey().getPublicKey()->getEncoded();
    // The order is fixed by the protocol: both version strings, both KEXINIT payloads, the host
    // key blob, e, f, K. Moving one field or leaving out one length changes the whole digest, so
    // equality with the client's H covers every field.
    Bytes h = ServerHash(c.openSslDigest)
                  .text(V_C)
                  .text(V_S)
                  .string(I_C)
                  .string(I_S)
                  .string(blob)
                  .mpint(e)
                  .mpint(f)
                  .mpint(k)
                  .final();

    // The check is fatal because the secret, the hash and the host key read below are filled in by
    // this reply.
    ASSERT_TRUE(kex->processMessage(reply(31, f, h)));
    EXPECT_EQ(kex->getExchangeHash(), h);
    EXPECT_EQ(secretBytes(kex->getSecret()), k.toTwosComplement());
    EXPECT_EQ(kex->getHostKey(), blob);
    EXPECT_EQ(transport.newKeys(), 1);
    // processMessage does not judge the signature, so it is verified in a call of its own. The
    // cast is to a reference and throws std::bad_cast for an exchange of another type, which this
    // check also reports as a failure.
    EXPECT_NO_THROW(dynamic_cast<SshKeyExchangeClient&>(*kex).verifyHostKeySignature());
}

// GoogleTest allows only letters, digits and underscores in a test name, so the hyphenated method
// names cannot serve. The suffix is the index in this list, not the group number: group15 runs as
// "group3".
INSTANTIATE_TEST_SUITE_P(
    Groups, FixedGroupTest,
    ::testing::Values(
        FixedCase{"diffie-hellman-group1-sha1", [] { return std::make_unique<DiffieHellmanGroup1Sha1JCE>(); },
                  &DiffieHellmanGroups::group1, "SHA1", "SHA-1", 1000, SecurityLevel::WEAK},
        FixedCase{"diffie-hellman-group14-sha1", [] { return std::make_unique<DiffieHellmanGroup14Sha1JCE>(); },
                  &DiffieHellmanGroups::group14, "SHA1", "SHA-1", 1001, SecurityLevel::WEAK},
        FixedCase{"diffie-hellman-group14-sha256", [] { return std::make_unique<DiffieHellmanGroup14Sha256JCE>(); },
                  &DiffieHellmanGroups::group14, "SHA2-256", "SHA-256", 2001, SecurityLevel::STRONG},
        FixedCase{"diffie-hellman-group15-sha512", [] { return std::make_unique<DiffieHellmanGroup15Sha512JCE>(); },
                  &DiffieHellmanGroups::group15, "SHA2-512", "SHA-512", 3015, SecurityLevel::PARANOID}),
    [](const auto& info) { return std::string("group") + std::to_string(info.index); });

// Each of these values would pin K to something an outsider can predict. 0 and p give K = 0, 1 and
// p + 1 give K = 1, and p - 1 and -1, which are the same modulo p, give 1 or p - 1 depending on
// whether the exponent is even or odd.
TEST_F(DiffieHellmanExchangeTest, FixedGroupRefusesDegenerateF) {
    const BigInteger p = DiffieHellmanGroups::group14();
    const BigInteger one = BigInteger::one();
    for (const BigInteger& f : {BigInteger(), one, p.subtract(one), p, p.add(one), one.negate()}) {
        SCOPED_TRACE(f.toHex());
        // Each value gets its own transport and exchange, because an exchange is past its reply
        // phase after one attempt and the NEWKEYS count must start at zero.
        RecordingTransport local(context);
        DiffieHellmanGroup14Sha256JCE kex;
        kex.init(local, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
        try {
            // The signature covers 32 arbitrary bytes instead of H. That does not affect the
            // result, since the cause checked below shows that f was what stopped the reply.
            kex.processMessage(reply(31, f, Bytes(32, 1)));
            FAIL() << "accepted";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the rest of the text open. The outer message names just the failed read; the
            // reason is in the cause.
            EXPECT_EQ(causeMessage(e).rfind("Key exchange detected invalid f value", 0), 0u) << causeMessage(e);
        }
        // A refused reply must leave no trace: the transport was not told to switch keys, and no
        // exchange hash can be picked up.
        EXPECT_EQ(local.newKeys(), 0);
        EXPECT_TRUE(kex.getExchangeHash().empty());
    }
}

TEST_F(DiffieHellmanExchangeTest, FixedGroupExposesASignatureNotOverHToTheTransportCheck) {
    DiffieHellmanGroup14Sha256JCE kex;
    start(kex);
    // A fixed exponent gives a well-formed f, so the reply gets through processMessage and the
    // signature is the only thing wrong with it.
    const BigInteger f =
        DiffieHellmanGroups::generator().modPow(BigInteger::fromInt64(12345), DiffieHellmanGroups::group14());
    // The reply is accepted although its signature covers 32 bytes of 7. Whoever drives the
    // exchange has to call verifyHostKeySignature before relying on the host key.
    ASSERT_TRUE(kex.processMessage(reply(31, f, Bytes(32, 7))));
    try {
        kex.verifyHostKeySignature();
        FAIL() << "a signature over other data verified";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "The host signature is invalid");
    }
}

TEST_F(DiffieHellmanExchangeTest, FixedGroupTakesOnlyOneReply) {
    DiffieHellmanGroup1Sha1JCE kex;
    start(kex);
    // An empty payload and numbers the exchange does not handle return false and leave the phase
    // alone; otherwise the reply below would already be refused.
    EXPECT_FALSE(kex.processMessage(Bytes{}));
    EXPECT_FALSE(kex.processMessage(Bytes{32, 0}));
    EXPECT_FALSE(kex.processMessage(Bytes{20}));
    // A truncated reply passes the phase check, then fails as a reply.
    EXPECT_THROW(kex.processMessage(Bytes{31, 0, 0}), SshException);
    try {
        // There is no body at all, yet the error is about the phase, so the phase is checked
        // before anything is read.
        kex.processMessage(Bytes{31});
        FAIL() << "a second reply was accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Unexpected key exchange message 31 at client phase 1");
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
    }
}

TEST(DiffieHellmanKeyExchangesTest, RegistersEveryNameWithAWorkingSelfTest) {
    brenlow::ssh::test::TestSshContext context;
    // A registry of the test's own, so what it finds was put there by addDiffieHellmanKeyExchanges
    // and not by the context.
    common::ssh::components::ComponentFactory<SshKeyExchange> registry(&context.getComponentManager());
    addDiffieHellmanKeyExchanges(registry);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"diffie-hellman-group1-sha1", "SHA-1"},
        {"diffie-hellman-group14-sha1", "SHA-1"},
        {"diffie-hellman-group14-sha256", "SHA-256"},
        {"diffie-hellman-group15-sha512", "SHA-512"},
        {"diffie-hellman-group16-sha512", "SHA-512"},
        {"diffie-hellman-group17-sha512", "SHA-512"},
        {"diffie-hellman-group18-sha512", "SHA-512"},
        {"diffie-hellman-group-exchange-sha1", "SHA-1"},
        {"diffie-hellman-group-exchange-sha256", "SHA-256"}};
    for (const auto& [name, hash] : expected) {
        SCOPED_TRACE(name);
        auto kex = registry.getInstance(name);
        ASSERT_TRUE(kex);
        EXPECT_EQ(kex->getAlgorithm(), name);
        EXPECT_EQ(kex->getHashAlgorithm(), hash);
        // The provider name stays empty until test() has run, so the order of these three checks
        // matters.
        EXPECT_EQ(kex->getProvider(), "");
        EXPECT_NO_THROW(kex->test());
        EXPECT_EQ(kex->getProvider(), "OpenSSL");
    }
}

// --- group exchange ---

class GroupExchangeTest : public DiffieHellmanExchangeTest {
protected:
    // The supported range is shared by all group exchange objects. Without this reset, a range set
    // by probeUpTo would carry over into the next test.
    void TearDown() override { DiffieHellmanGroupExchange::resetSupportedRangeForTesting({}); }

    // Replaces the probe with one that throws for primes above maximumBits. With 4096 the range
    // ends at 4096 bits, and with 0 no prime passes.
    static void probeUpTo(int maximumBits) {
        DiffieHellmanGroupExchange::resetSupportedRangeForTesting([maximumBits](const BigInteger& p) {
            if (p.bitLength() > maximumBits) throw platform::IllegalArgumentException("too large here");
        });
    }

    // The request's three sizes.
    std::vector<std::uint32_t> request() {
        auto posted = transport.posted();
        // GoogleTest's fatal checks return without a value and cannot be used in a function that
        // has a result, so the early return below is what keeps posted[0] from being read when
        // nothing was sent.
        EXPECT_FALSE(posted.empty());
        if (posted.empty()) return {};
        // 34 is SSH_MSG_KEX_DH_GEX_REQUEST. It stays the first message posted, so this also works
        // later in the exchange, as completeOver needs.
        EXPECT_EQ(posted[0][0], 34);
        common::util::ByteArrayReader r{std::span<const std::uint8_t>(posted[0]).subspan(1)};
        // A braced list is evaluated from left to right, so the reads happen in wire order:
        // minimum, preferred, maximum.
        return {r.readInt(), r.readInt(), r.readInt()};
    }

    // Here 31 is SSH_MSG_KEX_DH_GEX_GROUP, the same number that marks the reply in the fixed
    // groups. p goes before g.
    static Bytes group(const BigInteger& p, const BigInteger& g) {
        common::util::ByteArrayWriter w;
        w.write(static_cast<std::uint8_t>(31));
        w.writeBigInteger(p);
        w.writeBigInteger(g);
        return w.toByteArray();
    }

    // Runs GROUP and REPLY as a server over (p, g = 2) and returns H as the server computed it.
    Bytes completeOver(DiffieHellmanGroupExchange& kex, const BigInteger& p, const char* openSslDigest) {
        const BigInteger g = DiffieHellmanGroups::generator();
        EXPECT_TRUE(kex.processMessage(group(p, g)));
        auto posted = transport.posted();
        // The request and the client's e, sent as message 32 once the group was accepted.
        EXPECT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted.back()[0], 32);
        const BigInteger e = mpintOf(posted.back());
        EXPECT_TRUE(DiffieHellmanGroups::verifyParameters(e, p));
        const BigInteger y = DiffieHellmanArithmetic::randomExponent(256);
        const BigInteger f = g.modPow(y, p);
        const BigInteger k = e.modPow(y, p);
        // The sizes are read back from what the client really sent, because H covers them and both
        // sides must hash the same numbers.
        auto sizes = request();
        Bytes blob = hostKey().getPublicKey()->getEncoded();
        // Unlike the fixed groups, H here also covers the three sizes, p and g, placed between the
        // host key blob and e. A group or size altered on the way would therefore give another H.
        Bytes h = ServerHash(openSslDigest)
                      .text(V_C)
                      .text(V_S)
                      .string(I_C)
                      .string(I_S)
                      .string(blob)
                      .uint32(sizes[0])
                      .uint32(sizes[1])
                      .uint32(sizes[2])
                      .mpint(p)
                      .mpint(g)
                      .mpint(e)
                      .mpint(f)
                      .mpint(k)
                      .final();
        EXPECT_TRUE(kex.processMessage(reply(33, f, h)));
        EXPECT_EQ(secretBytes(kex.getSecret()), k.toTwosComplement());
        EXPECT_NO_THROW(kex.verifyHostKeySignature());
        return h;
    }
};

TEST_F(GroupExchangeTest, CompletesOverAProviderSizedPrime) {
    DiffieHellmanGroupExchangeSha256JCE kex;
    EXPECT_EQ(kex.getPriority(), 2003);
    EXPECT_EQ(kex.getSecurityLevel(), SecurityLevel::STRONG);
    start(kex);
    // The defaults, as minimum, preferred and maximum. The minimum comes from the context, as the
    // supported range itself starts at 1024.
    EXPECT_EQ(request(), (std::vector<std::uint32_t>{2048, 2048, 8192}));
    EXPECT_EQ(DiffieHellmanGroupExchange::getSupportedRange(), std::make_pair(1024, 8192));
    Bytes h = completeOver(kex, DiffieHellmanGroups::group14(), "SHA2-256");
    EXPECT_EQ(kex.getExchangeHash(), h);
    EXPECT_EQ(transport.newKeys(), 1);
    EXPECT_TRUE(transport.allKeyExchangeMessages());
}

TEST_F(GroupExchangeTest, CompletesOverAPrimeOfUnusualSizeWithItsOwnArithmetic) {
    // 2056 bits, not a multiple of 64. The arithmetic only needs an odd modulus.
    const BigInteger p = DiffieHellmanGroups::group14().multiply(BigInteger::fromInt64(256)).add(BigInteger::one());
    ASSERT_EQ(p.bitLength(), 2056);
    DiffieHellmanGroupExchangeSha1JCE kex;
    start(kex);
    Bytes h = completeOver(kex, p, "SHA1");
    EXPECT_EQ(kex.getExchangeHash(), h);
    EXPECT_EQ(transport.newKeys(), 1);
}

TEST_F(GroupExchangeTest, ClampsTheRequestToTheConfigurationAndTheProbe) {
    context.setMinDHGroupExchangeKeySize(512);
    context.setMaxDHGroupExchangeKeySize(16384);
    DiffieHellmanGroupExchangeSha256JCE wide;
    start(wide);
    // 512 is raised to 1024 and 16384 lowered to 8192, the ends of the supported range. The
    // preferred size of 2048 already lies inside.
    EXPECT_EQ(request(), (std::vector<std::uint32_t>{1024, 2048, 8192}));

    // The probe has to be replaced before init, which builds the request from the supported range.
    // The configured maximum is still 16384, so the 4096 seen below comes from the probe.
    probeUpTo(4096);
    RecordingTransport limited(context);
    context.setMinDHGroupExchangeKeySize(2048);
    DiffieHellmanGroupExchangeSha256JCE kex;
    kex.init(limited, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
    // posted() returns a temporary. The reader only views the bytes, so they need a named copy
    // that outlives it.
    const Bytes limitedRequest = limited.posted()[0];
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(limitedRequest).subspan(1));
    EXPECT_EQ((std::vector<std::uint32_t>{r.readInt(), r.readInt(), r.readInt()}),
              (std::vector<std::uint32_t>{2048, 2048, 4096}));
    try {
        // At 6144 bits the prime is above the 4096 the probe allows. This counts as a limit on our
        // side, hence INTERNAL_ERROR and not the PROTOCOL_VIOLATION given for malformed groups.
        kex.processMessage(group(DiffieHellmanGroups::group17(), DiffieHellmanGroups::generator()));
        FAIL() << "accepted a 6144-bit prime";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Server sent a prime larger than our configuration can handle! p=6144, max=4096");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
    }
}

TEST_F(GroupExchangeTest, AProbeWithoutUsableSizesFailsEveryInit) {
    // With 1536 some primes pass but the largest is too small; with 0 none passes. The two
    // situations have messages of their own.
    const std::vector<std::pair<int, std::string>> cases = {
        {1536, "The maximum supported DH prime is 1536 bits which is smaller than this algorithm requires"},
        {0, "The diffie hellman algorithm does not appear to be configured correctly on this machine"}};
    for (const auto& [maximum, message] : cases) {
        probeUpTo(maximum);
        // The range outlives a single exchange, so the second attempt shows that a new object
        // fails with the same message instead of carrying on with what the first one left behind.
        for (int attempt = 0; attempt < 2; ++attempt) {
            RecordingTransport local(context);
            DiffieHellmanGroupExchangeSha1JCE kex;
            try {
                kex.init(local, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
                FAIL() << "init passed";
            } catch (const platform::IllegalStateException& e) {
                EXPECT_EQ(e.what(), message);
            }
            EXPECT_TRUE(local.posted().empty());
        }
    }
}

TEST_F(GroupExchangeTest, RefusesGroupsOutsideTheBounds) {
    struct Case {
        const char* name;
        BigInteger p;
        BigInteger g;
        std::string message;
    };
    // Each case breaks one rule. The 1024-bit prime is within the supported range but below the
    // 2048 sent as minimum. Adding one to the odd group14 prime makes it even and keeps it at 2048
    // bits, so only the oddness check can refuse it.
    const std::vector<Case> cases = {
        {"g zero", DiffieHellmanGroups::group14(), BigInteger(), "Invalid DH g value [0]"},
        {"g one", DiffieHellmanGroups::group14(), BigInteger::one(), "Invalid DH g value [1]"},
        {"below the minimum sent", DiffieHellmanGroups::group1(), DiffieHellmanGroups::generator(),
         "Minimum DH p value not provided [1024]"},
        {"even modulus", DiffieHellmanGroups::group14().add(BigInteger::one()), DiffieHellmanGroups::generator(),
         "Invalid DH p value"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport local(context);
        DiffieHellmanGroupExchangeSha256JCE kex;
        kex.init(local, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
        try {
            kex.processMessage(group(c.p, c.g));
            FAIL() << "accepted";
        } catch (const SshException& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
        }
        EXPECT_EQ(local.posted().size(), 1u);  // no SSH_MSG_KEX_DH_GEX_INIT
    }
}

// The limit on the server's prime is the supported range, up to 8192 bits, and not the 4096 sent
// in the request. The same 6144-bit prime is refused once the probe itself stops at 4096.
TEST_F(GroupExchangeTest, AcceptsAPrimeAboveTheRequestedMaximumWithinTheSupportedRange) {
    context.setMaxDHGroupExchangeKeySize(4096);
    DiffieHellmanGroupExchangeSha256JCE kex;
    start(kex);
    EXPECT_EQ(request()[2], 4096u);
    EXPECT_TRUE(kex.processMessage(group(DiffieHellmanGroups::group17(), DiffieHellmanGroups::generator())));
}

TEST_F(GroupExchangeTest, RefusesDegenerateFInTheReply) {
    const BigInteger p = DiffieHellmanGroups::group14();
    const BigInteger one = BigInteger::one();
    for (const BigInteger& f : {BigInteger(), one, p.subtract(one), p}) {
        SCOPED_TRACE(f.toHex());
        RecordingTransport local(context);
        DiffieHellmanGroupExchangeSha256JCE kex;
        kex.init(local, V_C, V_S, I_C, I_S, nullptr, nullptr, false, false);
        // The group has to be accepted first; otherwise the reply would fail on its phase and f
        // would never be looked at.
        ASSERT_TRUE(kex.processMessage(group(p, DiffieHellmanGroups::generator())));
        try {
            kex.processMessage(reply(33, f, Bytes(32, 1)));
            FAIL() << "accepted";
        } catch (const SshException& e) {
            EXPECT_STREQ(e.what(), "Failed to read SSH_MSG_KEXDH_REPLY from message buffer");
            EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
            EXPECT_EQ(causeMessage(e).rfind("Key exchange detected invalid f value", 0), 0u) << causeMessage(e);
        }
        EXPECT_EQ(local.newKeys(), 0);
    }
}

TEST_F(GroupExchangeTest, FollowsThePhases) {
    DiffieHellmanGroupExchangeSha256JCE kex;
    start(kex);
    EXPECT_FALSE(kex.processMessage(Bytes{}));
    EXPECT_FALSE(kex.processMessage(Bytes{30}));
    EXPECT_FALSE(kex.processMessage(Bytes{32}));
    try {
        // The refused reply does not advance the phase: the truncated group below still reaches
        // the reader instead of failing as unexpected.
        kex.processMessage(reply(33, BigInteger::fromInt64(5), Bytes(32, 1)));
        FAIL() << "a reply before the group was accepted";
    } catch (const SshException& e) {
        EXPECT_STREQ(e.what(), "Unexpected key exchange message 33 at client phase 0");
        EXPECT_EQ(e.getReason(), SshException::PROTOCOL_VIOLATION);
    }
    // A truncated group fails with the reader's own error.
    EXPECT_THROW(kex.processMessage(Bytes{31, 0, 0, 1}), platform::IOException);
}

}  // namespace
}  // namespace client::components
