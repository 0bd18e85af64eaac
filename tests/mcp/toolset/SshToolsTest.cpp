// ssh_connect and ssh_status against OpenSSH's sshd and asyncssh servers on 127.0.0.1, with the
// known-hosts store in a directory of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/forwarding/ForwardingHandle.h"
#include "common/forwarding/ForwardingRequestBuilder.h"
#include "common/permissions/UnauthorizedException.h"
#include "mcp/fernwick/AbstractDeviceStore.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/SshTools.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Properties.h"
#include "platform/Socket.h"
#include "support/AsyncsshPeer.h"
#include "support/FakeFernwick.h"
#include "support/ScopedEnvironment.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace mcp::toolset {
namespace {

using test_support::ScopedEnvironment;

namespace fs = std::filesystem;
using test_support::AsyncsshPeer;
using test_support::SshdPeer;
using test_support::TempDir;

// A Fernwick service over a store of its own that holds no registration, so ssh_connect never
// offers a certificate unless a test registers a device with a service of its own.
fernwick::FernwickService& unregisteredFernwick() {
    static TempDir dir("ssh-tools-fernwick");
    static fernwick::FernwickService service(std::make_shared<fernwick::FernwickDeviceStore>(
        dir.path(), std::string(fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
    return service;
}

CallToolResult call(const std::string& tool, const Json& arguments, support::HandleRegistry& registry,
                    fernwick::FernwickService& fernwick = unregisteredFernwick()) {
    if (auto withService = McpToolset::fernwickHandlers().find(tool);
        withService != McpToolset::fernwickHandlers().end())
        return withService->second(arguments, registry, fernwick);
    return McpToolset::handlers().at(tool)(arguments, registry);
}

std::string text(const CallToolResult& result) {
    return result.content.at(0)["text"].get<std::string>();
}

// The tool's answer as text: the error text, the message of an argument failure that leaves the
// handler, or "ok".
std::string outcome(const std::string& tool, const Json& arguments, support::HandleRegistry& registry) {
    try {
        CallToolResult result = call(tool, arguments, registry);
        return result.isError ? text(result) : "ok";
    } catch (const platform::IllegalArgumentException& e) {
        return std::string("argument: ") + e.what();
    }
}

std::vector<std::string> keysOf(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Each test keeps its known hosts in a file of its own.
class KnownHostsScope {
public:
    KnownHostsScope() : property_("tolvane.knownHosts", file().string()) {}
    fs::path file() const { return dir_ / "known_hosts"; }
    void write(const std::string& text) const { test_support::writeTextFile(file(), text); }
    std::string read() const { return fs::exists(file()) ? test_support::readTextFile(file()) : std::string(); }

private:
    TempDir dir_{"ssh-tools-known"};
    platform::ScopedSystemProperty property_;
};

// A known-hosts line for the test server's name with the public key line's type and blob.
std::string knownLine(int port, const std::string& publicKeyLine) {
    std::istringstream fields(publicKeyLine);
    std::string type, base64;
    fields >> type >> base64;
    return "[127.0.0.1]:" + std::to_string(port) + " " + type + " " + base64 + "\n";
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// ---- The fallback decision.

TEST(SshToolsFallbackTest, RetriesOnlyAnAttemptedCertificateLoginThatFailedAuthentication) {
    auto failure = [](std::string message, std::exception_ptr cause = nullptr) {
        return std::make_exception_ptr(platform::IOException(std::move(message), std::move(cause)));
    };
    const auto authentication = failure("Authentication failed");
    const auto wrapped = failure("Connection ended", failure("Authentication failed"));
    const auto refused = failure("Failed to connect to 127.0.0.1:1: Connection refused");
    struct Case {
        const char* name;
        bool fallback;
        bool attempted;
        std::exception_ptr failure;
        bool retry;
    };
    for (const Case& c : std::vector<Case>{{"all three", true, true, authentication, true},
                                           {"cause only", true, true, wrapped, true},
                                           {"fallback off", false, true, authentication, false},
                                           {"no certificate", true, false, authentication, false},
                                           {"not authentication", true, true, refused, false}})
        EXPECT_EQ(shouldRetryWithoutFernwick(c.fallback, c.attempted, c.failure), c.retry) << c.name;
}

// ---- Arguments that never reach a server.

TEST(SshToolsArgumentsTest, BadInputIsAnErrorOrAnArgumentFailureNeverAConnection) {
    support::HandleRegistry registry;
    KnownHostsScope known;
    auto socket = platform::SocketChannel::openLoopbackPair().first;
    const std::string socketId = registry.registerSocket(socket);
    // Nothing listens here, so an argument that slipped through would show as a connect failure.
    const test_support::ClosedPort closed;
    const int closedPort = closed.port();
    const Json base = {{"host", "127.0.0.1"}, {"port", closedPort}, {"username", "nobody"}};
    auto with = [&](const Json& changes) {
        Json arguments = base;
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it.value().is_null())
                arguments.erase(it.key());
            else
                arguments[it.key()] = it.value();
        }
        return arguments;
    };
    struct Case {
        const char* tool;
        Json arguments;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"ssh_connect", with({{"host", nullptr}}), "argument: Missing required argument: host"},
        {"ssh_connect", with({{"host", "  "}}), "argument: Blank argument: host"},
        {"ssh_connect", with({{"username", nullptr}}), "argument: Missing required argument: username"},
        {"ssh_connect", with({{"username", ""}}), "argument: Blank argument: username"},
        {"ssh_connect", Json::array({1, 2}), "argument: Missing required argument: host"},
        {"ssh_connect", with({{"idleConnectionTimeoutSeconds", -1}}),
         "argument: idleConnectionTimeoutSeconds must be an integer between 0 and 2147483"},
        {"ssh_connect", with({{"idleConnectionTimeoutSeconds", 1e12}}),
         "argument: idleConnectionTimeoutSeconds must be an integer between 0 and 2147483"},
        {"ssh_connect", with({{"connectTimeoutMs", -1}}),
         "argument: connectTimeoutMs must be an integer between 1 and 2147483647"},
        {"ssh_connect", with({{"port", 65536 + 22}}), "argument: port must be an integer between 1 and 65535"},
        {"ssh_status", Json::object(), "argument: Missing required argument: sshHandle"},
        {"ssh_status", Json{{"sshHandle", " "}}, "argument: Blank argument: sshHandle"},
        {"ssh_status", Json{{"sshHandle", "ssh-00000000-0000-0000-0000-000000000000"}},
         "Unknown sshHandle: ssh-00000000-0000-0000-0000-000000000000"},
        {"ssh_status", Json{{"sshHandle", socketId}}, "Unknown sshHandle: " + socketId},
        {"ssh_status", Json{{"sshHandle", 7}}, "argument: Argument must be a string: sshHandle"},
        {"ssh_connect", with({{"port", 22.5}}), "argument: port must be an integer between 1 and 65535"},
        {"ssh_connect", with({{"port", "twenty-two"}}), "argument: port must be an integer between 1 and 65535"},
        {"ssh_connect", with({{"fernwickEnabled", "yes"}}), "argument: fernwickEnabled must be true or false"},
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(c.tool, c.arguments, registry), c.expected) << c.tool << " " << c.arguments.dump();
        EXPECT_LT(since(start).count(), 2000) << c.arguments.dump();
    }

    // Numbers that are no numbers are the reader's failure, whichever argument holds them.
    for (const char* name : {"port", "connectTimeoutMs", "idleConnectionTimeoutSeconds"}) {
        try {
            call("ssh_connect", with({{name, "soon"}}), registry);
            ADD_FAILURE() << name << " accepted a word";
        } catch (const platform::IllegalArgumentException& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(std::string(name) + " must be an integer between "))
                << e.what();
        }
    }
    // A port out of range never reaches the socket layer, which would wrap it into another one.
    EXPECT_EQ(outcome("ssh_connect", with({{"port", 70000}}), registry),
              "argument: port must be an integer between 1 and 65535");
    EXPECT_TRUE(known.read().empty());
}

// The key file is refused before it is read when it lies among the program's own state, links
// and ".." resolved; the connection is never tried.
TEST(SshToolsArgumentsTest, PrivateKeyPathRefusesTheProgramsOwnState) {
    support::HandleRegistry registry;
    KnownHostsScope known;
    TempDir home("ssh-tools-home");
    TempDir oauth("ssh-tools-oauth");
    TempDir elsewhere("ssh-tools-elsewhere");
    for (const char* name : {".fernwick-mcp", ".ssh-covrel-mcp", ".tolvane-ssh-mcp-cov", ".tolvane"}) {
        fs::create_directories(home / name);
        test_support::writeTextFile(home / name / "key", "not a key\n");
    }
    test_support::writeTextFile(oauth / "oauth-clients.json", "{}\n");
    fs::create_symlink(home / ".fernwick-mcp" / "key", elsewhere / "innocent-key");
    fs::create_directories(elsewhere / "sub");
    ScopedEnvironment homeVariable("HOME", home.path().string());
    ScopedEnvironment oauthVariable("MCP_OAUTH_STATE_DIR", oauth.path().string());

    const test_support::ClosedPort closed;
    const int closedPort = closed.port();
    auto connectWith = [&](const fs::path& key) {
        return outcome("ssh_connect",
                       Json{{"host", "127.0.0.1"}, {"port", closedPort}, {"username", "u"}, {"privateKeyPath", key}},
                       registry);
    };
    struct Case {
        const char* name;
        fs::path key;
        fs::path directory;
    };
    const std::vector<Case> refused = {
        {"fernwick", home / ".fernwick-mcp" / "key", home / ".fernwick-mcp"},
        {"covrel", home / ".ssh-covrel-mcp" / "key", home / ".ssh-covrel-mcp"},
        {"coverage", home / ".tolvane-ssh-mcp-cov" / "key", home / ".tolvane-ssh-mcp-cov"},
        {"own", home / ".tolvane" / "known_hosts", home / ".tolvane"},
        {"missing file inside", home / ".tolvane" / "no-such-key", home / ".tolvane"},
        {"oauth state", oauth / "oauth-clients.json", oauth.path()},
        {"through a link", elsewhere / "innocent-key", home / ".fernwick-mcp"},
        {"through ..", elsewhere / "sub" / ".." / ".." / home.path().filename() / ".tolvane" / "key",
         home / ".tolvane"},
    };
    for (const Case& c : refused)
        EXPECT_EQ(connectWith(c.key), "ssh_connect failed: privateKeyPath names the program's own state (" +
                                          c.directory.string() + "), which tools may not touch")
            << c.name;

    // A name that only starts like one of them is not inside it.
    fs::create_directories(home / ".tolvane-other");
    test_support::writeTextFile(home / ".tolvane-other" / "key", "not a key\n");
    EXPECT_EQ(connectWith(home / ".tolvane-other" / "key").find("own state"), std::string::npos);
}

TEST(SshToolsArgumentsTest, AKeyFileThatDoesNotParseIsNeverEchoed) {
    support::HandleRegistry registry;
    KnownHostsScope known;
    TempDir dir("ssh-tools-keys");
    const std::string secret = "c2VjcmV0LWJvZHktb2YtdGhlLWtleQ";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"armoured", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + secret + "\n-----END OPENSSH PRIVATE KEY-----\n"},
        {"pem", "-----BEGIN RSA PRIVATE KEY-----\n" + secret + "\n-----END RSA PRIVATE KEY-----\n"},
        {"plain", secret + " " + secret + "\n"},
    };
    const test_support::ClosedPort closed;
    const int closedPort = closed.port();
    for (const auto& [name, content] : files) {
        test_support::writeTextFile(dir / name, content);
        const std::string answer = outcome(
            "ssh_connect",
            Json{{"host", "127.0.0.1"}, {"port", closedPort}, {"username", "u"}, {"privateKeyPath", dir / name}},
            registry);
        EXPECT_TRUE(answer.starts_with("ssh_connect failed: ")) << name << ": " << answer;
        EXPECT_EQ(answer.find(secret.substr(0, 12)), std::string::npos) << name << ": " << answer;
    }
    const std::string missing = outcome(
        "ssh_connect",
        Json{{"host", "127.0.0.1"}, {"port", closedPort}, {"username", "u"}, {"privateKeyPath", dir / "absent"}},
        registry);
    EXPECT_TRUE(missing.starts_with("ssh_connect failed: ")) << missing;
    EXPECT_NE(missing.find("absent"), std::string::npos) << missing;
}

// ---- Failures that say what went wrong, within the connect time-out.

class SshToolsFailureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        // A key exchange this client does not offer.
        options.config = {"KexAlgorithms sntrup761x25519-sha512@openssh.com"};
        noCommonKex = std::make_unique<SshdPeer>(options);
        sshd = std::make_unique<SshdPeer>();
    }
    static void TearDownTestSuite() {
        noCommonKex.reset();
        sshd.reset();
    }

    static inline std::unique_ptr<SshdPeer> noCommonKex;
    static inline std::unique_ptr<SshdPeer> sshd;
    KnownHostsScope known_;
};

TEST_F(SshToolsFailureTest, EachFailureSaysWhichWithinTheTimeout) {
    support::HandleRegistry registry;
    constexpr int timeoutMs = 1500;

    // Completes the TCP handshake (the backlog does) and never says anything.
    auto silent =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    // Accepts and hangs up at once.
    auto hangUp =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0});
    std::thread closer([&] {
        try {
            hangUp->accept()->close();
        } catch (const std::exception&) {
            // The listener closed before anyone connected; the case then fails on its own.
        }
    });
    struct Stop {
        std::function<void()> stop;
        ~Stop() { stop(); }
    } stop{[&] {
        silent->close();
        hangUp->close();
        closer.join();
    }};
    const test_support::ClosedPort closed;
    const int closedPort = closed.port();
    const fs::path strangerKey = sshd->generateUserKey("ed25519", "stranger");

    struct Case {
        const char* name;
        int port;
        Json extra;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"refused", closedPort, Json::object(), {"127.0.0.1:" + std::to_string(closedPort), "Connection refused"}},
        {"silent", silent->getLocalPort(), Json::object(), {"Failed to connect to 127.0.0.1:", "timed out"}},
        // Its close meets our identification unread on a loaded machine, and is then a reset.
        {"hung up", hangUp->getLocalPort(), Json::object(), {"Failed to connect to 127.0.0.1:"}},
        {"no common algorithm",
         noCommonKex->port(),
         Json{{"privateKeyPath", noCommonKex->userKeyPath()}},
         {"no matching key exchange method found", "sntrup761x25519-sha512@openssh.com"}},
        {"key refused", sshd->port(), Json{{"privateKeyPath", strangerKey}}, {"Authentication failed"}},
        {"no credentials", sshd->port(), Json::object(), {"Authentication failed"}},
    };
    for (const Case& c : cases) {
        // Only the silent server needs the time-out; the others end on their own, and a key
        // exchange on a loaded machine under the sanitizers may take longer than the short one.
        const bool silentCase = c.port == silent->getLocalPort();
        const int caseTimeoutMs = silentCase ? timeoutMs : 30000;
        Json arguments = {{"host", "127.0.0.1"},
                          {"port", c.port},
                          {"username", sshd->userName()},
                          {"connectTimeoutMs", caseTimeoutMs}};
        arguments.update(c.extra);
        const auto start = std::chrono::steady_clock::now();
        CallToolResult result = call("ssh_connect", arguments, registry);
        const auto elapsed = since(start);
        ASSERT_TRUE(result.isError) << c.name;
        const std::string message = text(result);
        // The certificate login is not offered, so nothing is retried whatever fernwickEnabled says.
        EXPECT_TRUE(message.starts_with("ssh_connect failed: ")) << c.name << ": " << message;
        for (const auto& part : c.says)
            EXPECT_NE(message.find(part), std::string::npos) << c.name << ": " << message;
        if (c.port == hangUp->getLocalPort()) {
            EXPECT_TRUE(message.find("Connection closed by remote host") != std::string::npos ||
                        message.find("Connection reset by peer") != std::string::npos)
                << message;
        }
        if (silentCase) {
            // Given up at the time-out, not long after it.
            EXPECT_GE(elapsed.count(), timeoutMs - 50) << c.name;
            EXPECT_LT(elapsed.count(), timeoutMs + 5000) << c.name;
        } else {
            EXPECT_EQ(message.find("timed out"), std::string::npos) << c.name << ": " << message;
            EXPECT_LT(elapsed.count(), caseTimeoutMs) << c.name;
        }
    }
    EXPECT_EQ(text(call("ssh_connect",
                        Json{{"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", sshd->userName()}}, registry)),
              "ssh_connect failed: Authentication failed: no password or privateKeyPath was given");
}

// ---- Against sshd: keys, the known-hosts store, the connection's settings.

class SshToolsSshdTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        SshdPeer::Options options;
        options.rsaHostKey = true;
        options.config = {"HostKeyAlgorithms ssh-ed25519,rsa-sha2-512,rsa-sha2-256", "AllowTcpForwarding yes"};
        sshd = std::make_unique<SshdPeer>(options);
        encryptedKey = sshd->generateUserKey("ed25519", "id_encrypted", "correct horse");
        sshd->authorize(test_support::readTextFile(encryptedKey.string() + ".pub"));
    }
    static void TearDownTestSuite() { sshd.reset(); }

    Json keyArguments(Json extra = Json::object()) const {
        Json arguments = {{"host", "127.0.0.1"},
                          {"port", sshd->port()},
                          {"username", sshd->userName()},
                          {"privateKeyPath", sshd->userKeyPath()},
                          {"connectTimeoutMs", 10000}};
        arguments.update(extra);
        return arguments;
    }

    static inline std::unique_ptr<SshdPeer> sshd;
    static inline fs::path encryptedKey;
    KnownHostsScope known_;
    support::HandleRegistry registry_;
};

TEST_F(SshToolsSshdTest, ConnectsWithAKeyAndReportsTheConnection) {
    CallToolResult connected = call("ssh_connect", keyArguments(), registry_);
    ASSERT_FALSE(connected.isError) << text(connected);
    const Json& result = *connected.structuredContent;
    EXPECT_EQ(keysOf(result),
              (std::vector<std::string>{"sshHandle", "host", "port", "authenticated", "remotePublicKeys",
                                        "fernwickAttempted", "fernwickCertAttempted", "fallbackAuthenticationUsed"}));
    const std::string id = result["sshHandle"];
    EXPECT_TRUE(id.starts_with("ssh-")) << id;
    EXPECT_EQ(result["host"], "127.0.0.1");
    EXPECT_EQ(result["port"], sshd->port());
    EXPECT_EQ(result["authenticated"], true);
    // The server's own offer, in its order.
    EXPECT_EQ(result["remotePublicKeys"], Json::array({"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"}));
    EXPECT_EQ(result["fernwickAttempted"], false);  // no registration: nothing was tried
    EXPECT_EQ(result["fernwickCertAttempted"], false);
    EXPECT_EQ(result["fallbackAuthenticationUsed"], false);
    ASSERT_NE(registry_.ssh(id), nullptr);

    CallToolResult status = call("ssh_status", Json{{"sshHandle", id}}, registry_);
    ASSERT_FALSE(status.isError) << text(status);
    const Json& state = *status.structuredContent;
    EXPECT_EQ(keysOf(state), (std::vector<std::string>{"sshHandle", "connected", "authenticated", "host", "port",
                                                       "remoteIdentification"}));
    EXPECT_EQ(state["sshHandle"], id);
    EXPECT_EQ(state["connected"], true);
    EXPECT_EQ(state["authenticated"], true);
    EXPECT_EQ(state["host"], "127.0.0.1");
    EXPECT_EQ(state["port"], sshd->port());
    EXPECT_TRUE(state["remoteIdentification"].get<std::string>().starts_with("SSH-2.0-OpenSSH"))
        << state["remoteIdentification"];

    CallToolResult plain = call("ssh_connect", keyArguments({{"fernwickEnabled", false}}), registry_);
    ASSERT_FALSE(plain.isError) << text(plain);
    EXPECT_EQ((*plain.structuredContent)["fernwickAttempted"], false);
    EXPECT_EQ((*plain.structuredContent)["fernwickCertAttempted"], false);
    EXPECT_NE((*plain.structuredContent)["sshHandle"], id);
}

TEST_F(SshToolsSshdTest, AnEncryptedKeyNeedsItsPassphrase) {
    CallToolResult right =
        call("ssh_connect", keyArguments({{"privateKeyPath", encryptedKey}, {"privateKeyPassphrase", "correct horse"}}),
             registry_);
    ASSERT_FALSE(right.isError) << text(right);
    EXPECT_EQ((*right.structuredContent)["authenticated"], true);

    for (const Json& wrong : {Json{{"privateKeyPath", encryptedKey}},
                              Json{{"privateKeyPath", encryptedKey}, {"privateKeyPassphrase", "battery staple"}}}) {
        CallToolResult failed = call("ssh_connect", keyArguments(wrong), registry_);
        ASSERT_TRUE(failed.isError) << wrong.dump();
        EXPECT_TRUE(text(failed).starts_with("ssh_connect failed: ")) << text(failed);
        EXPECT_EQ(text(failed).find("battery"), std::string::npos) << text(failed);
    }
}

TEST_F(SshToolsSshdTest, TheFirstConnectRecordsTheHostAndAChangedKeyIsRefused) {
    // The store's directory is made owner-only when it is missing.
    TempDir dir("ssh-tools-store");
    const fs::path file = dir / "new" / "known_hosts";
    {
        platform::ScopedSystemProperty property("tolvane.knownHosts", file.string());
        CallToolResult first = call("ssh_connect", keyArguments(), registry_);
        ASSERT_FALSE(first.isError) << text(first);
        EXPECT_EQ(test_support::readTextFile(file), knownLine(sshd->port(), sshd->hostPublicKeyLine()));
        EXPECT_EQ(platform::permissionBits(dir / "new"), 0700u);
        CallToolResult again = call("ssh_connect", keyArguments(), registry_);
        EXPECT_FALSE(again.isError) << text(again);
        EXPECT_EQ(test_support::readTextFile(file), knownLine(sshd->port(), sshd->hostPublicKeyLine()));
    }

    // Another Ed25519 key recorded for this host: the server's is refused, named by type and fingerprint.
    known_.write(knownLine(sshd->port(), test_support::readTextFile(sshd->userKeyPath().string() + ".pub")));
    CallToolResult changed = call("ssh_connect", keyArguments(), registry_);
    ASSERT_TRUE(changed.isError);
    const std::string message = text(changed);
    EXPECT_TRUE(message.starts_with("ssh_connect failed: The host key could not be verified.")) << message;
    EXPECT_NE(message.find("ssh-ed25519"), std::string::npos) << message;
    EXPECT_NE(message.find(sshd->hostKeyFingerprint()), std::string::npos) << message;
    // It names the file and line holding the other key, and the way to drop it.
    EXPECT_NE(message.find("is in " + known_.file().string() + " at line 1."), std::string::npos) << message;
    EXPECT_NE(message.find("ssh-keygen -R '[127.0.0.1]:" + std::to_string(sshd->port()) + "' -f '" +
                           known_.file().string() + "'"),
              std::string::npos)
        << message;
    EXPECT_EQ(registry_.snapshot()["ssh"].size(), 2u);
}

// With only the RSA key on record, the RSA algorithms go first, so the server shows the key the
// store knows rather than its preferred Ed25519 one.
TEST_F(SshToolsSshdTest, AKnownKeyTypeIsPreferred) {
    const std::string recorded = knownLine(sshd->port(), sshd->hostPublicKeyLine("ssh-rsa"));
    known_.write(recorded);
    CallToolResult connected = call("ssh_connect", keyArguments(), registry_);
    ASSERT_FALSE(connected.isError) << text(connected);
    EXPECT_EQ(known_.read(), recorded);
    // The offer reported is still the server's own.
    EXPECT_EQ((*connected.structuredContent)["remotePublicKeys"],
              Json::array({"ssh-ed25519", "rsa-sha2-512", "rsa-sha2-256"}));
}

TEST_F(SshToolsSshdTest, TheIdleTimeoutIsSetOnlyWhenGiven) {
    const std::int32_t untouched =
        client::SshClientContext(common::ssh::components::SecurityLevel::WEAK).getIdleConnectionTimeoutSeconds();
    struct Case {
        const char* name;
        Json extra;
        std::int32_t expected;
    };
    for (const Case& c : std::vector<Case>{{"absent", Json::object(), untouched},
                                           {"off", Json{{"idleConnectionTimeoutSeconds", 0}}, 0},
                                           {"set", Json{{"idleConnectionTimeoutSeconds", 777}}, 777}}) {
        CallToolResult connected = call("ssh_connect", keyArguments(c.extra), registry_);
        ASSERT_FALSE(connected.isError) << c.name << ": " << text(connected);
        auto client = registry_.ssh((*connected.structuredContent)["sshHandle"]);
        EXPECT_EQ(client->getContext().getIdleConnectionTimeoutSeconds(), c.expected) << c.name;
    }
}

TEST_F(SshToolsSshdTest, ForwardingIsLoopbackOnlyUntilGatewayIsGranted) {
    using common::forwarding::ForwardingRequestBuilder;
    auto open = [&] {
        CallToolResult connected = call("ssh_connect", keyArguments(), registry_);
        EXPECT_FALSE(connected.isError) << text(connected);
        return registry_.ssh((*connected.structuredContent)["sshHandle"]);
    };
    auto tunnel = open();
    auto other = open();
    ASSERT_TRUE(tunnel && other);
    auto bind = [](client::SshClient& client, const std::string& address) {
        return client.bindLocal(
            ForwardingRequestBuilder().withBind(address, 0).withDestination("127.0.0.1", sshd->port()).build());
    };
    bind(*tunnel, "127.0.0.1")->close();
    EXPECT_THROW(bind(*tunnel, "0.0.0.0"), common::permissions::UnauthorizedException);

    allowGatewayForwarding(*tunnel);
    bind(*tunnel, "0.0.0.0")->close();
    // The grant is that connection's alone.
    EXPECT_THROW(bind(*other, "0.0.0.0"), common::permissions::UnauthorizedException);
}

// ---- Against asyncssh: passwords and a server that goes away.

class SshToolsPasswordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (AsyncsshPeer::unavailableReason()) return;
        AsyncsshPeer::Options options;
        options.auth = AsyncsshPeer::Auth::Password;
        options.hostKeys = {"ssh-ed25519"};
        peer = std::make_unique<AsyncsshPeer>(options);
        AsyncsshPeer::Options prompts;
        prompts.auth = AsyncsshPeer::Auth::KbdintMulti;
        prompts.hostKeys = {"ssh-ed25519"};
        prompts.answers = {"kbd-secret", "kbd-secret", "kbd-secret"};
        kbdint = std::make_unique<AsyncsshPeer>(prompts);
    }
    static void TearDownTestSuite() {
        peer.reset();
        kbdint.reset();
    }
    void SetUp() override { REQUIRE_ASYNCSSH_PEER(); }

    static Json passwordArguments(const AsyncsshPeer& server, const std::string& password,
                                  Json extra = Json::object()) {
        Json arguments = {{"host", "127.0.0.1"},
                          {"port", server.port()},
                          {"username", server.userName()},
                          {"password", password},
                          {"connectTimeoutMs", 10000}};
        arguments.update(extra);
        return arguments;
    }

    static inline std::unique_ptr<AsyncsshPeer> peer;
    static inline std::unique_ptr<AsyncsshPeer> kbdint;
    KnownHostsScope known_;
    support::HandleRegistry registry_;
};

TEST_F(SshToolsPasswordTest, ThePasswordLogsInAndAWrongOneIsRefused) {
    CallToolResult right = call("ssh_connect", passwordArguments(*peer, peer->password()), registry_);
    ASSERT_FALSE(right.isError) << text(right);
    EXPECT_EQ((*right.structuredContent)["authenticated"], true);
    EXPECT_EQ((*right.structuredContent)["remotePublicKeys"], Json::array({"ssh-ed25519"}));

    CallToolResult wrong = call("ssh_connect", passwordArguments(*peer, "not-the-password"), registry_);
    ASSERT_TRUE(wrong.isError);
    EXPECT_EQ(text(wrong), "ssh_connect failed: Authentication failed");
    EXPECT_EQ(registry_.snapshot()["ssh"].size(), 1u);
}

TEST_F(SshToolsPasswordTest, KeyboardInteractiveAnswersEveryPromptWithThePassword) {
    CallToolResult asked = call(
        "ssh_connect", passwordArguments(*kbdint, "kbd-secret", {{"keyboardInteractivePassword", true}}), registry_);
    ASSERT_FALSE(asked.isError) << text(asked);
    EXPECT_NE(kbdint->log().find("method=keyboard-interactive outcome=success"), std::string::npos) << kbdint->log();

    // Without a password the switch adds no method at all.
    Json noPassword = passwordArguments(*kbdint, "", {{"keyboardInteractivePassword", true}});
    noPassword.erase("password");
    CallToolResult failed = call("ssh_connect", noPassword, registry_);
    ASSERT_TRUE(failed.isError);
    EXPECT_EQ(text(failed), "ssh_connect failed: Authentication failed: no password or privateKeyPath was given");
}

TEST_F(SshToolsPasswordTest, StatusReportsAServerThatWentAway) {
    AsyncsshPeer::Options options;
    options.auth = AsyncsshPeer::Auth::Password;
    options.hostKeys = {"ssh-ed25519"};
    AsyncsshPeer going(options);
    CallToolResult connected = call("ssh_connect", passwordArguments(going, going.password()), registry_);
    ASSERT_FALSE(connected.isError) << text(connected);
    const std::string id = (*connected.structuredContent)["sshHandle"];
    const std::string identification =
        (*call("ssh_status", Json{{"sshHandle", id}}, registry_).structuredContent)["remoteIdentification"];
    EXPECT_TRUE(identification.starts_with("SSH-2.0-AsyncSSH")) << identification;

    going.stop();
    Json state;
    for (int i = 0; i < 200; ++i) {
        state = *call("ssh_status", Json{{"sshHandle", id}}, registry_).structuredContent;
        if (state["connected"] == false) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(state["connected"], false);
    EXPECT_EQ(state["authenticated"], true);
    EXPECT_EQ(state["remoteIdentification"], identification);
    EXPECT_NE(registry_.ssh(id), nullptr);
}

// ---- The certificate login: a device registered with our fake Fernwick server, whose user CA
// sshd trusts.

class SshToolsCertificateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fake = std::make_unique<test_support::FakeFernwick>();
        caFile = std::make_unique<ScopedEnvironment>("MCP_FERNWICK_CA_FILE", fake->caFile());
        insecure = std::make_unique<ScopedEnvironment>("MCP_ALLOW_INSECURE_TLS", "false");
        SshdPeer::Options options;
        options.config = {"TrustedUserCAKeys " + fake->userCaPublicKey(), "LogLevel VERBOSE"};
        sshd = std::make_unique<SshdPeer>(options);
        storeDir = std::make_unique<TempDir>("ssh-tools-fernwick-registered");
        service = std::make_unique<fernwick::FernwickService>(std::make_shared<fernwick::FernwickDeviceStore>(
            storeDir->path(), std::string(fernwick::FernwickDeviceStore::KEYSTORE_FILE)));
        support::HandleRegistry unused;
        CallToolResult registered = McpToolset::fernwickHandlers().at("fernwick_register")(
            Json{{"serverUrl", fake->url()}, {"waitForAuthorization", true}, {"pollIntervalSeconds", 1}}, unused,
            *service);
        registration = registered.isError ? Json{{"error", text(registered)}} : *registered.structuredContent;
    }
    static void TearDownTestSuite() {
        service.reset();
        storeDir.reset();
        sshd.reset();
        insecure.reset();
        caFile.reset();
        fake.reset();
    }
    void SetUp() override { ASSERT_EQ(registration["status"], "authorized") << registration.dump(); }
    void TearDown() override { fake->control({{"signReply", nullptr}}); }

    // No credentials of the agent's own unless a test adds them.
    Json arguments(Json extra = Json::object()) const {
        Json arguments = {
            {"host", "127.0.0.1"}, {"port", sshd->port()}, {"username", sshd->userName()}, {"connectTimeoutMs", 10000}};
        arguments.update(extra);
        return arguments;
    }
    CallToolResult connect(const Json& arguments) { return call("ssh_connect", arguments, registry_, *service); }
    static std::vector<Json> signRequests() {
        std::vector<Json> signs;
        for (const auto& request : fake->requests())
            if (request["path"] == "/api/v1/ssh/sign") signs.emplace_back(request);
        return signs;
    }

    static inline std::unique_ptr<test_support::FakeFernwick> fake;
    static inline std::unique_ptr<ScopedEnvironment> caFile;
    static inline std::unique_ptr<ScopedEnvironment> insecure;
    static inline std::unique_ptr<SshdPeer> sshd;
    static inline std::unique_ptr<TempDir> storeDir;
    static inline std::unique_ptr<fernwick::FernwickService> service;
    static inline Json registration;
    KnownHostsScope known_;
    support::HandleRegistry registry_;
};

TEST_F(SshToolsCertificateTest, ARegisteredDeviceLogsInWithACertificateAlone) {
    const std::size_t signsBefore = signRequests().size();
    CallToolResult connected = connect(arguments());
    ASSERT_FALSE(connected.isError) << text(connected);
    const Json& result = *connected.structuredContent;
    EXPECT_EQ(result["authenticated"], true);
    EXPECT_EQ(result["fernwickAttempted"], true);
    EXPECT_EQ(result["fernwickCertAttempted"], true);
    EXPECT_EQ(result["fallbackAuthenticationUsed"], false);
    // One certificate, asked for the login user; sshd took it as one its CA signed.
    const std::vector<Json> signs = signRequests();
    ASSERT_EQ(signs.size(), signsBefore + 1);
    EXPECT_EQ(Json::parse(signs.back()["body"].get<std::string>())["principal"], sshd->userName());
    EXPECT_TRUE(test_support::awaitText([] { return sshd->log(); }, "ID \"fernwick-test\"", std::chrono::seconds(5)))
        << sshd->log();

    // The connection is a working one.
    CallToolResult whoami =
        call("ssh_exec", Json{{"sshHandle", result["sshHandle"]}, {"command", "id -un"}}, registry_, *service);
    ASSERT_FALSE(whoami.isError) << text(whoami);
    EXPECT_EQ((*whoami.structuredContent)["stdout"], sshd->userName() + "\n");
}

TEST_F(SshToolsCertificateTest, TheCertificateLoginIsOfferedOnlyWhenAskedForAndRegistered) {
    const std::size_t signsBefore = signRequests().size();
    struct Case {
        const char* name;
        Json extra;
    };
    const std::vector<Case> cases = {
        {"switched off", {{"fernwickEnabled", false}}},
        {"another server", {{"fernwickServer", "https://127.0.0.1:1"}}},
    };
    for (const Case& c : cases) {
        // Without a certificate nothing else can log in, and nothing is retried.
        CallToolResult refused = connect(arguments(c.extra));
        ASSERT_TRUE(refused.isError) << c.name;
        EXPECT_EQ(text(refused), "ssh_connect failed: Authentication failed: no password or privateKeyPath was given")
            << c.name;

        Json withKey = arguments(c.extra);
        withKey["privateKeyPath"] = sshd->userKeyPath().string();
        CallToolResult byKey = connect(withKey);
        ASSERT_FALSE(byKey.isError) << c.name << ": " << text(byKey);
        EXPECT_EQ((*byKey.structuredContent)["fernwickCertAttempted"], false) << c.name;
        EXPECT_EQ((*byKey.structuredContent)["fallbackAuthenticationUsed"], false) << c.name;
    }
    EXPECT_EQ(signRequests().size(), signsBefore);
}

TEST_F(SshToolsCertificateTest, ACertificateThatCannotBeHadFallsBackToTheOtherMethods) {
    fake->control({{"signReply", {{"status", 500}, {"body", {{"error", "signer_unavailable"}}}}}});
    const std::string key = sshd->userKeyPath().string();
    struct Case {
        const char* name;
        Json extra;
        std::string error;  // empty: the login succeeds, by another method than the certificate
    };
    const std::vector<Case> cases = {
        {"no other method", Json::object(), "ssh_connect failed after Fernwicks fallback: Authentication failed"},
        {"no other method, no retry", {{"fallbackAuthentication", false}}, "ssh_connect failed: Authentication failed"},
        {"a key", {{"privateKeyPath", key}}, ""},
        // The authenticator refuses the type itself; the key still logs in.
        {"a type it refuses", {{"privateKeyPath", key}, {"fernwickCertificateType", "ecdsa"}}, ""},
        // Unverified TLS is refused while the operator has not allowed it.
        {"unverified TLS", {{"privateKeyPath", key}, {"fernwickIgnoreSslTrust", true}}, ""},
    };
    for (const Case& c : cases) {
        CallToolResult result = connect(arguments(c.extra));
        if (!c.error.empty()) {
            ASSERT_TRUE(result.isError) << c.name;
            EXPECT_EQ(text(result), c.error) << c.name;
            continue;
        }
        ASSERT_FALSE(result.isError) << c.name << ": " << text(result);
        EXPECT_EQ((*result.structuredContent)["fernwickCertAttempted"], true) << c.name;
        // The key logged in on the same connection: no second connection, so no fallback.
        EXPECT_EQ((*result.structuredContent)["fallbackAuthenticationUsed"], false) << c.name;
    }
}

TEST_F(SshToolsCertificateTest, ACertificateTheServerTurnsDownIsRetriedWithoutIt) {
    // This server does not trust the Fernwick CA: the certificate is offered and refused.
    SshdPeer untrusting;
    auto to = [&](Json extra) {
        Json arguments = {{"host", "127.0.0.1"},
                          {"port", untrusting.port()},
                          {"username", untrusting.userName()},
                          {"connectTimeoutMs", 10000}};
        arguments.update(extra);
        return arguments;
    };
    const std::size_t signsBefore = signRequests().size();
    CallToolResult alone = connect(to(Json::object()));
    ASSERT_TRUE(alone.isError);
    EXPECT_EQ(text(alone), "ssh_connect failed after Fernwicks fallback: Authentication failed");
    // Only the first connection asked for a certificate; the retry goes without.
    EXPECT_EQ(signRequests().size(), signsBefore + 1);

    CallToolResult byKey = connect(to({{"privateKeyPath", untrusting.userKeyPath().string()}}));
    ASSERT_FALSE(byKey.isError) << text(byKey);
    EXPECT_EQ((*byKey.structuredContent)["fernwickCertAttempted"], true);
    EXPECT_EQ((*byKey.structuredContent)["fallbackAuthenticationUsed"], false);
}

TEST_F(SshToolsCertificateTest, WhenTheRefusedCertificateEndsTheConnectionTheRetryLogsInAndSaysSo) {
    // One attempt per connection, and the CA is not trusted: the refused certificate uses it up, so
    // the key never gets its turn on the first connection; the retry without the certificate logs in.
    SshdPeer::Options options;
    options.config = {"MaxAuthTries 1"};
    SshdPeer strict(options);
    Json arguments = {{"host", "127.0.0.1"},
                      {"port", strict.port()},
                      {"username", strict.userName()},
                      {"privateKeyPath", strict.userKeyPath().string()},
                      {"connectTimeoutMs", 10000}};
    CallToolResult result = connect(arguments);
    ASSERT_FALSE(result.isError) << text(result);
    EXPECT_EQ((*result.structuredContent)["fernwickCertAttempted"], true);
    EXPECT_EQ((*result.structuredContent)["fallbackAuthenticationUsed"], true);

    arguments["fallbackAuthentication"] = false;
    CallToolResult noRetry = connect(arguments);
    ASSERT_TRUE(noRetry.isError);
    EXPECT_EQ(text(noRetry).rfind("ssh_connect failed: ", 0), 0u) << text(noRetry);
}

}  // namespace
}  // namespace mcp::toolset
