/*
 * Checks how a PellixCallbackConfiguration comes about, either through load() from a properties
 * file or through provisioned() from the onboarding state, and what each refuses. Most cases start
 * from the text in VALID, changed by without() and with(), written to disk by writeConfig() and
 * loaded inside failureOf(), which turns an exception into a string to compare. The exact message
 * matters, because it shows which check came first. The plain tests then cover resolved paths and
 * ids, file type and permissions, the backslash warning, and the target type used for the
 * endpoints.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "mcpcov/callback/PellixCallbackConfiguration.h"
#include "platform/Errors.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mcpcov::callback::PellixCallbackConfiguration;
using pellix::callback::TrustedMcpTarget;

// Upper case on purpose of the tests below: the configuration must give the same id back in lower
// case.
const std::string NODE = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
// A complete enabled configuration without the optional paths and additional endpoints. Each key
// stands on a line of its own ending in a newline, which without() relies on and which lets a case
// append further keys directly. NODE has to be defined above it, since constants in one source
// file are initialized in order.
const std::string VALID =
    "enabled=true\n"
    "nodeId=" +
    NODE +
    "\n"
    "serviceId=1-2-3-4-5\n"
    "callbackHost=proxy.example\n"
    "callbackPort=2222\n"
    "cloudPublicKey=ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOv cloud\n"
    "remoteMcpBearerCredential=bearer-secret-value\n"
    "mcpEndpointHost=127.0.0.1\n"
    "mcpEndpointPort=7693\n"
    "mcpEndpointPath=/mcp\n";

// Replaces a file of the same name, so one test can write several configurations in turn. A name
// with a directory in it needs that directory to exist already, because opening a stream does not
// create it.
fs::path writeConfig(const test_support::TempDir& dir, const std::string& text,
                     const std::string& name = "callback.properties") {
    fs::path path = dir / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // permissions change and before the caller loads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // load() refuses a file that the group can read, so the mode is set explicitly instead of
    // being left to the umask.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
}

// Returns the message of a standard exception, or a marker text if the call returns. The marker
// differs from an empty string, so an exception with an empty message would not pass for success.
// Anything not derived from std::exception goes through to the test framework.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// One text and the message its load must fail with. A text may hold several problems, and then the
// message pins down which check runs first.
struct ValidationCase {
    const char* name;
    std::string text;
    std::string failure;  // empty: loads
};

class ValidationTest : public ::testing::TestWithParam<ValidationCase> {};

// Compares the whole message, so a failure for another reason than the expected one does not pass.
TEST_P(ValidationTest, FirstProblemInOrderNamesTheFailure) {
    test_support::TempDir dir("callback-config");
    fs::path path = writeConfig(dir, GetParam().text);
    EXPECT_EQ(failureOf([&] { PellixCallbackConfiguration::load(path); }),
              GetParam().failure.empty() ? "<no failure>" : GetParam().failure);
}

// Cuts from the key through its newline, hence the + 1. The key must occur in VALID: otherwise
// find gives npos and erase throws std::out_of_range. The search takes the first match of the key
// and "=", even inside a longer name, so pass the full key.
std::string without(const std::string& key) {
    std::string text = VALID;
    auto at = text.find(key + "=");
    text.erase(at, text.find('\n', at) - at + 1);
    return text;
}

// The old line is removed first, so the key occurs once and moves to the end of the text. The
// value is still properties syntax: a backslash followed by a space reaches the path check as a
// plain space.
std::string with(const std::string& key, const std::string& value) {
    return without(key) + key + "=" + value + "\n";
}

// Host and port of additional endpoint 1. The count and the path are left to each case, and
// endpointWithoutPath omits the path to get its failure.
const std::string THREE_PATHS = "additionalMcpEndpoint.1.host=127.0.0.1\nadditionalMcpEndpoint.1.port=8000\n";

// Some values sit right at a limit. 4294967318 is 2^32 + 22, which would wrap to port 22 in 32
// bits, so it must fail as no integer. A path may have 2048 characters including its slash: 1 +
// 2047 loads, 1 + 2048 fails. The first group of a UUID takes eight hex digits, so nine are
// refused. In hostAndPathBad the appended path replaces the one in VALID, as the last value of a
// key wins. For an additional endpoint the port is checked before the host, as
// endpointHostNameBadPort shows.
INSTANTIATE_TEST_SUITE_P(
    Keys, ValidationTest,
    ::testing::Values(
        ValidationCase{"valid", VALID, ""},
        ValidationCase{"noEnabled", without("enabled"), "enabled is required when the Pellix callback is enabled"},
        ValidationCase{"enabledYes", with("enabled", "yes"), "enabled must be true or false"},
        ValidationCase{"enabledCaseAndSpaces", "  enabled   =   TrUe  \n" + without("enabled"), ""},
        ValidationCase{"blankStateDirectory", "enabled=false\nstateDirectory=  \n",
                       "A configured path must not be blank"},
        ValidationCase{"disabledIgnoresTheRest", "enabled=FALSE\nserverId=x\nadditionalMcpEndpoint.9.host=h\n", ""},
        ValidationCase{"noNodeId", without("nodeId"), "nodeId is required when the Pellix callback is enabled"},
        ValidationCase{"badNodeId", with("nodeId", "not-a-uuid"), "nodeId must be a valid UUID"},
        ValidationCase{"wideUuidGroup", with("nodeId", "123456789-1-1-1-1"), "nodeId must be a valid UUID"},
        ValidationCase{"noServiceId", without("serviceId"),
                       "serviceId is required when the Pellix callback is enabled"},
        ValidationCase{"portZero", with("callbackPort", "0"), "callbackPort must be between 1 and 65535"},
        ValidationCase{"port65536", with("callbackPort", "65536"), "callbackPort must be between 1 and 65535"},
        ValidationCase{"portLetters", with("callbackPort", "22a"), "callbackPort must be an integer"},
        ValidationCase{"portBeyond32Bits", with("callbackPort", "4294967318"), "callbackPort must be an integer"},
        ValidationCase{"portPlusAndSpaces", with("callbackPort", "  +2222 "), ""},
        ValidationCase{"noCloudKey", with("cloudPublicKey", " "),
                       "cloudPublicKey is required when the Pellix callback is enabled"},
        ValidationCase{"noBearer", without("remoteMcpBearerCredential"),
                       "remoteMcpBearerCredential is required when the Pellix callback is enabled"},
        ValidationCase{"localhost", with("mcpEndpointHost", "localhost"),
                       "The built-in MCP endpoint host must be exactly 127.0.0.1"},
        // The path is checked before the host.
        ValidationCase{"hostAndPathBad", with("mcpEndpointHost", "localhost") + "mcpEndpointPath=mcp\n",
                       "MCP endpoint path is malformed"},
        ValidationCase{"pathWithoutSlash", with("mcpEndpointPath", "mcp"), "MCP endpoint path is malformed"},
        ValidationCase{"pathWithQuery", with("mcpEndpointPath", "/mcp?x"), "MCP endpoint path is malformed"},
        ValidationCase{"pathWithHash", with("mcpEndpointPath", "/mcp#x"), "MCP endpoint path is malformed"},
        ValidationCase{"pathWithSpace", with("mcpEndpointPath", "/a\\ b"), "MCP endpoint path is malformed"},
        ValidationCase{"pathWithTab", with("mcpEndpointPath", "/a\\tb"), "MCP endpoint path is malformed"},
        ValidationCase{"pathWithNel", with("mcpEndpointPath", "/a\\u0085b"), "MCP endpoint path is malformed"},
        ValidationCase{"pathWithIdeographicSpace", with("mcpEndpointPath", "/a\\u3000b"),
                       "MCP endpoint path is malformed"},
        ValidationCase{"pathWithNoBreakSpace", with("mcpEndpointPath", "/a\\u00a0b/%2e/../"), ""},
        ValidationCase{"path2048", with("mcpEndpointPath", "/" + std::string(2047, 'a')), ""},
        ValidationCase{"path2049", with("mcpEndpointPath", "/" + std::string(2048, 'a')),
                       "MCP endpoint path is malformed"},
        ValidationCase{"count33", VALID + "additionalMcpEndpointCount=33\n",
                       "additionalMcpEndpointCount must be between 0 and 32"},
        ValidationCase{"countNegative", VALID + "additionalMcpEndpointCount=-1\n",
                       "additionalMcpEndpointCount must be between 0 and 32"},
        ValidationCase{"countEmpty", VALID + "additionalMcpEndpointCount=\n",
                       "additionalMcpEndpointCount must be an integer"},
        ValidationCase{
            "undeclaredEndpoint",
            VALID + "additionalMcpEndpointCount=1\n" + THREE_PATHS +
                "additionalMcpEndpoint.1.path=/a\nadditionalMcpEndpoint.2.host=127.0.0.1\n",
            "Additional MCP endpoint property is not provisioned by the count: additionalMcpEndpoint.2.host"},
        ValidationCase{
            "unknownPart",
            VALID + "additionalMcpEndpointCount=1\n" + THREE_PATHS +
                "additionalMcpEndpoint.1.path=/a\nadditionalMcpEndpoint.1.name=x\n",
            "Additional MCP endpoint property is not provisioned by the count: additionalMcpEndpoint.1.name"},
        ValidationCase{
            "leadingZeroIndex", VALID + "additionalMcpEndpoint.01.host=127.0.0.1\n",
            "Additional MCP endpoint property is not provisioned by the count: additionalMcpEndpoint.01.host"},
        ValidationCase{"endpointWithoutPath", VALID + "additionalMcpEndpointCount=1\n" + THREE_PATHS,
                       "additionalMcpEndpoint.1.path is required when the Pellix callback is enabled"},
        ValidationCase{"endpointHostName",
                       VALID + "additionalMcpEndpointCount=1\nadditionalMcpEndpoint.1.host=localhost\n"
                               "additionalMcpEndpoint.1.port=8000\nadditionalMcpEndpoint.1.path=/a\n",
                       "additionalMcpEndpoint.1.host must be exactly 127.0.0.1"},
        ValidationCase{"endpointHostNameBadPort",
                       VALID + "additionalMcpEndpointCount=1\nadditionalMcpEndpoint.1.host=localhost\n"
                               "additionalMcpEndpoint.1.port=0\nadditionalMcpEndpoint.1.path=/a\n",
                       "additionalMcpEndpoint.1.port must be between 1 and 65535"},
        ValidationCase{"duplicateEndpoints",
                       VALID + "additionalMcpEndpointCount=2\n" + THREE_PATHS +
                           "additionalMcpEndpoint.1.path=/a\nadditionalMcpEndpoint.2.host=127.0.0.1\n"
                           "additionalMcpEndpoint.2.port=8000\nadditionalMcpEndpoint.2.path=/a\n",
                       "Additional MCP endpoints must be unique"},
        ValidationCase{"blankHostIdentityPath", VALID + "hostIdentityPath=\n", "A configured path must not be blank"},
        ValidationCase{"serverId", VALID + "serverId=\n",
                       "serverId is ambiguous legacy configuration; reprovision using nodeId"},
        ValidationCase{"serverIdWithoutNodeId", without("nodeId") + "serverId=x\n",
                       "nodeId is required when the Pellix callback is enabled"},
        ValidationCase{"badEscape", VALID + "x=\\u00\n", "Malformed \\uxxxx encoding."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PellixCallbackConfigurationTest, ResolvesPathsAndCanonicalIds) {
    test_support::TempDir dir("callback-config");
    // The file goes one level down, so that a path relative to the file differs from one relative
    // to the temporary directory.
    fs::create_directories(dir / "conf");
    fs::path path =
        writeConfig(dir,
                    VALID + "stateDirectory=../shared/./state/\nadditionalMcpEndpointCount=2\n" + THREE_PATHS +
                        "additionalMcpEndpoint.1.path=/a\n"
                        "additionalMcpEndpoint.2.host=127.0.0.1\nadditionalMcpEndpoint.2.port=8000\n"
                        "additionalMcpEndpoint.2.path=/b\n",
                    "conf/callback.properties");
    PellixCallbackConfiguration c = PellixCallbackConfiguration::load(path);
    EXPECT_TRUE(c.enabled());
    // A relative path is resolved against the directory of the file and normalized: from conf,
    // "../shared/./state/" leads to shared/state beside conf, without the dot or the trailing
    // slash.
    EXPECT_EQ(c.stateDirectory(), dir / "shared/state");
    // No hostIdentityPath is configured, so it defaults to a fixed name inside the state
    // directory.
    EXPECT_EQ(c.hostIdentityPath(), dir / "shared/state/callback-host-key");
    EXPECT_EQ(c.nodeId(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    // Short UUID groups are padded with zeros to 8, 4, 4, 4 and 12 digits, so 1-2-3-4-5 is
    // accepted and stored in full.
    EXPECT_EQ(c.serviceId(), "00000001-0002-0003-0004-000000000005");
    EXPECT_EQ(c.callbackPort(), 2222);
    EXPECT_EQ(c.mcpEndpointPath(), "/mcp");
    ASSERT_EQ(c.additionalEndpoints().size(), 2u);
    // Endpoints that differ only in their path give equal targets.
    auto targets = c.trustedTargets(7693);
    // The built-in endpoint comes first, followed by the two additional ones. Equal targets are
    // not merged.
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets[0], TrustedMcpTarget("127.0.0.1", 7693));
    EXPECT_EQ(targets[1], targets[2]);

    // The text form must stay fit for a log: it gives the number of additional endpoints, but not
    // the credential, the cloud key or the endpoint path.
    std::string text = c.toString();
    EXPECT_EQ(text.find("bearer-secret-value"), std::string::npos);
    EXPECT_EQ(text.find("AAAAC3"), std::string::npos);
    EXPECT_EQ(text.find("/mcp"), std::string::npos);
    EXPECT_NE(text.find("additionalEndpoints=2"), std::string::npos) << text;

    // A disabled configuration needs no other key. Its state directory still gets a default,
    // "state" beside the file, while the host identity path stays unset.
    PellixCallbackConfiguration disabled = PellixCallbackConfiguration::load(writeConfig(dir, "enabled=false\n"));
    EXPECT_FALSE(disabled.enabled());
    EXPECT_EQ(disabled.stateDirectory(), dir / "state");
    EXPECT_FALSE(disabled.hostIdentityPath());
    EXPECT_EQ(disabled.toString(),
              "PellixCallbackConfiguration[enabled=false, nodeId=null, serviceId=null, callbackHost=null, "
              "callbackPort=0, additionalEndpoints=0, hostIdentityPath=null, stateDirectory=" +
                  (dir / "state").string() + "]");
}

TEST(PellixCallbackConfigurationTest, RefusesAnythingButAnOwnerOnlyRegularFile) {
    test_support::TempDir dir("callback-config");
    fs::path real = writeConfig(dir, VALID);
    // The link points to a file that would load, so the refusal comes from the link itself: load()
    // must look at the path without following it.
    fs::create_symlink(real, dir / "link.properties");
    fs::create_directory(dir / "dir.properties");
    for (const char* name : {"link.properties", "dir.properties", "missing.properties"})
        EXPECT_EQ(failureOf([&] { PellixCallbackConfiguration::load(dir / name); }),
                  "Pellix callback configuration must be a regular file: " + (dir / name).string());

    fs::permissions(real, fs::perms::group_read, fs::perm_options::add);
    EXPECT_EQ(failureOf([&] { PellixCallbackConfiguration::load(real); }),
              "Pellix callback configuration is readable by other accounts: " + real.string() +
                  "; restrict it with chmod 600 " + real.string());
    // Taking the one permission away again makes the same file load, which shows that the group's
    // read bit alone caused the refusal.
    fs::permissions(real, fs::perms::group_read, fs::perm_options::remove);
    EXPECT_EQ(failureOf([&] { PellixCallbackConfiguration::load(real); }), "<no failure>");

    // A 10 MB file of junk keys loads (they are ignored) without trouble.
    std::string big;
    while (big.size() < (10u << 20))
        big += "junk.key.with.some.length=some value that is long enough\n";
    EXPECT_EQ(failureOf([&] { PellixCallbackConfiguration::load(writeConfig(dir, VALID + big, "big.properties")); }),
              "<no failure>");
}

TEST(PellixCallbackConfigurationTest, WarnsAboutASingleBackslashNamingTheKey) {
    test_support::TempDir dir("callback-config");
    // The file holds single backslashes. The one before "t" makes a tab and the one before "s" is
    // dropped, so the value becomes "C:", a tab and "olvanestate". It does not start with a slash,
    // so it is resolved below the directory of the file.
    fs::path path = writeConfig(dir, "enabled=false\nstateDirectory=C:\\tolvane\\state\n");
    // Must exist before load(), which logs the warning while it reads.
    test_support::CapturedLog log;
    PellixCallbackConfiguration c = PellixCallbackConfiguration::load(path);
    EXPECT_EQ(c.stateDirectory(), dir / "C:\tolvanestate");
    ASSERT_EQ(log.lines().size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(log.lines()[0].rfind("WARN ", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("stateDirectory"), std::string::npos) << log.lines()[0];
}

TEST(PellixCallbackConfigurationTest, ProvisionedFromTheOnboardingState) {
    mcpcov::onboarding::OnboardingStateStore::State state;
    state.nodeId = NODE;
    state.serviceId = "00000000-0000-0000-0000-000000000002";
    state.callbackHost = "proxy";
    state.callbackPort = 70000;
    state.cloudPublicKey = "";
    // The credential is the only field set between this failure and the success below. An empty
    // cloud key thus counts as present, and the port number 70000 does not stop provisioned().
    EXPECT_EQ(failureOf([&] { PellixCallbackConfiguration::provisioned(state, "/s", 7693, "/mcp"); }),
              "Proxy onboarding is not fully provisioned");
    state.remoteMcpBearerCredential = "b";
    PellixCallbackConfiguration c = PellixCallbackConfiguration::provisioned(state, "/s", 7693, "/mcp");
    EXPECT_TRUE(c.enabled());
    EXPECT_EQ(c.hostIdentityPath(), fs::path("/s/callback-host-key"));
    EXPECT_EQ(c.mcpEndpointHost(), "127.0.0.1");
    EXPECT_EQ(c.nodeId(), "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    // A path held in the state takes precedence over the default below the state directory.
    state.hostIdentityPath = "/elsewhere/key";
    EXPECT_EQ(PellixCallbackConfiguration::provisioned(state, "/s", 7693, "/mcp").hostIdentityPath(),
              fs::path("/elsewhere/key"));
    // The ids are parsed here as well, so a malformed one throws even when every required field is
    // set.
    state.serviceId = "nope";
    EXPECT_THROW(PellixCallbackConfiguration::provisioned(state, "/s", 7693, "/mcp"),
                 platform::IllegalArgumentException);
}

TEST(TrustedMcpTargetTest, TrimsAndChecks) {
    EXPECT_EQ(TrustedMcpTarget("  127.0.0.1 \t", 80).host(), "127.0.0.1");
    EXPECT_EQ(failureOf([] { TrustedMcpTarget("   ", 80); }), "host must not be blank");
    EXPECT_EQ(failureOf([] { TrustedMcpTarget("h", 65536); }), "port must be between 1 and 65535");
    EXPECT_EQ(failureOf([] { TrustedMcpTarget("h", 0); }), "port must be between 1 and 65535");
    // Host names are compared exactly, with no folding of case.
    EXPECT_NE(TrustedMcpTarget("Host", 1), TrustedMcpTarget("host", 1));
    // The hash is 31 times the hash of the host plus the port. For the single letter "a" the
    // host's hash is its character code 97, which gives 3009.
    EXPECT_EQ(TrustedMcpTarget("a", 2).hashCode(), 31 * 97 + 2);
}

}  // namespace
