#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NamedKeyExchange.h"
#include "brenlow/ssh/EncodingUtils.h"
#include "brenlow/ssh/SshContext.h"
#include "common/events/EventListener.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/ssh/Policy.h"
#include "common/ssh/SshException.h"
#include "platform/Errors.h"
#include "support/TestSshContext.h"

namespace brenlow::ssh {
namespace {

using common::ssh::components::ComponentFactory;
using common::ssh::components::SecurityLevel;
using test::NamedKeyExchangeFactory;
using test::TestSshContext;

TestSshContext::KeyExchangeInstaller installNamed(std::vector<NamedKeyExchangeFactory> factories) {
    return [factories](ComponentFactory<SshKeyExchange>& kex) {
        for (const auto& f : factories)
            kex.add(std::make_shared<NamedKeyExchangeFactory>(f));
    };
}

TEST(SshContextTest, NewContextHasTheDocumentedDefaults) {
    TestSshContext context;
    EXPECT_EQ(context.getPreferredCipherCS(), "aes256-ctr");
    EXPECT_EQ(context.getPreferredCipherSC(), "aes256-ctr");
    EXPECT_EQ(context.getPreferredMacCS(), "hmac-sha2-256");
    EXPECT_EQ(context.getPreferredMacSC(), "hmac-sha2-256");
    EXPECT_EQ(context.getPreferredCompressionCS(), "none");
    EXPECT_EQ(context.getPreferredCompressionSC(), "none");
    EXPECT_EQ(context.getPreferredPublicKey(), "ssh-ed25519");
    EXPECT_EQ(context.getPreferredKeyExchange(), "sntrup761x25519-sha512");
    EXPECT_EQ(context.getSoftwareVersionComments(), "TolvaneBrenlow");
    EXPECT_TRUE(context.isExtendedIdentificationSanitization());
    EXPECT_EQ(context.getIdleConnectionTimeoutSeconds(), 600);
    EXPECT_EQ(context.getIdleAuthenticationTimeoutSeconds(), 30);
    EXPECT_EQ(context.getKeepAliveInterval(), 30);
    EXPECT_EQ(context.getKeepAliveDataMaxLength(), 128);
    EXPECT_FALSE(context.isSendIgnorePacketOnIdle());
    EXPECT_EQ(context.getMaximumPacketLength(), 131328u);
    EXPECT_EQ(context.getMaxNumBytesBeforeRekey(), 1073741824);
    EXPECT_EQ(context.getMaxNumPacketsBeforeRekey(), 2147483647);
    EXPECT_EQ(context.getMinDHGroupExchangeKeySize(), 2048);
    EXPECT_EQ(context.getPreferredDHGroupExchangeKeySize(), 2048);
    EXPECT_EQ(context.getMaxDHGroupExchangeKeySize(), 8192);
    EXPECT_EQ(context.getChannelLimit(), 100);
    EXPECT_EQ(context.getCompressionLevel(), 6);
    EXPECT_TRUE(context.isSHA1SignaturesSupported());
    EXPECT_EQ(context.getForwardingListenBacklog(), 50);
    EXPECT_TRUE(context.getSocketKeepAlive());
    EXPECT_TRUE(context.getSocketTcpNoDelay());
    EXPECT_EQ(context.getProxyType(), common::ssh::ProxyType::NONE);
    EXPECT_EQ(context.getEngine(), nullptr);
    EXPECT_EQ(context.getConnectionListener(), nullptr);
    EXPECT_EQ(context.getLocale(), std::locale());
    auto factory = context.getSocketConnectionFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory, context.getSocketConnectionFactory());
}

TEST(SshContextTest, RekeyLimitsRejectValuesBelowTheMinimumAndKeepTheOldLimit) {
    TestSshContext context;
    try {
        context.setKeyExchangePacketLimit(99);
        FAIL() << "99 packets accepted";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "The minimum number of packets allowed between key exchanges is 100");
    }
    EXPECT_EQ(context.getMaxNumPacketsBeforeRekey(), 2147483647);
    context.setKeyExchangePacketLimit(100);
    EXPECT_EQ(context.getMaxNumPacketsBeforeRekey(), 100);

    try {
        context.setKeyExchangeTransferLimit(1023999);
        FAIL() << "1023999 bytes accepted";
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)");
    }
    EXPECT_EQ(context.getMaxNumBytesBeforeRekey(), 1073741824);
    context.setKeyExchangeTransferLimit(1024000);
    EXPECT_EQ(context.getMaxNumBytesBeforeRekey(), 1024000);
    // Values past 32 bits are kept whole.
    context.setKeyExchangeTransferLimit(5'000'000'000LL);
    EXPECT_EQ(context.getMaxNumBytesBeforeRekey(), 5'000'000'000LL);
}

TEST(SshContextTest, CompressionPreferenceMustBeARegisteredMethod) {
    TestSshContext context;
    EXPECT_EQ(context.supportedCompressionsCS().toArray(),
              (std::vector<std::string>{"none", "zlib", "zlib@openssh.com"}));
    EXPECT_EQ(context.supportedCompressionsSC().toArray(),
              (std::vector<std::string>{"none", "zlib", "zlib@openssh.com"}));

    context.setPreferredCompressionCS("zlib");
    EXPECT_EQ(context.getPreferredCompressionCS(), "zlib");
    context.setPreferredCompressionSC("zlib@openssh.com");
    EXPECT_EQ(context.getPreferredCompressionSC(), "zlib@openssh.com");

    try {
        context.setPreferredCompressionCS("lz4");
        FAIL() << "unknown compression accepted";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "lz4 is not supported");
    }
    EXPECT_EQ(context.getPreferredCompressionCS(), "zlib");

    // Each direction checks its own registry.
    context.supportedCompressionsSC().removeAllBut("none");
    EXPECT_THROW(context.setPreferredCompressionSC("zlib"), platform::IOException);
    EXPECT_EQ(context.getPreferredCompressionSC(), "zlib@openssh.com");
    EXPECT_NO_THROW(context.setPreferredCompressionCS("zlib@openssh.com"));
}

TEST(SshContextTest, SoftwareVersionCommentsAreSanitisedOnlyWhileSwitchedOn) {
    TestSshContext context;
    context.setSoftwareVersionComments("My Client-1.0 beta");
    EXPECT_EQ(context.getSoftwareVersionComments(), "My_Client_1.0_beta");
    context.setExtendedIdentificationSanitization(false);
    EXPECT_EQ(context.getSoftwareVersionComments(), "My Client-1.0 beta");
    // The stored value was never changed.
    context.setExtendedIdentificationSanitization(true);
    EXPECT_EQ(context.getSoftwareVersionComments(), "My_Client_1.0_beta");
}

struct ListCase {
    const char* name;
    std::vector<std::string> names;
    std::string expected;
};

class ListPublicKeysTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListPublicKeysTest, PutsThePreferredKeyFirst) {
    TestSshContext context;
    EXPECT_EQ(context.listPublicKeys(GetParam().names), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, ListPublicKeysTest,
                         ::testing::Values(ListCase{"empty", {}, ""},
                                           ListCase{"single", {"rsa-sha2-512"}, "rsa-sha2-512"},
                                           ListCase{"preferredOnly", {"ssh-ed25519"}, "ssh-ed25519"},
                                           ListCase{"preferredMoved",
                                                    {"ecdsa-sha2-nistp256", "ssh-ed25519", "rsa-sha2-512"},
                                                    "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512"},
                                           ListCase{"preferredLast",
                                                    {"rsa-sha2-256", "rsa-sha2-512", "ssh-ed25519"},
                                                    "ssh-ed25519,rsa-sha2-256,rsa-sha2-512"},
                                           ListCase{"preferredAbsent",
                                                    {"rsa-sha2-512", "ecdsa-sha2-nistp256"},
                                                    "rsa-sha2-512,ecdsa-sha2-nistp256"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SshContextTest, PublicKeyPositionChangesTheRegistryAndThePreference) {
    TestSshContext context;
    auto names = context.supportedPublicKeys().toArray();
    ASSERT_GE(names.size(), 2u);
    const std::string last = names.back();
    context.setPublicKeyPreferredPosition(last, 0);
    EXPECT_EQ(context.supportedPublicKeys().toArray().front(), last);
    EXPECT_EQ(context.getPreferredPublicKey(), last);

    // Moving the head elsewhere makes the new head preferred.
    const std::string second = context.supportedPublicKeys().toArray()[1];
    context.setPublicKeyPreferredPosition(last, 5);
    EXPECT_EQ(context.getPreferredPublicKey(), second);

    try {
        context.setPublicKeyPreferredPosition("no-such-key", 0);
        FAIL() << "unknown key moved";
    } catch (const common::ssh::SshException& e) {
        EXPECT_STREQ(e.what(), "no-such-key is not a supported algorithm");
    }
    EXPECT_EQ(context.getPreferredPublicKey(), second);
}

struct TestPolicy : common::ssh::Policy {
    int value = 1;
};

TEST(SshContextTest, PoliciesAreMadeOnceAndReplacedBySetPolicy) {
    TestSshContext context;
    auto forwarding = context.getForwardingPolicy();
    ASSERT_NE(forwarding, nullptr);
    EXPECT_EQ(context.getForwardingPolicy(), forwarding);
    EXPECT_EQ(context.getPolicy<common::forwarding::ForwardingPolicy>(), forwarding);

    auto replacement = std::make_shared<common::forwarding::ForwardingPolicy>();
    context.setPolicy(replacement);
    EXPECT_EQ(context.getForwardingPolicy(), replacement);

    // With a default: it is filed only when nothing of the kind is.
    auto first = std::make_shared<TestPolicy>();
    first->value = 7;
    EXPECT_EQ(context.getPolicy<TestPolicy>(first), first);
    EXPECT_EQ(context.getPolicy<TestPolicy>(std::make_shared<TestPolicy>()), first);
    EXPECT_EQ(context.getPolicy<TestPolicy>()->value, 7);
    EXPECT_THROW(context.getPolicy<TestPolicy>(std::shared_ptr<TestPolicy>()), platform::NullPointerException);
}

TEST(SshContextTest, ConnectionListenerIsKeptUntilReplaced) {
    struct Listener : common::events::EventListener {
        void processEvent(const common::events::Event&) override {}
    };
    TestSshContext context;
    auto listener = std::make_shared<Listener>();
    context.setConnectionListener(listener);
    EXPECT_EQ(context.getConnectionListener(), listener);
    context.setConnectionListener(nullptr);
    EXPECT_EQ(context.getConnectionListener(), nullptr);
}

TEST(SshContextTest, SecurityLevelFiltersEveryNegotiatedRegistryButCompression) {
    auto installer = installNamed({{"weak-kex", SecurityLevel::WEAK, 10},
                                   {"strong-kex", SecurityLevel::STRONG, 5},
                                   {"paranoid-kex", SecurityLevel::PARANOID, 1}});
    TestSshContext weak(SecurityLevel::WEAK, false, installer);
    TestSshContext strong(SecurityLevel::STRONG, true, installer);

    // Ordered by priority within what the level keeps.
    EXPECT_EQ(weak.supportedKeyExchanges().toArray(),
              (std::vector<std::string>{"weak-kex", "strong-kex", "paranoid-kex"}));
    EXPECT_EQ(strong.supportedKeyExchanges().toArray(), (std::vector<std::string>{"strong-kex", "paranoid-kex"}));

    auto allAtLeast = [](auto& factory, SecurityLevel level) {
        for (const auto& name : factory.toArray())
            if (!common::ssh::components::isAtLeast(factory.getInstance(name)->getSecurityLevel(), level)) return false;
        return true;
    };
    EXPECT_TRUE(allAtLeast(strong.supportedCiphersCS(), SecurityLevel::STRONG));
    EXPECT_TRUE(allAtLeast(strong.supportedCiphersSC(), SecurityLevel::STRONG));
    EXPECT_TRUE(allAtLeast(strong.supportedMacsCS(), SecurityLevel::STRONG));
    EXPECT_TRUE(allAtLeast(strong.supportedMacsSC(), SecurityLevel::STRONG));
    EXPECT_TRUE(allAtLeast(strong.supportedPublicKeys(), SecurityLevel::STRONG));
    // hmac-sha1 is a weak MAC: the weak context offers it, the strong one does not.
    EXPECT_TRUE(weak.supportedMacsCS().contains("hmac-sha1"));
    EXPECT_FALSE(strong.supportedMacsCS().contains("hmac-sha1"));
    EXPECT_EQ(strong.supportedCompressionsCS().toArray().size(), 3u);

    // Each context owns its registries.
    weak.supportedMacsCS().removeAllBut("hmac-sha2-256");
    EXPECT_EQ(weak.supportedMacsCS().toArray(), (std::vector<std::string>{"hmac-sha2-256"}));
    EXPECT_GT(strong.supportedMacsCS().toArray().size(), 1u);
    TestSshContext fresh(SecurityLevel::WEAK, false, installer);
    EXPECT_TRUE(fresh.supportedMacsCS().contains("hmac-sha1"));
}

TEST(SshContextTest, ContextWithoutKeyExchangesStillConstructs) {
    TestSshContext context;
    EXPECT_TRUE(context.supportedKeyExchanges().toArray().empty());
    EXPECT_EQ(context.getSupportedPublicKeys(), "ssh-ed25519");
    EXPECT_EQ(context.getConfigName(), "ssh.cfg");
    EXPECT_THROW(context.getConnectionManager(), platform::IllegalStateException);
    EXPECT_THROW(context.createEngine(nullptr), platform::UnsupportedOperationException);
}

TEST(SshContextTest, SecondInitializationIsRefused) {
    struct Twice : TestSshContext {
        using TestSshContext::initializeComponents;
    };
    Twice context;
    EXPECT_THROW(context.initializeComponents(), platform::IllegalStateException);
}

TEST(SshContextTest, SettingsCanBeReadWhileAnotherThreadWritesThem) {
    TestSshContext context;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            context.setPreferredCipherCS(i % 2 ? "aes128-ctr" : "aes256-ctr");
            context.setKeepAliveInterval(i % 100);
        }
    });
    for (int i = 0; i < 20000; ++i) {
        auto name = context.getPreferredCipherCS();
        ASSERT_TRUE(name == "aes128-ctr" || name == "aes256-ctr") << name;
        ASSERT_LT(context.getKeepAliveInterval(), 100);
    }
    stop = true;
    writer.join();
}

TEST(SshContextTest, ShutdownStopsTheExecutorAndTheNextRequestMakesANewOne) {
    TestSshContext context;
    auto first = context.getExecutorService();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(context.getExecutorService(), first);

    SshContext::shutdown();
    EXPECT_TRUE(first->isShutdown());
    EXPECT_THROW(first->submit([] {}), platform::RejectedExecutionException);

    auto second = context.getExecutorService();
    ASSERT_NE(second, first);
    EXPECT_FALSE(second->isShutdown());
    std::atomic<bool> ran{false};
    auto job = second->submit([&] { ran = true; });
    ASSERT_TRUE(job->waitDone(10'000));
    EXPECT_TRUE(ran.load());

    // Shutting down with nothing running is harmless.
    SshContext::shutdown();
    SshContext::shutdown();
}

TEST(EncodingUtilsTest, RoundTripsUtf8AndRefusesMalformedBytes) {
    const std::string text = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x94\x91 \xEF\xBF\xBD";
    auto bytes = EncodingUtils::getUTF8Bytes(text);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
    EXPECT_EQ(EncodingUtils::getUTF8String(bytes), text);
    EXPECT_TRUE(EncodingUtils::getUTF8Bytes("").empty());

    const std::vector<std::vector<std::uint8_t>> malformed = {{0xC3},                    // truncated sequence
                                                              {0x80},                    // stray continuation byte
                                                              {0xC0, 0xAF},              // overlong '/'
                                                              {0xED, 0xA0, 0x80},        // surrogate
                                                              {0xF4, 0x90, 0x80, 0x80},  // past U+10FFFF
                                                              {'a', 0xFF, 'b'}};
    for (const auto& bad : malformed) {
        EXPECT_THROW(EncodingUtils::getUTF8String(bad), platform::IllegalStateException);
        EXPECT_THROW(EncodingUtils::getUTF8Bytes(std::string(bad.begin(), bad.end())), platform::IllegalStateException);
    }
}

}  // namespace
}  // namespace brenlow::ssh
