// The walls of the callback link's server side that need no connection: the trusted-target rule
// (by exact text, never by address), the forwarding policy over it, and the refusals of the channel
// factory.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "brenlow/ssh/UnsupportedChannelException.h"
#include "common/forwarding/ForwardingPermission.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingRequest.h"
#include "pellix/callback/ExactTargetForwardingPolicy.h"
#include "pellix/callback/RestrictedChannelFactory.h"
#include "pellix/callback/TrustedTargetSet.h"
#include "platform/Resolver.h"

namespace pellix::callback {
namespace {

using common::forwarding::ForwardingPermission;
using common::forwarding::ForwardingRequest;
using common::forwarding::ForwardingRole;
using common::forwarding::ForwardingType;

constexpr int PORT = 7693;

TrustedTargetSet targetsOf(std::initializer_list<TrustedMcpTarget> targets) {
    return TrustedTargetSet(std::unordered_set<TrustedMcpTarget>(targets));
}

struct DestinationCase {
    const char* target;
    const char* host;
    std::int64_t port;
    bool trusted;
};

class TrustedDestinationTest : public ::testing::TestWithParam<DestinationCase> {};

// A resolver that fails the test whenever it is asked: the rule must never resolve a name.
class RefusingResolver : public platform::Resolver {
protected:
    std::vector<platform::InetAddress> lookup(const std::string& host) const override {
        ADD_FAILURE() << "looked up " << host;
        throw platform::UnknownHostException(host);
    }
};

// The host must be the target's text exactly: other spellings of the same address, names that
// resolve to it and case or space variants are all refused.
TEST_P(TrustedDestinationTest, OnlyTheExactHostTextAndPortAreTrusted) {
    platform::ScopedResolver scope(std::make_shared<RefusingResolver>());
    const auto& c = GetParam();
    const auto targets = targetsOf({TrustedMcpTarget(c.target, PORT)});
    EXPECT_EQ(targets.isTrusted(c.host, c.port), c.trusted) << c.target << " <- " << c.host << ":" << c.port;
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, TrustedDestinationTest,
    ::testing::Values(
        DestinationCase{"127.0.0.1", "127.0.0.1", PORT, true}, DestinationCase{"127.0.0.1", "localhost", PORT, false},
        DestinationCase{"127.0.0.1", "127.1", PORT, false},
        DestinationCase{"127.0.0.1", "::ffff:127.0.0.1", PORT, false},
        DestinationCase{"127.0.0.1", "127.0.0.1 ", PORT, false},
        DestinationCase{"127.0.0.1", " 127.0.0.1", PORT, false}, DestinationCase{"127.0.0.1", "127.0.0.2", PORT, false},
        DestinationCase{"127.0.0.1", "0.0.0.0", PORT, false}, DestinationCase{"127.0.0.1", "::1", PORT, false},
        DestinationCase{"127.0.0.1", "", PORT, false}, DestinationCase{"127.0.0.1", "127.0.0.1", PORT + 1, false},
        DestinationCase{"127.0.0.1", "127.0.0.1", PORT + 65536, false},
        DestinationCase{"127.0.0.1", "127.0.0.1", -1, false}, DestinationCase{"localhost", "localhost", PORT, true},
        DestinationCase{"localhost", "LocalHost", PORT, false}, DestinationCase{"localhost", "127.0.0.1", PORT, false},
        DestinationCase{"mcp.test", "mcp.test", PORT, true}, DestinationCase{"mcp.test", "MCP.test", PORT, false},
        DestinationCase{"::1", "[::1]", PORT, false}));

TEST(TrustedTargetSetTest, AnyTargetOfTheSetMatches) {
    const auto targets = targetsOf({TrustedMcpTarget("127.0.0.1", PORT), TrustedMcpTarget("127.0.0.1", PORT + 1)});
    EXPECT_TRUE(targets.isTrusted("127.0.0.1", PORT));
    EXPECT_TRUE(targets.isTrusted("127.0.0.1", PORT + 1));
    EXPECT_FALSE(targets.isTrusted("127.0.0.1", PORT + 2));
    EXPECT_FALSE(TrustedTargetSet().isTrusted("127.0.0.1", PORT));
}

TEST(ExactTargetForwardingPolicyTest, AdmitsOnlyLocalTcpConnectsToTrustedTargets) {
    const ExactTargetForwardingPolicy policy(targetsOf({TrustedMcpTarget("127.0.0.1", PORT)}));
    EXPECT_TRUE(policy.check(nullptr, ForwardingPermission::TCP));
    EXPECT_FALSE(policy.check(nullptr, ForwardingPermission::GATEWAY));
    EXPECT_FALSE(policy.check(nullptr, ForwardingPermission::UNIX_DOMAIN_SOCKET));
    EXPECT_EQ(policy.type(), std::type_index(typeid(common::forwarding::ForwardingPolicy)));

    const auto trusted = ForwardingRequest::ofTcpDestination(std::string("127.0.0.1"), PORT);
    EXPECT_TRUE(policy.validate(nullptr, ForwardingRole::CONNECT, ForwardingType::LOCAL, trusted));
    EXPECT_FALSE(policy.validate(nullptr, ForwardingRole::CONNECT, ForwardingType::LOCAL,
                                 ForwardingRequest::ofTcpDestination(std::string("localhost"), PORT)));
    EXPECT_FALSE(policy.validate(nullptr, ForwardingRole::CONNECT, ForwardingType::REMOTE, trusted));
    EXPECT_FALSE(policy.validate(nullptr, ForwardingRole::CONNECT, ForwardingType::LOCAL,
                                 ForwardingRequest::ofTcpDestination(std::string("127.0.0.2"), PORT)));
    // "tcpip-forward" is checked as a remote bind, also on the trusted address and port.
    EXPECT_FALSE(policy.validate(nullptr, ForwardingRole::BIND, ForwardingType::REMOTE,
                                 ForwardingRequest::ofTcpBind(std::string("127.0.0.1"), PORT)));
    EXPECT_FALSE(policy.validate(nullptr, ForwardingRole::BIND, ForwardingType::LOCAL,
                                 ForwardingRequest::ofTcpBind(std::string("127.0.0.1"), 0)));
    EXPECT_FALSE(policy.validate(nullptr, ForwardingRole::CONNECT, ForwardingType::LOCAL,
                                 ForwardingRequest::ofDomainSocketDestination(std::string("/run/mcp.sock"))));
    EXPECT_FALSE(policy.validate(nullptr, ForwardingRole::BIND, ForwardingType::REMOTE,
                                 ForwardingRequest::ofDomainSocketBind(std::string("/tmp/r.sock"))));
}

// What the factory refuses before any connection is involved; the peer sees only "Unknown
// channel type <type>", the text stays on the node.
TEST(RestrictedChannelFactoryTest, RefusesEverythingButTheSessionAndTheTrustedChannel) {
    struct Refusal {
        bool withTargets;
        const char* type;
        const char* text;
    };
    for (const Refusal& r : {Refusal{false, "direct-tcpip", "Only the public key subsystem session is enabled"},
                             Refusal{false, "x11", "Only the public key subsystem session is enabled"},
                             Refusal{true, "x11",
                                     "Only the trusted MCP direct TCP channel and public key subsystem "
                                     "session are enabled"},
                             Refusal{true, "direct-streamlocal@openssh.com",
                                     "Only the trusted MCP direct TCP channel and public key subsystem session are "
                                     "enabled"},
                             Refusal{true, "Direct-TCPIP",
                                     "Only the trusted MCP direct TCP channel and public key subsystem session are "
                                     "enabled"}}) {
        RestrictedChannelFactory factory(r.withTargets ? targetsOf({TrustedMcpTarget("127.0.0.1", PORT)})
                                                       : TrustedTargetSet());
        try {
            factory.createChannel(r.type, nullptr);
            ADD_FAILURE() << r.type << " was created";
        } catch (const brenlow::ssh::UnsupportedChannelException& e) {
            EXPECT_STREQ(e.what(), r.text) << r.type;
        }
    }
    RestrictedChannelFactory factory(TrustedTargetSet{});
    for (const char* name : {"sftp", "PUBLICKEY", "publickey@example.com", ""}) {
        try {
            factory.createSubsystem(name, nullptr);
            ADD_FAILURE() << name << " was created";
        } catch (const brenlow::ssh::UnsupportedChannelException& e) {
            EXPECT_STREQ(e.what(), "Only the public key subsystem is enabled") << name;
        }
    }
    try {
        factory.executeCommand(nullptr, {"id"}, {});
        ADD_FAILURE() << "a command ran";
    } catch (const brenlow::ssh::UnsupportedChannelException& e) {
        EXPECT_STREQ(e.what(), "Command execution is disabled");
    }
}

}  // namespace
}  // namespace pellix::callback
