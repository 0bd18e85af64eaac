#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/Resolver.h"

namespace platform {
namespace {

struct LiteralCase {
    const char* name;
    std::string text;
    InetAddress::Family family;
    std::string numeric;
    bool loopback;
    bool anyLocal;
};

class LiteralTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTest, ParsesWithoutLookup) {
    const auto& c = GetParam();
    auto address = InetAddress::parseLiteral(c.text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->family(), c.family);
    EXPECT_EQ(address->bytes().size(), c.family == InetAddress::Family::IPv4 ? 4u : 16u);
    EXPECT_EQ(address->getHostAddress(), c.numeric);
    EXPECT_EQ(address->isLoopbackAddress(), c.loopback);
    EXPECT_EQ(address->isAnyLocalAddress(), c.anyLocal);
    EXPECT_FALSE(address->getHostName().has_value());
    EXPECT_EQ(address->toString(), "/" + c.numeric);
}

using F = InetAddress::Family;
INSTANTIATE_TEST_SUITE_P(
    Literals, LiteralTest,
    ::testing::Values(LiteralCase{"v4", "192.0.2.1", F::IPv4, "192.0.2.1", false, false},
                      LiteralCase{"v4Loopback", "127.0.0.1", F::IPv4, "127.0.0.1", true, false},
                      LiteralCase{"v4LoopbackRange", "127.200.3.4", F::IPv4, "127.200.3.4", true, false},
                      LiteralCase{"v4Any", "0.0.0.0", F::IPv4, "0.0.0.0", false, true},
                      LiteralCase{"v6Loopback", "::1", F::IPv6, "::1", true, false},
                      LiteralCase{"v6LoopbackLongForm", "0:0:0:0:0:0:0:1", F::IPv6, "::1", true, false},
                      LiteralCase{"v6Any", "::", F::IPv6, "::", false, true},
                      LiteralCase{"v6Bracketed", "[2001:DB8::A]", F::IPv6, "2001:db8::a", false, false},
                      // An IPv4 client on a dual-stack socket is the same key as on an IPv4 socket.
                      LiteralCase{"v4Mapped", "::ffff:10.1.2.3", F::IPv4, "10.1.2.3", false, false},
                      LiteralCase{"v4MappedLoopback", "::ffff:127.0.0.1", F::IPv4, "127.0.0.1", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InetAddressTest, RejectsTextThatIsNotALiteral) {
    for (std::string text : {"", "localhost", "example.org", "1.2.3", "256.1.1.1", "1.2.3.4 ", "[1.2.3.4]", "[::1",
                             "::1::2", "fe80::1%eth0"}) {
        EXPECT_FALSE(InetAddress::parseLiteral(text).has_value()) << text;
    }
    // Nothing after an embedded NUL may be silently dropped.
    EXPECT_FALSE(InetAddress::parseLiteral(std::string("1.2.3.4\0.5", 10)).has_value());
}

TEST(InetAddressTest, EqualityAndHashIgnoreTheHostName) {
    const std::uint8_t bytes[4] = {10, 0, 0, 1};
    auto named = InetAddress::fromBytes(bytes, std::string("buildhost"));
    auto literal = *InetAddress::parseLiteral("10.0.0.1");
    EXPECT_EQ(named, literal);
    EXPECT_EQ(std::hash<InetAddress>()(named), std::hash<InetAddress>()(literal));
    EXPECT_EQ(named.toString(), "buildhost/10.0.0.1");
    EXPECT_NE(*InetAddress::parseLiteral("::ffff:10.0.0.1"), *InetAddress::parseLiteral("::10.0.0.1"));
    EXPECT_NE(InetAddress::loopback(F::IPv4), InetAddress::loopback(F::IPv6));
    std::unordered_set<InetAddress> set{named, literal, InetAddress::loopback()};
    EXPECT_EQ(set.size(), 2u);
}

TEST(InetAddressTest, FromBytesTakesFourOrSixteen) {
    const std::uint8_t five[5] = {};
    EXPECT_THROW(InetAddress::fromBytes(five), IllegalArgumentException);
    EXPECT_THROW(InetAddress::fromBytes(std::span<const std::uint8_t>()), IllegalArgumentException);
    EXPECT_EQ(InetAddress::anyLocal(F::IPv6).getHostAddress(), "::");
}

TEST(InetSocketAddressTest, TextBracketsIPv6) {
    EXPECT_EQ((InetSocketAddress{*InetAddress::parseLiteral("192.0.2.1"), 22}).toString(), "/192.0.2.1:22");
    EXPECT_EQ((InetSocketAddress{*InetAddress::parseLiteral("::1"), 2222}).toString(), "/[::1]:2222");
}

// Fails the test if anything reaches a lookup.
class NoLookupResolver : public Resolver {
public:
    mutable std::atomic<int> lookups{0};

protected:
    std::vector<InetAddress> lookup(const std::string& host) const override {
        ++lookups;
        throw UnknownHostException(host + ": looked up");
    }
};

TEST(ResolverTest, LiteralsAndLocalhostNeverReachALookup) {
    NoLookupResolver resolver;
    auto local = resolver.resolve("LocalHost");
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].getHostAddress(), "127.0.0.1");
    EXPECT_EQ(local[1].getHostAddress(), "::1");
    EXPECT_EQ(local[0].toString(), "LocalHost/127.0.0.1");
    EXPECT_EQ(resolver.resolveFirst("[::1]").getHostAddress(), "::1");
    EXPECT_EQ(resolver.resolve("198.51.100.7").size(), 1u);
    EXPECT_EQ(resolver.lookups.load(), 0);

    EXPECT_THROW(resolver.resolve("buildhost"), UnknownHostException);
    EXPECT_EQ(resolver.lookups.load(), 1);
}

TEST(ResolverTest, EmptyOrNulTextIsUnknownRatherThanThisHost) {
    NoLookupResolver resolver;
    EXPECT_THROW(resolver.resolve(""), UnknownHostException);
    EXPECT_THROW(resolver.resolve(std::string("localhost\0.evil", 15)), UnknownHostException);
    EXPECT_THROW(Resolver::system()->resolve(""), UnknownHostException);
    EXPECT_EQ(resolver.lookups.load(), 0);
}

TEST(ResolverTest, StaticTableAnswersItsNamesInOrderIgnoringCase) {
    StaticResolver resolver({{"buildhost", {"10.0.0.5", "2001:db8::5"}}});
    auto found = resolver.resolve("BuildHost");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].toString(), "BuildHost/10.0.0.5");
    EXPECT_EQ(found[1].getHostAddress(), "2001:db8::5");
    try {
        resolver.resolve("other");
        FAIL() << "resolved an unknown name";
    } catch (const UnknownHostException& e) {
        EXPECT_EQ(e.getMessage(), "other: Name or service not known");
    }
    EXPECT_THROW(resolver.add("bad", {"not-an-address"}), IllegalArgumentException);
}

TEST(ResolverTest, ScopedOverridesNestAndRestore) {
    const auto system = Resolver::system();
    EXPECT_EQ(Resolver::current(), system);
    auto outer = std::make_shared<StaticResolver>(std::map<std::string, std::vector<std::string>>{{"a", {"10.0.0.1"}}});
    auto inner = std::make_shared<StaticResolver>(std::map<std::string, std::vector<std::string>>{{"a", {"10.0.0.2"}}});
    {
        ScopedResolver first(outer);
        EXPECT_EQ(resolveFirstAddress("a").getHostAddress(), "10.0.0.1");
        {
            ScopedResolver second(inner);
            EXPECT_EQ(resolveHost("a").front().getHostAddress(), "10.0.0.2");
        }
        EXPECT_EQ(Resolver::current(), outer);
    }
    EXPECT_EQ(Resolver::current(), system);
}

TEST(ResolverTest, SystemResolverAnswersLiteralsAndLocalhostAndRefusesAnInvalidName) {
    const auto system = Resolver::system();
    EXPECT_TRUE(system->resolveFirst("localhost").isLoopbackAddress());
    EXPECT_EQ(system->resolveFirst("203.0.113.9").getHostAddress(), "203.0.113.9");
    // The reserved top-level name never resolves, with or without DNS.
    try {
        system->resolve("nonexistent.invalid");
        FAIL() << "resolved a reserved invalid name";
    } catch (const UnknownHostException& e) {
        EXPECT_EQ(e.getMessage().rfind("nonexistent.invalid: ", 0), 0u) << e.getMessage();
    }
}

// The n-th lookup of a name gets the n-th answer and later ones the last; the file is read again at
// every lookup, so a rewrite shows at once.
TEST(ResolverTest, HostsFileAnswersEachLookupInTurnAndIsReadEachTime) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("resolver-hosts-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    const auto write = [&file](const std::string& text) { std::ofstream(file, std::ios::trunc) << text; };
    write("# names of the test\nrebind.test 192.0.2.1 127.0.0.1,::1\ngone.test\nbad.test 192.0.2.300\n");
    HostsFileResolver resolver(file);
    const auto numeric = [&resolver](const std::string& host) {
        std::vector<std::string> texts;
        for (const InetAddress& address : resolver.resolve(host))
            texts.push_back(address.getHostAddress());
        return texts;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(numeric("rebind.test"), (Texts{"192.0.2.1"}));
    EXPECT_EQ(numeric("REBIND.test"), (Texts{"127.0.0.1", "::1"})) << "one count per name, any letter case";
    EXPECT_EQ(numeric("rebind.test"), (Texts{"127.0.0.1", "::1"})) << "the last answer repeats";
    EXPECT_EQ(resolver.resolveFirst("rebind.test").toString(), "rebind.test/127.0.0.1");
    EXPECT_EQ(numeric("localhost"), (Texts{"127.0.0.1", "::1"})) << "never looked up";
    for (const char* unknown : {"gone.test", "bad.test"})
        EXPECT_THROW(resolver.resolve(unknown), UnknownHostException) << unknown;
    write("rebind.test 192.0.2.7\n");
    EXPECT_EQ(numeric("rebind.test"), (Texts{"192.0.2.7"}));
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace platform
