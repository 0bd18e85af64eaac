// ssh_connect and ssh_status. A connect builds one SshClient with the caller's credentials, checks
// the server's host key against the program's known-hosts store and hands the client to the
// registry, which owns it from then on.
#include "mcp/toolset/SshTools.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "brenlow/ssh/AuthenticatedFuture.h"
#include "brenlow/ssh/Connection.h"
#include "client/ClientAuthenticator.h"
#include "client/FirstUseKnownHosts.h"
#include "client/KeyboardInteractiveAuthenticator.h"
#include "client/KnownHostsFile.h"
#include "client/PassphrasePrompt.h"
#include "client/PasswordAuthenticator.h"
#include "client/PasswordOverKeyboardInteractiveCallback.h"
#include "client/PrivateKeyFileAuthenticator.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "client/TransportProtocolClient.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/forwarding/ForwardingPermission.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/forwarding/ForwardingPolicyBuilder.h"
#include "common/logger/Log.h"
#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/SecretBytes.h"
#include "mcp/fernwick/FernwickCertificateAuthenticator.h"
#include "mcp/fernwick/FernwickService.h"
#include "mcp/toolset/LocalFileGuard.h"
#include "mcp/toolset/McpToolHandlers.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "mcp/toolset/ProgramEndpoints.h"
#include "mcp/toolset/ProgramStatePaths.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Properties.h"

namespace mcp::toolset {
namespace {

using client::SshClient;
using client::SshClientContext;
using common::logger::Log;

constexpr std::string_view KNOWN_HOSTS_PROPERTY = "tolvane.knownHosts";
constexpr std::string_view KNOWN_HOSTS_ENVIRONMENT = "TOLVANE_KNOWN_HOSTS";
// The most seconds whose milliseconds a 32-bit count still holds.
constexpr std::int32_t MAX_SECONDS_IN_MILLIS = INT32_MAX / 1000;

bool isBlank(const std::optional<std::string>& text) {
    return !text || std::all_of(text->begin(), text->end(), [](unsigned char c) { return c <= ' '; });
}

void wipe(std::optional<std::string>& secret) noexcept {
    if (secret && !secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
}

// The failure's own message; "null" when it has none, as the tool's callers expect.
std::string messageOf(const std::exception_ptr& failure, std::string_view none) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::string message = e.what();
        return message.empty() ? std::string(none) : message;
    } catch (...) {
        return std::string(none);
    }
}

// The arguments of one ssh_connect, in reading order; the secrets are wiped when it goes.
struct ConnectArguments {
    std::string host;
    std::int32_t port = SshClient::DEFAULT_PORT;
    // The host's addresses, resolved and judged once; every attempt dials exactly these.
    std::vector<platform::InetAddress> addresses;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> privateKeyPath;
    std::optional<std::string> privateKeyPassphrase;
    bool keyboardInteractivePassword = false;
    std::int32_t connectTimeoutMs = static_cast<std::int32_t>(SshClient::DEFAULT_TIMEOUT_MILLIS);
    std::optional<std::int32_t> idleConnectionTimeoutSeconds;

    ConnectArguments() = default;
    ConnectArguments(const ConnectArguments&) = delete;
    ConnectArguments& operator=(const ConnectArguments&) = delete;
    ~ConnectArguments() {
        wipe(password);
        wipe(privateKeyPassphrase);
    }
};

// Answers every passphrase question of the key file with the one given.
class FixedPassphrase : public client::PassphrasePrompt {
public:
    explicit FixedPassphrase(std::string_view passphrase)
        : passphrase_(common::util::SecretBytes::copyOf(
              {reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()})) {}
    std::optional<std::string> getPasshrase(const std::string&) override {
        return std::string(reinterpret_cast<const char*>(passphrase_.data()), passphrase_.size());
    }

private:
    common::util::SecretBytes passphrase_;
};

// The host-key algorithms of the server's first KEXINIT, in its order. Set as the connection
// listener of the client's own context, so it hears that one connection only.
class RemotePublicKeys : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() != common::events::EventCodes::EVENT_KEY_EXCHANGE_INIT) return;
        const auto* list = event.getAttributeAs<std::string>(common::events::EventCodes::ATTRIBUTE_REMOTE_PUBLICKEYS);
        if (!list) return;
        std::vector<std::string> names;
        std::string_view rest = *list;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            if (std::string_view name = rest.substr(0, comma); !name.empty()) names.emplace_back(name);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        std::lock_guard lock(mutex_);
        // A later key exchange of the same connection does not change what was offered at connect.
        if (!seen_) {
            names_ = std::move(names);
            seen_ = true;
        }
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    mutable std::mutex mutex_;
    bool seen_ = false;
    std::vector<std::string> names_;
};

// Moves the host-key algorithms of the key types already recorded for the host to the front of
// the client's offer, in the order the store lists the types. Otherwise a server that has since
// added a key of a type we prefer would present that one, which the store does not know, and be
// refused although its recorded key is still there (OpenSSH's client orders its offer the same way).
void preferKnownHostKeyTypes(SshClientContext& context, const std::string& knownHostName,
                             const std::vector<std::filesystem::path>& files) {
    std::vector<std::string> knownTypes;
    for (const auto& file : files) {
        const client::KnownHostsFile known = client::KnownHostsFile::load(file);
        for (const client::KnownHostEntry& entry : known.getEntries()) {
            if (entry.marker != client::KnownHostEntry::Marker::NONE || !entry.supported ||
                !entry.matches(knownHostName))
                continue;
            if (std::find(knownTypes.begin(), knownTypes.end(), entry.keyType) == knownTypes.end())
                knownTypes.push_back(entry.keyType);
        }
    }
    if (knownTypes.empty()) return;
    const std::vector<std::string> algorithms = context.supportedPublicKeys().toArray();
    std::vector<std::string> preferred;
    for (const auto& type : knownTypes) {
        for (const auto& algorithm : algorithms) {
            // RSA keys are recorded as "ssh-rsa" and negotiated under each of their signature
            // algorithms; the blob's own name is what ties them together.
            if (context.supportedPublicKeys().getInstance(algorithm)->getEncodingAlgorithm() == type &&
                std::find(preferred.begin(), preferred.end(), algorithm) == preferred.end())
                preferred.push_back(algorithm);
        }
    }
    for (std::size_t position = 0; position < preferred.size(); ++position)
        context.setPublicKeyPreferredPosition(preferred[position], position);
}

// What every connection may forward: TCP on loopback and unix sockets, as tunnels need; binding
// other interfaces (GATEWAY) is granted later, per connection, by allowGatewayForwarding.
std::shared_ptr<common::forwarding::ForwardingPolicy> connectionForwardingPolicy() {
    using common::forwarding::ForwardingPermission;
    return common::forwarding::ForwardingPolicyBuilder()
        .addPermissions(ForwardingPermission::TCP, ForwardingPermission::UNIX_DOMAIN_SOCKET)
        .build();
}

// Sets the idle-connection time-out on the context when one was asked for; 0 switches it off.
void applyIdleConnectionTimeout(SshClientContext& context, const std::optional<std::int32_t>& seconds) {
    if (seconds) context.setIdleConnectionTimeoutSeconds(*seconds);
}

// What configures the certificate login, as the agent gave it.
struct FernwickArguments {
    bool enabled = true;
    std::optional<std::string> server;
    bool ignoreSslTrust = false;
    std::optional<std::string> certificateType;
    std::optional<std::string> timezone;
};

// The certificate login for this device, or none when it is off or the device holds no
// registration for the server. A look-up that fails counts as no registration: the login then
// goes ahead with the other methods.
std::shared_ptr<fernwick::FernwickCertificateAuthenticator> fernwickCertificateAuthenticator(
    fernwick::FernwickService& service, const FernwickArguments& login) {
    if (!login.enabled) return nullptr;
    bool registered = false;
    try {
        registered = service.isRegistered(login.server);
    } catch (const std::exception& failure) {
        Log::debug("The Fernwick registration could not be read: {}", failure.what());
    }
    if (!registered) return nullptr;
    return std::make_shared<fernwick::FernwickCertificateAuthenticator>(service, login.server, login.ignoreSslTrust,
                                                                        login.certificateType, login.timezone);
}

struct Connected {
    std::shared_ptr<SshClient> client;
    std::vector<std::string> remotePublicKeys;
};

// One connection attempt with the arguments' methods, after the certificate login when given.
Connected connect(const ConnectArguments& arguments, std::shared_ptr<client::ClientAuthenticator> certificate) {
    auto builder = SshClient::SshClientBuilder::create();
    builder.withTarget(arguments.host, arguments.port).withAddresses(arguments.addresses);
    builder.withUsername(arguments.username);
    builder.withConnectTimeout(std::chrono::milliseconds(arguments.connectTimeoutMs));
    builder.withPolicies({connectionForwardingPolicy()});

    auto remotePublicKeys = std::make_shared<RemotePublicKeys>();
    const std::vector<std::filesystem::path> files = knownHostsFiles();
    const std::string knownHostName = client::TransportProtocolClient::knownHostName(arguments.host, arguments.port);
    const std::optional<std::int32_t> idle = arguments.idleConnectionTimeoutSeconds;
    builder.withOnConfiguration([remotePublicKeys, files, knownHostName, idle](SshClientContext& context) {
        context.setConnectionListener(remotePublicKeys);
        std::vector<std::filesystem::path> readOnly(files);
        std::filesystem::path own;
        if (!readOnly.empty()) {
            own = readOnly.back();
            readOnly.pop_back();
        }
        context.setHostKeyVerification(std::make_shared<client::FirstUseKnownHosts>(std::move(readOnly), own));
        preferKnownHostKeyTypes(context, knownHostName, files);
        applyIdleConnectionTimeout(context, idle);
    });

    if (certificate) builder.addAuthenticators({certificate});
    if (arguments.password) builder.withPassword(*arguments.password);
    if (arguments.privateKeyPath) {
        if (auto refused = refusedPrivateKeyPath(*arguments.privateKeyPath))
            throw platform::IllegalArgumentException(*refused);
        std::shared_ptr<client::PassphrasePrompt> passphrase;
        if (arguments.privateKeyPassphrase)
            passphrase = std::make_shared<FixedPassphrase>(*arguments.privateKeyPassphrase);
        // Read once through the descriptor that was judged: the name is not opened again.
        std::vector<std::uint8_t> key;
        try {
            key = LocalFileGuard::readFile(*arguments.privateKeyPath, "privateKeyPath");
        } catch (const platform::FileSystemException& e) {
            throw platform::FileNotFoundException("Cannot open private key file " + e.getFile() +
                                                  (e.getReason().empty() ? "" : ": " + e.getReason()));
        }
        std::unique_ptr<common::publickey::SshPrivateKeyFile> keyFile;
        try {
            keyFile = common::publickey::SshPrivateKeyFileFactory::parse(key);
        } catch (...) {
            OPENSSL_cleanse(key.data(), key.size());
            throw;
        }
        OPENSSL_cleanse(key.data(), key.size());
        builder.addAuthenticators({std::make_shared<client::PrivateKeyFileAuthenticator>(
            *arguments.privateKeyPath, std::move(keyFile), std::move(passphrase))});
    }
    if (arguments.keyboardInteractivePassword && arguments.password) {
        // A password authenticator of its own: the builder keeps one of each object, and this one
        // only answers the prompts.
        auto password = std::make_shared<client::PasswordAuthenticator>(
            std::make_shared<client::PasswordAuthenticator::FixedPasswordPrompt>(*arguments.password));
        builder.addAuthenticators({std::make_shared<client::KeyboardInteractiveAuthenticator>(
            std::make_shared<client::PasswordOverKeyboardInteractiveCallback>(std::move(password)))});
    }

    std::shared_ptr<SshClient> client = builder.build();
    // The client returns unauthenticated when it was given no method to try; no method is a
    // failed login, not a connection to hand out.
    if (!client->isAuthenticated()) {
        client->close();
        throw platform::IOException("Authentication failed");
    }
    return {std::move(client), remotePublicKeys->names()};
}

Json sshConnectPayload(support::HandleRegistry& registry, const Connected& connected, bool certificateAttempted,
                       bool fallbackUsed) {
    const SshClient& client = *connected.client;
    std::string id = registry.registerSsh(connected.client);
    Json map = Json::object();
    map["sshHandle"] = id;
    map["host"] = client.getHost();
    map["port"] = client.getPort();
    map["authenticated"] = client.isAuthenticated();
    map["remotePublicKeys"] = connected.remotePublicKeys;
    // Whether a Fernwick login was tried, not whether it was allowed: with no registration for
    // the server nothing was tried, and an agent must not read it as a certificate turned down.
    map["fernwickAttempted"] = certificateAttempted;
    map["fernwickCertAttempted"] = certificateAttempted;
    map["fallbackAuthenticationUsed"] = fallbackUsed;
    return map;
}

// Whether authentication ever succeeded on the client's connection: a connection the server has
// since ended still reports the state it reached.
bool wasAuthenticated(const SshClient& client) {
    auto connection = client.getConnection();
    if (!connection) return false;
    auto future = connection->getAuthenticatedFuture();
    return future && future->isDone() && future->isSuccess();
}

}  // namespace

bool shouldRetryWithoutFernwick(bool fallbackEnabled, bool certificateAttempted, const std::exception_ptr& failure) {
    return fallbackEnabled && certificateAttempted && McpToolset::isAuthenticationFailure(failure);
}

std::filesystem::path knownHostsFile() {
    auto setting = platform::SystemProperties::get(KNOWN_HOSTS_PROPERTY);
    if (isBlank(setting)) setting = platform::getEnv(KNOWN_HOSTS_ENVIRONMENT);
    if (!isBlank(setting)) return *setting;
    const std::filesystem::path home = platform::homeDirectory();
    if (home.empty()) return {};
    return home / client::FirstUseKnownHosts::OWN_DIRECTORY / client::FirstUseKnownHosts::OWN_KNOWN_HOSTS;
}

std::vector<std::filesystem::path> knownHostsFiles() {
    const std::filesystem::path own = knownHostsFile();
    if (own.empty()) return {};
    const std::filesystem::path home = platform::homeDirectory();
    if (home.empty() ||
        own != home / client::FirstUseKnownHosts::OWN_DIRECTORY / client::FirstUseKnownHosts::OWN_KNOWN_HOSTS)
        return {own};
    return {home / client::FirstUseKnownHosts::USER_KNOWN_HOSTS, own};
}

std::optional<std::string> refusedPrivateKeyPath(const std::string& privateKeyPath) {
    return ProgramStatePaths::refusal(privateKeyPath, "privateKeyPath");
}

void allowGatewayForwarding(client::SshClient& client) {
    client.getContext().getForwardingPolicy()->allowGatewayForwarding();
}

std::int32_t sshConnectPort(const Json& arguments) {
    return McpToolsetHelpers::intArgInRange(arguments, "port", SshClient::DEFAULT_PORT, 1, 65535);
}

CallToolResult sshConnect(const Json& args, support::HandleRegistry& registry, fernwick::FernwickService& fernwick) {
    using H = McpToolsetHelpers;
    ConnectArguments arguments;
    arguments.host = *H::stringArg(args, "host", true);
    arguments.port = sshConnectPort(args);
    arguments.username = *H::stringArg(args, "username", true);
    arguments.password = H::stringArg(args, "password", false);
    arguments.privateKeyPath = H::stringArg(args, "privateKeyPath", false);
    if (arguments.privateKeyPath && !isBlank(arguments.privateKeyPath))
        arguments.privateKeyPath = H::localPath(*arguments.privateKeyPath);
    arguments.privateKeyPassphrase = H::stringArg(args, "privateKeyPassphrase", false);
    arguments.keyboardInteractivePassword = H::boolArg(args, "keyboardInteractivePassword", false);
    arguments.connectTimeoutMs = H::intArgInRange(
        args, "connectTimeoutMs", static_cast<std::int32_t>(SshClient::DEFAULT_TIMEOUT_MILLIS), 1, INT32_MAX);
    if (args.is_object() && args.contains("idleConnectionTimeoutSeconds")) {
        // Kept in milliseconds further down, so the seconds must fit a 32-bit count of those.
        arguments.idleConnectionTimeoutSeconds =
            H::intArgInRange(args, "idleConnectionTimeoutSeconds", 0, 0, MAX_SECONDS_IN_MILLIS);
    }
    FernwickArguments certificateLogin;
    certificateLogin.enabled = H::boolArg(args, "fernwickEnabled", true);
    const bool fallbackAuthentication = H::boolArg(args, "fallbackAuthentication", true);
    certificateLogin.server = H::stringArg(args, "fernwickServer", false);
    certificateLogin.ignoreSslTrust = H::boolArg(args, "fernwickIgnoreSslTrust", false);
    certificateLogin.certificateType = H::stringArg(args, "fernwickCertificateType", false);
    certificateLogin.timezone = H::stringArg(args, "fernwickTimezone", false);
    try {
        arguments.addresses = ProgramEndpoints::judgedAddresses(arguments.host, arguments.port, "host");
    } catch (const platform::Exception& e) {
        return H::error("ssh_connect failed: " + std::string(e.what()));
    }

    bool certificateAttempted = false;
    std::exception_ptr failure;
    try {
        auto certificate = fernwickCertificateAuthenticator(fernwick, certificateLogin);
        certificateAttempted = certificate != nullptr;
        Connected connected = connect(arguments, std::move(certificate));
        // A certificate that could not be had, or that the server turned down, leaves the login
        // to the other methods of the same connection; only a second connection is the fallback.
        return H::ok(sshConnectPayload(registry, connected, certificateAttempted, false));
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (!shouldRetryWithoutFernwick(fallbackAuthentication, certificateAttempted, failure)) {
        std::string message = messageOf(failure, "null");
        // A server may let a login without credentials in; when it does not, say what was missing.
        if (!certificateAttempted && isBlank(arguments.password) && isBlank(arguments.privateKeyPath) &&
            McpToolset::isAuthenticationFailure(failure))
            message += ": no password or privateKeyPath was given";
        return H::error("ssh_connect failed: " + message);
    }

    Log::info("The certificate login to {} failed; connecting again without it", arguments.host);
    try {
        Connected connected = connect(arguments, nullptr);
        return H::ok(sshConnectPayload(registry, connected, true, true));
    } catch (const std::exception&) {
        return H::error("ssh_connect failed after Fernwicks fallback: " +
                        messageOf(std::current_exception(), "unknown error"));
    }
}

CallToolResult sshStatus(const Json& args, support::HandleRegistry& registry) {
    const std::string id = *McpToolsetHelpers::stringArg(args, "sshHandle", true);
    std::shared_ptr<SshClient> client = registry.ssh(id);
    if (!client) return McpToolsetHelpers::error("Unknown sshHandle: " + id);
    Json map = Json::object();
    map["sshHandle"] = id;
    map["connected"] = client->isConnected();
    map["authenticated"] = wasAuthenticated(*client);
    map["host"] = client->getHost();
    map["port"] = client->getPort();
    map["remoteIdentification"] = client->getRemoteIdentification();
    return McpToolsetHelpers::ok(map);
}

namespace {

// The defaults in the schemas are what agents are shown; the handlers apply their own to a
// missing value.

constexpr std::string_view SSH_CONNECT_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("host":{"type":"string"},)"
    R"("port":{"type":"integer","default":22},)"
    R"("username":{"type":"string"},)"
    R"("password":{"type":"string"},)"
    R"("privateKeyPath":{"type":"string"},)"
    R"("privateKeyPassphrase":{"type":"string"},)"
    R"("keyboardInteractivePassword":{"type":"boolean","default":false},)"
    R"("connectTimeoutMs":{"type":"integer","default":30000},)"
    R"("idleConnectionTimeoutSeconds":{"type":"integer","minimum":0,)"
    R"("description":"Override the established SSH connection idle timeout in seconds. Use 0 to disable it."},)"
    R"("fernwickEnabled":{"type":"boolean","default":true},)"
    R"("fallbackAuthentication":{"type":"boolean","default":true},)"
    R"("fernwickServer":{"type":"string"},)"
    R"("fernwickIgnoreSslTrust":{"type":"boolean","default":false},)"
    R"("fernwickCertificateType":{"type":"string","default":"ED25519"},)"
    R"("fernwickTimezone":{"type":"string"},)"
    R"("confirm":{"type":"boolean","default":false}},)"
    R"("required":["host","username"]})";

constexpr std::string_view SSH_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"sshHandle":{"type":"string"}},"required":["sshHandle"]})";

}  // namespace

void addSshTools(ToolDeclarations& tools) {
    using support::HandleKind;
    using support::ToolProperties;
    const ToolDeclaration declared[] = {
        {"ssh_connect", "Open an SSH connection and return a handle.", SSH_CONNECT_SCHEMA, ToolProperties{},
         sshConnect},
        {"ssh_status", "Get status for one SSH handle.", SSH_HANDLE_SCHEMA, ToolProperties{.handle = HandleKind::SSH},
         sshStatus},
    };
    tools.insert(tools.end(), std::begin(declared), std::end(declared));
    // ssh_exec is listed with the other ssh_ tools but declared beside its handler.
    addExecTools(tools);
    tools.push_back({"ssh_close", "Close an SSH handle.", SSH_HANDLE_SCHEMA, ToolProperties{.handle = HandleKind::SSH},
                     closeHandler("sshHandle", "ssh", &support::HandleRegistry::closeSsh,
                                  {"closed by ssh_close", "closed by ssh_close on its SSH connection"})});
}

}  // namespace mcp::toolset
