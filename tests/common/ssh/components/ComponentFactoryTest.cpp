#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/ComponentsTestSupport.h"
#include "common/ssh/components/NoneCipher.h"
#include "common/ssh/components/NoneHmac.h"
#include "common/ssh/components/SecurityLevel.h"

namespace common::ssh::components {
namespace {

using test::cipher;
using test::expectSshException;
using test::FakeCipherFactory;
using ::testing::ElementsAre;
using Names = std::vector<std::string>;

ComponentFactory<SshCipher> ciphers(const Names& names, const ComponentManager* manager = nullptr) {
    ComponentFactory<SshCipher> registry(manager);
    for (const auto& name : names)
        registry.add(cipher(name));
    return registry;
}

TEST(SecurityLevelTest, AtLeastFollowsPosition) {
    const SecurityLevel levels[] = {SecurityLevel::NONE, SecurityLevel::WEAK, SecurityLevel::STRONG,
                                    SecurityLevel::PARANOID};
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(isAtLeast(levels[a], levels[b]), a >= b) << a << " vs " << b;
    EXPECT_EQ(toString(SecurityLevel::PARANOID), "PARANOID");
}

TEST(ComponentFactoryTest, AddMapsEveryNameAndKeepsFirstPosition) {
    ComponentFactory<SshCipher> registry;
    auto first = std::make_shared<FakeCipherFactory>(Names{"a", "b"});
    auto second = std::make_shared<FakeCipherFactory>(Names{"b", "c"});
    registry.add(first);
    EXPECT_THAT(registry.toArray(), ElementsAre("a", "b"));
    registry.add(second);
    EXPECT_THAT(registry.toArray(), ElementsAre("a", "b", "c"));

    registry.getInstance("b");
    EXPECT_EQ(first->created, 0);
    EXPECT_EQ(second->created, 1);
    registry.getInstance("a");
    EXPECT_EQ(first->created, 1);
}

TEST(ComponentFactoryTest, GetInstanceFailures) {
    ComponentFactory<SshCipher> registry;
    expectSshException([&] { registry.getInstance("aes128-ctr"); }, "aes128-ctr is not supported",
                       SshException::UNSUPPORTED_ALGORITHM);

    auto failing = cipher("broken");
    failing->failure = std::make_exception_ptr(std::runtime_error("engine missing"));
    registry.add(failing);
    auto e =
        expectSshException([&] { registry.getInstance("broken"); }, "engine missing", SshException::INTERNAL_ERROR);
    ASSERT_TRUE(e.getCause());
    EXPECT_THROW(std::rethrow_exception(e.getCause()), std::runtime_error);

    // A failure without a message is named by its type.
    failing->failure = std::make_exception_ptr(platform::IllegalStateException());
    expectSshException([&] { registry.getInstance("broken"); }, "IllegalStateException", SshException::INTERNAL_ERROR);
}

struct ListCase {
    const char* name;
    Names order;
    std::string preferred;
    Names leaveOut;
    std::string expected;
};

class CreateDelimitedListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(CreateDelimitedListTest, Writes) {
    const auto& c = GetParam();
    test::TestComponentManager manager;  // disables ssh-dss; not initialised
    auto registry = ciphers(c.order, &manager);
    EXPECT_EQ(registry.createDelimitedList(c.preferred, c.leaveOut), c.expected);
    if (c.leaveOut.empty()) {
        EXPECT_EQ(registry.list(c.preferred), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CreateDelimitedListTest,
    ::testing::Values(
        ListCase{"preferredFirst", {"aes256-ctr", "aes128-ctr", "x"}, "aes128-ctr", {}, "aes128-ctr,aes256-ctr,x"},
        ListCase{"preferredUnknown",
                 {"aes256-ctr", "aes128-ctr", "x"},
                 "chacha20-poly1305@openssh.com",
                 {},
                 "aes256-ctr,aes128-ctr,x"},
        ListCase{"empty", {}, "aes128-ctr", {}, ""},
        ListCase{
            "disabledNeverWritten", {"ssh-ed25519", "ssh-dss", "rsa-sha2-256"}, "", {}, "ssh-ed25519,rsa-sha2-256"},
        ListCase{"disabledEvenPreferred",
                 {"ssh-ed25519", "ssh-dss", "rsa-sha2-256"},
                 "ssh-dss",
                 {},
                 "ssh-ed25519,rsa-sha2-256"},
        ListCase{"leaveOutNotAppliedToPreferred", {"a", "ssh-rsa", "b"}, "ssh-rsa", {"ssh-rsa", "b"}, "ssh-rsa,a"},
        ListCase{"leaveOutExactCase", {"a", "B", "c"}, "", {"b", "c"}, "a,B"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ComponentFactoryTest, NoManagerDisablesNothing) {
    auto registry = ciphers({"ssh-dss", "a"});
    EXPECT_EQ(registry.list(""), "ssh-dss,a");
}

TEST(ComponentFactoryTest, DisabledNameStaysCreatable) {
    test::TestComponentManager manager;
    ComponentFactory<SshPublicKey> keys(&manager);
    for (const char* name : {"ssh-ed25519", "ssh-dss", "rsa-sha2-256"})
        keys.add(std::make_shared<test::FakePublicKeyFactory>(name));
    EXPECT_EQ(keys.list("ssh-dss"), "ssh-ed25519,rsa-sha2-256");
    EXPECT_EQ(keys.getInstance("ssh-dss")->getAlgorithm(), "ssh-dss");
    EXPECT_TRUE(keys.contains("ssh-dss"));
}

// "none" would hand a peer a cleartext, unauthenticated session: it is registered and
// creatable, it stays last in a WEAK copy's order, but no list ever offers it.
TEST(ComponentFactoryTest, NoneCipherAndMacAreNeverOffered) {
    ComponentFactory<SshCipher> cipherRegistry;
    cipherRegistry.add(std::make_shared<NoneCipherFactory>());
    cipherRegistry.add(cipher("aes128-ctr"));
    cipherRegistry.configureSecurityLevel(SecurityLevel::WEAK);
    EXPECT_THAT(cipherRegistry.toArray(), ElementsAre("aes128-ctr", "none"));
    EXPECT_EQ(cipherRegistry.list(""), "aes128-ctr");
    EXPECT_EQ(cipherRegistry.list("none"), "aes128-ctr");
    EXPECT_EQ(cipherRegistry.createDelimitedList("none", {}), "aes128-ctr");
    EXPECT_EQ(cipherRegistry.getInstance("none")->getAlgorithm(), "none");

    ComponentFactory<SshHmac> macRegistry;
    macRegistry.add(std::make_shared<NoneHmacFactory>());
    macRegistry.configureSecurityLevel(SecurityLevel::NONE);
    EXPECT_THAT(macRegistry.toArray(), ElementsAre("none"));
    EXPECT_EQ(macRegistry.list("none"), "");
    EXPECT_EQ(macRegistry.getInstance("none")->getAlgorithm(), "none");
}

TEST(ComponentFactoryTest, OtherKindsStillOfferNone) {
    // Compression "none" is a legitimate choice and must stay in its list.
    ComponentFactory<test::FakePlainComponent> registry;
    registry.add(std::make_shared<test::FakePlainFactory>("none"));
    registry.add(std::make_shared<test::FakePlainFactory>("zlib"));
    EXPECT_EQ(registry.list("none"), "none,zlib");
}

ComponentFactory<SshCipher> leveled() {
    ComponentFactory<SshCipher> registry;
    registry.add(cipher("weak0", SecurityLevel::WEAK, 0));
    registry.add(cipher("strong2000", SecurityLevel::STRONG, 2000));
    registry.add(cipher("paranoid5000", SecurityLevel::PARANOID, 5000));
    registry.add(cipher("strong2002", SecurityLevel::STRONG, 2002));
    return registry;
}

TEST(ConfigureSecurityLevelTest, FiltersAndSortsByPriority) {
    auto strong = leveled();
    strong.configureSecurityLevel(SecurityLevel::STRONG);
    EXPECT_THAT(strong.toArray(), ElementsAre("paranoid5000", "strong2002", "strong2000"));
    EXPECT_FALSE(strong.contains("weak0"));
    EXPECT_NO_THROW(strong.getInstance("weak0"));

    auto none = leveled();
    none.configureSecurityLevel(SecurityLevel::NONE);
    EXPECT_THAT(none.toArray(), ElementsAre("paranoid5000", "strong2002", "strong2000", "weak0"));

    // A later, lower level brings back what an earlier one dropped.
    strong.configureSecurityLevel(SecurityLevel::WEAK);
    EXPECT_THAT(strong.toArray(), ElementsAre("paranoid5000", "strong2002", "strong2000", "weak0"));
}

TEST(ConfigureSecurityLevelTest, EqualPrioritiesKeepRegistrationOrder) {
    // Registration order differs from alphabetical and from any hash order we might fall into.
    for (const Names& registration :
         {Names{"zeta", "alpha", "mid"}, Names{"mid", "zeta", "alpha"}, Names{"alpha", "mid", "zeta"}}) {
        ComponentFactory<SshCipher> registry;
        registry.add(cipher("top", SecurityLevel::STRONG, 3000));
        for (const auto& name : registration)
            registry.add(cipher(name, SecurityLevel::STRONG, 2000));
        registry.order({"alpha", "zeta", "mid", "top"});  // the current order must not matter either
        registry.configureSecurityLevel(SecurityLevel::STRONG);
        Names expected{"top"};
        expected.insert(expected.end(), registration.begin(), registration.end());
        EXPECT_EQ(registry.toArray(), expected);
    }
}

TEST(ConfigureSecurityLevelTest, NoAlgorithmsSupported) {
    ComponentFactory<SshCipher> registry;
    registry.add(cipher("weak0", SecurityLevel::WEAK, 0));
    registry.add(cipher("weak1", SecurityLevel::WEAK, 1));
    expectSshException([&] { registry.configureSecurityLevel(SecurityLevel::STRONG); }, "No algorithms supported",
                       SshException::ILLEGAL_USAGE);
    EXPECT_TRUE(registry.toArray().empty());

    auto failing = cipher("broken");
    failing->failure = std::make_exception_ptr(std::runtime_error("no engine"));
    registry.add(failing);
    expectSshException([&] { registry.configureSecurityLevel(SecurityLevel::WEAK); }, "no engine",
                       SshException::INTERNAL_ERROR);
}

TEST(ComponentFactoryTest, OrderKeepsRegisteredNamesOnly) {
    auto registry = ciphers({"aes256-ctr", "aes128-ctr"});
    EXPECT_EQ(registry.order({"x", "aes128-ctr", "aes128-ctr"}), "aes128-ctr");
    EXPECT_THAT(registry.toArray(), ElementsAre("aes128-ctr", "aes128-ctr"));

    expectSshException([&] { registry.order({"x", "y"}); }, "No algorithms supported", SshException::ILLEGAL_USAGE);
    EXPECT_THAT(registry.toArray(), ElementsAre("aes128-ctr", "aes128-ctr"));
}

TEST(ComponentFactoryTest, RemoveAllBut) {
    auto registry = ciphers({"aes256-ctr", "aes128-ctr", "aes192-ctr"});
    registry.removeAllBut(",aes128-ctr,,foo");
    EXPECT_THAT(registry.toArray(), ElementsAre("aes128-ctr"));
    EXPECT_FALSE(registry.contains("aes256-ctr"));
    EXPECT_EQ(registry.getInstance("aes256-ctr")->getAlgorithm(), "aes256-ctr");

    auto kept = ciphers({"a", "b", "c"});
    kept.removeAllBut("c, a,a");  // pieces are not trimmed: " a" matches nothing
    EXPECT_THAT(kept.toArray(), ElementsAre("a", "c"));
}

TEST(ComponentFactoryTest, ChangePositionOfAlgorithm) {
    auto registry = ciphers({"a", "b", "c"});
    EXPECT_EQ(registry.changePositionofAlgorithm("c", 0), "c");
    EXPECT_THAT(registry.toArray(), ElementsAre("c", "a", "b"));
    EXPECT_EQ(registry.changePositionofAlgorithm("c", 99), "a");
    EXPECT_THAT(registry.toArray(), ElementsAre("a", "b", "c"));

    registry.removeAllBut("a");
    expectSshException([&] { registry.changePositionofAlgorithm("b", 0); }, "b is not a supported algorithm",
                       SshException::ILLEGAL_USAGE);
}

TEST(ComponentFactoryTest, CloneIsIndependent) {
    test::TestComponentManager manager;
    auto original = ciphers({"a", "b"}, &manager);
    auto copy = original.clone();
    copy.add(cipher("c"));
    copy.removeAllBut("c");
    EXPECT_THAT(original.toArray(), ElementsAre("a", "b"));
    EXPECT_THROW(original.getInstance("c"), SshException);
    EXPECT_THAT(copy.toArray(), ElementsAre("c"));
    EXPECT_EQ(copy.getComponentManager(), &manager);
    EXPECT_NO_THROW(copy.getInstance("a"));
}

TEST(NoneComponentsTest, Behaviour) {
    NoneCipher none;
    EXPECT_EQ(none.getAlgorithm(), "none");
    EXPECT_EQ(none.getSecurityLevel(), SecurityLevel::WEAK);
    EXPECT_EQ(none.getPriority(), 0);
    EXPECT_EQ(none.getBlockSize(), 8u);
    EXPECT_EQ(none.getKeyLength(), 8u);
    EXPECT_EQ(none.getMacLength(), 0u);
    EXPECT_FALSE(none.isMAC());
    std::vector<std::uint8_t> data{1, 2, 3}, dest{9, 9, 9};
    none.init(SshCipher::ENCRYPT_MODE, data, data);
    none.transform(data, dest);
    EXPECT_THAT(dest, ElementsAre(9, 9, 9));
    none.transform(data);
    EXPECT_THAT(data, ElementsAre(1, 2, 3));

    NoneHmac mac;
    EXPECT_EQ(mac.getAlgorithm(), "none");
    EXPECT_EQ(mac.getSecurityLevel(), SecurityLevel::WEAK);
    EXPECT_EQ(mac.getMacLength(), 0u);
    EXPECT_EQ(mac.getMacSize(), 0u);
    EXPECT_FALSE(mac.isETM());
    mac.init({});
    mac.generate(7, data, dest);
    EXPECT_THAT(dest, ElementsAre(9, 9, 9));
    EXPECT_TRUE(mac.verify(7, data, dest));
    EXPECT_THAT(NoneCipherFactory().getKeys(), ElementsAre("none"));
    EXPECT_THAT(NoneHmacFactory().getKeys(), ElementsAre("none"));
    EXPECT_TRUE(NoneHmacFactory().isEnabledByDefault());
}

}  // namespace
}  // namespace common::ssh::components
