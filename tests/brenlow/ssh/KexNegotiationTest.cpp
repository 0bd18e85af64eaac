/*
 * Checks SSH algorithm negotiation from the bytes of a KEXINIT to the end of a key exchange. The
 * building tests generate a payload from a context and read it back through the parser, while the
 * parsing tests use payloads that buildKexInit writes field by field, so a layout error shared by
 * generator and parser still shows. The name-list tests fix how a list is split, limited and
 * matched against the peer's. The last group drives a KeyExchangeState by hand through its order:
 * KEXINIT, the algorithm messages listed by expectedMessages, then NEWKEYS in both directions.
 * Tests share only constants and build their own context or state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NamedKeyExchange.h"
#include "brenlow/ssh/KexInitPayload.h"
#include "brenlow/ssh/KeyExchangeState.h"
#include "brenlow/ssh/NameList.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/TransportProtocolHelper.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "support/TestSshContext.h"

namespace brenlow::ssh {
namespace {

using common::ssh::components::ComponentFactory;
using common::ssh::components::SecurityLevel;
using test::TestSshContext;
using Bytes = std::vector<std::uint8_t>;
using Phase = KeyExchangeState::Phase;
using Steps = KeyExchangeState::Steps;

// The strict markers are handed to generateKexInit by the caller, while stripMarkers recognises
// them by itself. The strip cases below spell them out again, so a changed spelling has to be
// changed there too.
constexpr const char* STRICT_C = "kex-strict-c-v00@openssh.com";
constexpr const char* STRICT_S = "kex-strict-s-v00@openssh.com";

// Passed to TestSshContext to fill its key exchange registry. The exact-list checks rely on the
// registry listing these as "kex-first,kex-second".
void twoKeyExchanges(ComponentFactory<SshKeyExchange>& kex) {
    kex.add(std::make_shared<test::NamedKeyExchangeFactory>("kex-first", SecurityLevel::STRONG, 20));
    kex.add(std::make_shared<test::NamedKeyExchangeFactory>("kex-second", SecurityLevel::STRONG, 10));
}

// Recomputes the wire size from the parsed fields: message number and 16-byte cookie, a 4-byte
// length before each of the ten lists, the guess flag and the reserved word. With ten empty lists
// that is 17 + 40 + 5 = 62 bytes. A payload longer than this carries bytes that parse did not
// report.
std::size_t expectedSize(const KexInitPayload& p) {
    std::size_t size = 1 + 16;
    for (const auto* list : {&p.keyExchanges, &p.hostKeys, &p.ciphersCS, &p.ciphersSC, &p.macsCS, &p.macsSC,
                             &p.compressionsCS, &p.compressionsSC, &p.languagesCS, &p.languagesSC})
        size += 4 + list->size();
    return size + 1 + 4;
}

// ---- KEXINIT building

TEST(GenerateKexInitTest, ClientKexInitCarriesTheContextListsAndBothClientMarkers) {
    TestSshContext context(SecurityLevel::WEAK, false, twoKeyExchanges);
    context.setSupportedPublicKeys("ssh-ed25519,rsa-sha2-512");
    auto bytes = TransportProtocolHelper::generateKexInit(context, true, "ext-info-c", STRICT_C);
    auto kexInit = KexInitPayload::parse(bytes);

    // The payload starts with its own message number, 20 for SSH_MSG_KEXINIT, and parse expects to
    // find it there.
    EXPECT_EQ(bytes[0], 20);
    // The markers come after the real names, ext-info before strict.
    EXPECT_EQ(kexInit.keyExchanges, std::string("kex-first,kex-second,ext-info-c,") + STRICT_C);
    EXPECT_EQ(kexInit.hostKeys, "ssh-ed25519,rsa-sha2-512");
    // The argument of createDelimitedList is the name moved to the front. These four lines compare
    // against the registry's own output, so the literal prefixes below are what prove that the
    // preferred name really leads.
    EXPECT_EQ(kexInit.ciphersCS, context.supportedCiphersCS().createDelimitedList("aes256-ctr"));
    EXPECT_EQ(kexInit.ciphersSC, context.supportedCiphersSC().createDelimitedList("aes256-ctr"));
    EXPECT_EQ(kexInit.macsCS, context.supportedMacsCS().createDelimitedList("hmac-sha2-256"));
    EXPECT_EQ(kexInit.macsSC, context.supportedMacsSC().createDelimitedList("hmac-sha2-256"));
    // The 11 characters include the comma, so a longer name that merely begins with "aes256-ctr"
    // would not pass.
    EXPECT_EQ(kexInit.ciphersCS.substr(0, 11), "aes256-ctr,");
    EXPECT_EQ(kexInit.macsSC.substr(0, 14), "hmac-sha2-256,");
    EXPECT_EQ(kexInit.compressionsCS, "none,zlib,zlib@openssh.com");
    EXPECT_EQ(kexInit.compressionsSC, "none,zlib,zlib@openssh.com");
    EXPECT_EQ(kexInit.languagesCS, "");
    EXPECT_EQ(kexInit.languagesSC, "");
    EXPECT_FALSE(kexInit.firstKexPacketFollows);
    EXPECT_EQ(kexInit.reserved, 0u);
    // Nothing follows the reserved word, and the tail is two empty strings, 0 and uint32 0.
    EXPECT_EQ(bytes.size(), expectedSize(kexInit));
    // 13 is 4 + 4 for the two empty language lists, 1 for the flag and 4 for the reserved word.
    EXPECT_TRUE(std::all_of(bytes.end() - 13, bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(GenerateKexInitTest, ServerKexInitCarriesOnlyTheServerStrictMarker) {
    TestSshContext context(SecurityLevel::STRONG, true, twoKeyExchanges);
    auto kexInit =
        KexInitPayload::parse(TransportProtocolHelper::generateKexInit(context, false, "ext-info-s", STRICT_S));
    // The ext-info-s argument is passed in but left out of the list: in the server role only the
    // strict marker is appended.
    EXPECT_EQ(kexInit.keyExchanges, std::string("kex-first,kex-second,") + STRICT_S);
    EXPECT_EQ(kexInit.keyExchanges.find("ext-info"), std::string::npos);
    EXPECT_EQ(KexInitPayload::stripMarkers(kexInit.keyExchanges), "kex-first,kex-second");
}

TEST(GenerateKexInitTest, TwoKexInitsOfTheSameSettingsDifferOnlyInTheCookie) {
    TestSshContext context(SecurityLevel::WEAK, false, twoKeyExchanges);
    auto first = TransportProtocolHelper::generateKexInit(context, true, "ext-info-c", STRICT_C);
    auto second = TransportProtocolHelper::generateKexInit(context, true, "ext-info-c", STRICT_C);
    // Must be an ASSERT: the three-iterator std::equal below takes its length from the first range
    // and would read past the end of a shorter second one.
    ASSERT_EQ(first.size(), second.size());
    // Offsets 1 to 16 hold the cookie. It has to be fresh for each KEXINIT, and two random 16-byte
    // values coincide with a chance of only 1 in 2^128.
    EXPECT_FALSE(std::equal(first.begin() + 1, first.begin() + 17, second.begin() + 1));
    EXPECT_TRUE(std::equal(first.begin() + 17, first.end(), second.begin() + 17));
    EXPECT_EQ(first[0], second[0]);
}

TEST(GenerateKexInitTest, PreferredNamesMoveToTheFrontOnlyWhenTheRegistryHoldsThem) {
    TestSshContext context(SecurityLevel::WEAK, false, twoKeyExchanges);
    auto order = context.supportedCiphersCS().toArray();
    // With a single cipher, front and back would be the same name and the checks below would pass
    // without any reordering.
    ASSERT_GE(order.size(), 2u);
    context.setPreferredCipherCS("no-such-cipher");
    // The name is taken from the client-to-server registry, so this relies on the server-to-client
    // registry holding it as well.
    context.setPreferredCipherSC(order.back());
    context.setPreferredCompressionSC("zlib@openssh.com");
    auto kexInit =
        KexInitPayload::parse(TransportProtocolHelper::generateKexInit(context, true, "ext-info-c", STRICT_C));
    // The default "sntrup761x25519-sha512" is not registered: the registry's own order stays.
    EXPECT_EQ(kexInit.keyExchanges.substr(0, 10), "kex-first,");
    EXPECT_EQ(kexInit.ciphersCS.substr(0, kexInit.ciphersCS.find(',')), order.front());
    EXPECT_EQ(kexInit.ciphersSC.substr(0, kexInit.ciphersSC.find(',')), order.back());
    // Only the preferred name moves; the others keep their relative order behind it.
    EXPECT_EQ(kexInit.compressionsSC, "zlib@openssh.com,none,zlib");

    // Preferences are read when the payload is generated, so a setter called between two calls
    // affects the second.
    context.setPreferredKeyExchange("kex-second");
    kexInit = KexInitPayload::parse(TransportProtocolHelper::generateKexInit(context, true, "ext-info-c", STRICT_C));
    EXPECT_EQ(kexInit.keyExchanges, std::string("kex-second,kex-first,ext-info-c,") + STRICT_C);
}

TEST(GenerateKexInitTest, AnEmptyKeyExchangeRegistryWritesOnlyTheMarkers) {
    TestSshContext context;
    auto kexInit =
        KexInitPayload::parse(TransportProtocolHelper::generateKexInit(context, true, "ext-info-c", STRICT_C));
    // No comma may precede the first marker: it would form an empty entry, which parseNameList
    // refuses.
    EXPECT_EQ(kexInit.keyExchanges, std::string("ext-info-c,") + STRICT_C);
    // Nothing negotiable is left. Passing this result to parseNameList would throw, not yield an
    // empty list.
    EXPECT_EQ(KexInitPayload::stripMarkers(kexInit.keyExchanges), "");
}

// ---- KEXINIT parsing

Bytes buildKexInit(const std::array<std::string, 10>& lists, std::uint8_t follows, std::uint32_t reserved,
                   std::uint8_t messageNumber = 20) {
    // Writes the fields in wire order without checking them, so tests can produce other message
    // numbers, any flag byte and a non-zero reserved word.
    common::util::ByteArrayWriter w;
    w.write(messageNumber);
    // Cookie bytes count from 0 to 15, so a cookie read from a shifted offset is noticed.
    for (std::uint8_t i = 0; i < 16; ++i)
        w.write(i);
    for (const auto& list : lists)
        w.writeString(list);
    w.write(follows);
    w.writeInt(reserved);
    return w.toByteArray();
}

// The ten lists in wire order, one of them empty. They hold 91 characters in all, which makes the
// payload 17 + 40 + 91 + 5 = 153 bytes.
const std::array<std::string, 10> SAMPLE = {"curve25519-sha256,ext-info-c",
                                            "ssh-ed25519",
                                            "aes128-ctr",
                                            "aes256-ctr",
                                            "hmac-sha2-256",
                                            "hmac-sha1",
                                            "none",
                                            "zlib",
                                            "",
                                            "en"};

TEST(KexInitPayloadTest, ParsesEveryFieldAsReceived) {
    // Each list has different text, so two swapped fields cannot go unnoticed. The blanks in the
    // first one must survive, because trimming belongs to parseNameList and not to parse. A
    // non-zero reserved word is kept and not refused.
    auto bytes = buildKexInit({" a , b", "k", "c1", "c2", "m1", "m2", "z1", "z2", "l1", "l2"}, 1, 0xDEADBEEF);
    // Trailing bytes after the reserved word are ignored.
    bytes.push_back(0x55);
    auto p = KexInitPayload::parse(bytes);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ(p.cookie[i], i);
    EXPECT_EQ(p.keyExchanges, " a , b");
    EXPECT_EQ(p.hostKeys, "k");
    EXPECT_EQ(p.ciphersCS, "c1");
    EXPECT_EQ(p.ciphersSC, "c2");
    EXPECT_EQ(p.macsCS, "m1");
    EXPECT_EQ(p.macsSC, "m2");
    EXPECT_EQ(p.compressionsCS, "z1");
    EXPECT_EQ(p.compressionsSC, "z2");
    EXPECT_EQ(p.languagesCS, "l1");
    EXPECT_EQ(p.languagesSC, "l2");
    EXPECT_TRUE(p.firstKexPacketFollows);
    EXPECT_EQ(p.reserved, 0xDEADBEEFu);

    // Any non-zero byte is a guess.
    EXPECT_TRUE(KexInitPayload::parse(buildKexInit(SAMPLE, 2, 0)).firstKexPacketFollows);
    EXPECT_FALSE(KexInitPayload::parse(buildKexInit(SAMPLE, 0, 0)).firstKexPacketFollows);
}

TEST(KexInitPayloadTest, RefusesEveryTruncationAndAnotherMessage) {
    const auto full = buildKexInit(SAMPLE, 0, 0);
    // The last 5 bytes are the flag and the reserved word, so for SAMPLE this is offset 148 of
    // 153.
    const std::size_t afterLanguages = full.size() - 5;
    // Every strict prefix fails: inside the cookie, a length, a string, right after the
    // languages (which must not read as a guess), and inside the reserved word.
    for (std::size_t length = 0; length < full.size(); ++length) {
        Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_THROW(KexInitPayload::parse(cut), platform::IOException) << "prefix of " << length << " bytes";
    }
    // The loop already covers this length; here the message must also name the field that is
    // missing. FAIL() records a failure and returns, so it does not end up in the catch block.
    try {
        KexInitPayload::parse(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(afterLanguages)));
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("first_kex_packet_follows"), std::string::npos) << e.what();
    }
    // A string length past the end is the reader's failure.
    Bytes overlong(full.begin(), full.begin() + 17);
    // The first four bytes are a big-endian length of 0x1000, or 4096, and 0x61 is the only byte
    // after them. Those are the two numbers in the expected text.
    for (std::uint8_t b : {0x00, 0x00, 0x10, 0x00, 0x61})
        overlong.push_back(b);
    try {
        KexInitPayload::parse(overlong);
        FAIL();
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Unexpected length of 4096 bytes exceeds available data of 1 bytes");
    }
    // The body is valid, so the message number alone causes the refusal.
    EXPECT_THROW(KexInitPayload::parse(buildKexInit(SAMPLE, 0, 0, 21)), platform::IOException);
}

struct StripCase {
    const char* list;
    const char* expected;
};

class StripMarkersTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripMarkersTest, RemovesOnlyTheExactMarkerEntries) {
    EXPECT_EQ(KexInitPayload::stripMarkers(GetParam().list), GetParam().expected);
}

// Markers are removed at the start, in the middle and at the end without leaving a stray comma.
// Entries are compared whole, so "ext-info-cx" stays although it begins with a marker.
INSTANTIATE_TEST_SUITE_P(Lists, StripMarkersTest,
                         ::testing::Values(StripCase{"a,b,ext-info-c,kex-strict-c-v00@openssh.com", "a,b"},
                                           StripCase{"a,kex-strict-s-v00@openssh.com", "a"},
                                           StripCase{"ext-info-s,a", "a"}, StripCase{"a,ext-info-s,b", "a,b"},
                                           StripCase{"ext-info-c", ""}, StripCase{"ext-info-cx,a", "ext-info-cx,a"},
                                           StripCase{"a", "a"}, StripCase{"", ""}));

// ---- Name-lists

std::string names(std::size_t count) {
    // Gives distinct names separated by commas: names(3) is "n0,n1,n2", and names(0) is the empty
    // string.
    std::string list;
    for (std::size_t i = 0; i < count; ++i)
        list += (i ? ",n" : "n") + std::to_string(i);
    return list;
}

struct ParseCase {
    const char* name;
    std::string list;
    std::vector<std::string> expected;
};

class ParseNameListTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNameListTest, SplitsAndTrims) {
    EXPECT_EQ(parseNameList(GetParam().list), GetParam().expected);
}

// Blanks, tabs and line ends are trimmed around an entry but kept inside it; duplicates and case
// are left alone. The name field becomes part of the test name, so it must be unique here and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Valid, ParseNameListTest,
    ::testing::Values(ParseCase{"single", "aes128-ctr", {"aes128-ctr"}},
                      ParseCase{"blanksAround", " aes128-ctr ,\taes256-ctr\n", {"aes128-ctr", "aes256-ctr"}},
                      ParseCase{"duplicatesAndCaseKept", "A,a,A", {"A", "a", "A"}},
                      ParseCase{"innerBlankKept", "a b,c", {"a b", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The upper limit is inclusive; names(257) among the invalid lists is the first count refused.
TEST(ParseNameListTest, AcceptsExactly256Entries) {
    auto parsed = parseNameList(names(256));
    ASSERT_EQ(parsed.size(), 256u);
    EXPECT_EQ(parsed.back(), "n255");
}

struct BadListCase {
    const char* name;
    std::string list;
    const char* message;
};

class BadNameListTest : public ::testing::TestWithParam<BadListCase> {};

TEST_P(BadNameListTest, FailsWithTheFixedText) {
    try {
        parseNameList(GetParam().list);
        FAIL() << "accepted";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), GetParam().message);
    }
}

constexpr const char* EMPTY_ENTRY = "Name-list contains an empty entry";
constexpr const char* TOO_MANY = "Name-list contains more than 256 entries";

// An empty string counts as one empty entry, not as a list of none. Markers count towards the
// limit: 256 names plus two markers make 258 entries and fail.
INSTANTIATE_TEST_SUITE_P(
    Invalid, BadNameListTest,
    ::testing::Values(BadListCase{"empty", "", EMPTY_ENTRY}, BadListCase{"leadingComma", ",a", EMPTY_ENTRY},
                      BadListCase{"trailingComma", "a,", EMPTY_ENTRY}, BadListCase{"doubleComma", "a,,b", EMPTY_ENTRY},
                      BadListCase{"blankEntry", "a, \t ,b", EMPTY_ENTRY}, BadListCase{"onlyBlanks", "   ", EMPTY_ENTRY},
                      BadListCase{"entries257", names(257), TOO_MANY},
                      BadListCase{"entries256PlusMarkers", names(256) + ",ext-info-c,kex-strict-c-v00@openssh.com",
                                  TOO_MANY}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike parseNameList, firstName does not validate: an empty list or a leading comma gives an
// empty string and no exception.
TEST(NameListTest, FirstNameIsTheTrimmedTextBeforeTheFirstComma) {
    EXPECT_EQ(firstName("curve25519-sha256,ecdh-sha2-nistp256"), "curve25519-sha256");
    EXPECT_EQ(firstName("  ssh-ed25519 ,x"), "ssh-ed25519");
    EXPECT_EQ(firstName("only"), "only");
    EXPECT_EQ(firstName(""), "");
    EXPECT_EQ(firstName(",b"), "");
}

TEST(NameListTest, FirstCommonNameFollowsTheFirstListsOrder) {
    // Server role: the peer's (client's) list comes first and decides.
    EXPECT_EQ(firstCommonName("aes128-ctr,aes256-ctr", "aes256-ctr,aes128-ctr"), "aes128-ctr");
    // Client role: its own list comes first.
    EXPECT_EQ(firstCommonName("aes256-ctr,aes128-ctr", "aes128-ctr,aes256-ctr"), "aes256-ctr");
    // "x" is not in the second list, so the search moves on to "b", which is compared and returned
    // without its blanks.
    EXPECT_EQ(firstCommonName(" x , b ", "a,b"), "b");
    EXPECT_EQ(firstCommonName("a,b", "c,d"), std::nullopt);
    // Names are compared exactly.
    EXPECT_EQ(firstCommonName("AES128-CTR", "aes128-ctr"), std::nullopt);
    // Both lists are checked in full before matching: "a" would match at once here, yet the empty
    // entry behind it still throws. A nullopt therefore means two well-formed lists with nothing
    // in common.
    EXPECT_THROW(firstCommonName("a,,b", "a"), platform::IOException);
    EXPECT_THROW(firstCommonName("a", ""), platform::IOException);
    EXPECT_THROW(firstCommonName("a", names(257)), platform::IOException);
}

// ---- KeyExchangeState

TEST(KeyExchangeStateTest, RunsOneExchangeThroughEveryPhase) {
    KeyExchangeState state;
    EXPECT_EQ(state.getPhase(), Phase::IDLE);
    // The peer may open an exchange without our start(), so a KEXINIT is welcome in IDLE as well
    // as in EXPECT_KEX_INIT.
    EXPECT_TRUE(state.acceptKexInit());
    EXPECT_FALSE(state.acceptAlgorithmMessage(30));
    EXPECT_FALSE(state.acceptNewKeys());
    EXPECT_FALSE(state.complete());

    state.start();
    EXPECT_EQ(state.getPhase(), Phase::EXPECT_KEX_INIT);
    EXPECT_TRUE(state.acceptKexInit());

    // In the server role this yields two steps, {30, 34} and then {32}. Each step takes one
    // message out of its set; the final false says there is no wrong guess to drop.
    state.beginAlgorithm(KeyExchangeState::expectedMessages("diffie-hellman-group-exchange-sha256", true), false);
    EXPECT_EQ(state.getPhase(), Phase::EXPECT_ALGORITHM_MESSAGE);
    EXPECT_FALSE(state.acceptKexInit());
    EXPECT_FALSE(state.acceptNewKeys());
    // 32 belongs to the second step. A refused message leaves the step where it was, so 34 is
    // still accepted next.
    EXPECT_FALSE(state.acceptAlgorithmMessage(32));  // out of turn
    EXPECT_TRUE(state.acceptAlgorithmMessage(34));
    EXPECT_EQ(state.getStep(), 1);
    EXPECT_FALSE(state.acceptAlgorithmMessage(34));
    state.start();  // a re-key asked for now changes nothing
    EXPECT_EQ(state.getPhase(), Phase::EXPECT_ALGORITHM_MESSAGE);
    // Accepting a message of the last step moves the phase on to EXPECT_NEWKEYS without a further
    // call.
    EXPECT_TRUE(state.acceptAlgorithmMessage(32));
    EXPECT_EQ(state.getPhase(), Phase::EXPECT_NEWKEYS);
    EXPECT_FALSE(state.acceptAlgorithmMessage(32));
    EXPECT_FALSE(state.acceptKexInit());

    EXPECT_TRUE(state.acceptNewKeys());
    EXPECT_FALSE(state.acceptNewKeys());  // once per exchange
    EXPECT_FALSE(state.complete());       // ours is not written yet
    EXPECT_EQ(state.getPhase(), Phase::EXPECT_NEWKEYS);
    state.sentNewKeys();
    // complete() succeeds only when NEWKEYS has gone both ways. It then clears both flags and
    // returns to IDLE, which is why a second call fails.
    EXPECT_TRUE(state.complete());
    EXPECT_EQ(state.getPhase(), Phase::IDLE);
    EXPECT_FALSE(state.isNewKeysReceived());
    EXPECT_FALSE(state.isNewKeysSent());
    EXPECT_FALSE(state.complete());
}

TEST(KeyExchangeStateTest, OurNewKeysMayBeWrittenBeforeThePeers) {
    KeyExchangeState state;
    // One step that admits only message 31. beginAlgorithm works straight from IDLE, without
    // start().
    state.beginAlgorithm({{31}}, false);
    // Sending is recorded even while the algorithm messages are still outstanding, and it must
    // last until the peer's NEWKEYS arrives.
    state.sentNewKeys();
    EXPECT_FALSE(state.complete());
    EXPECT_TRUE(state.acceptAlgorithmMessage(31));
    EXPECT_TRUE(state.acceptNewKeys());
    EXPECT_TRUE(state.complete());

    // A new exchange starts with both flags clear.
    state.sentNewKeys();
    // The call above set the sent flag with no exchange running. If it survived, the next exchange
    // could complete before our own NEWKEYS was written.
    state.beginAlgorithm({{31}}, false);
    EXPECT_FALSE(state.isNewKeysSent());
}

TEST(KeyExchangeStateTest, DiscardsOnlyOneWrongGuessDuringTheAlgorithmPhase) {
    KeyExchangeState state;
    // The true marks the peer's guess as wrong, so its next algorithm message is to be dropped.
    state.beginAlgorithm({{31}}, true);
    EXPECT_TRUE(state.isDiscardNext());
    // The first call uses up the flag and leaves the step at 0, so the real message 31 is then
    // judged as the first one.
    EXPECT_TRUE(state.discardAlgorithmMessage());
    EXPECT_FALSE(state.discardAlgorithmMessage());
    EXPECT_EQ(state.getStep(), 0);
    EXPECT_TRUE(state.acceptAlgorithmMessage(31));

    // A guess flag left over once the algorithm messages are through drops nothing.
    state.beginAlgorithm({{31}}, true);
    // Accepting does not look at the discard flag, so a caller has to ask discardAlgorithmMessage
    // first or the wrong guess is taken as the real message.
    EXPECT_TRUE(state.acceptAlgorithmMessage(31));
    EXPECT_FALSE(state.discardAlgorithmMessage());

    KeyExchangeState fresh;
    EXPECT_FALSE(fresh.discardAlgorithmMessage());
    fresh.beginAlgorithm({{30}}, false);
    EXPECT_FALSE(fresh.discardAlgorithmMessage());
}

// serverRole is our own role, while steps lists what the other side sends, one set of allowed
// message numbers for each step.
struct ExpectedCase {
    const char* name;
    bool serverRole;
    Steps steps;
};

class ExpectedMessagesTest : public ::testing::TestWithParam<ExpectedCase> {};

TEST_P(ExpectedMessagesTest, ListsWhatThePeerSends) {
    EXPECT_EQ(KeyExchangeState::expectedMessages(GetParam().name, GetParam().serverRole), GetParam().steps);
}

// Usually a server waits for 30 and a client for 31. Group exchange adds a round, and the RSA
// methods turn the direction around: the server opens with 30, the client answers with 31 and the
// server ends with 32. The algorithm names contain characters not allowed in test names, so there
// is no name generator and the cases are numbered from 0 to 7.
INSTANTIATE_TEST_SUITE_P(Table, ExpectedMessagesTest,
                         ::testing::Values(ExpectedCase{"diffie-hellman-group-exchange-sha256", true, {{30, 34}, {32}}},
                                           ExpectedCase{"diffie-hellman-group-exchange-sha1", false, {{31}, {33}}},
                                           ExpectedCase{"rsa2048-sha256", true, {{31}}},
                                           ExpectedCase{"rsa1024-sha1", false, {{30}, {32}}},
                                           ExpectedCase{"curve25519-sha256", true, {{30}}},
                                           ExpectedCase{"curve25519-sha256@libssh.org", false, {{31}}},
                                           ExpectedCase{"ecdh-sha2-nistp256", false, {{31}}},
                                           ExpectedCase{"diffie-hellman-group14-sha256", true, {{30}}}));

}  // namespace
}  // namespace brenlow::ssh
