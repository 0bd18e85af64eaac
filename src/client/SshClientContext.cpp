#include "client/SshClientContext.h"

#include <optional>
#include <utility>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/VerifiedKeyExchanges.h"
#include "client/AuthenticationProtocolClient.h"
#include "client/DefaultClientChannelFactory.h"
#include "client/DefaultRemoteForwardRequestHandler.h"
#include "client/FirstUseKnownHosts.h"
#include "client/LocalClientForwardingFactory.h"
#include "client/TransportProtocolClient.h"
#include "client/UnixDomainSocketClientForwardingFactory.h"
#include "client/UnixDomainSocketRemoteForwardRequestHandler.h"
#include "client/components/ClientKeyExchanges.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/logger/ExceptionText.h"
#include "common/logger/Log.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/util/Utils.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace client {

using common::logger::Log;
using common::ssh::components::ComponentFactory;
using common::ssh::components::ComponentManager;

namespace {

ComponentManager& defaultComponentManager() {
    common::ssh::components::jce::JCEComponentManager::install();
    return ComponentManager::getDefaultInstance();
}

brenlow::ssh::VerifiedKeyExchanges& verifiedKeyExchanges() {
    static brenlow::ssh::VerifiedKeyExchanges verified;
    return verified;
}

// A name list as the configuration writes it: names split at commas, white space around them
// dropped.
std::vector<std::string> nameList(const std::string& value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        names.emplace_back(common::util::Utils::trim(std::string_view(value).substr(start, comma - start)));
        start = comma + 1;
    }
    return names;
}

std::int32_t parseInt(const std::string& key, const std::string& value) {
    try {
        std::size_t used = 0;
        long long number = std::stoll(value, &used, 10);
        if (used != value.size() || number < INT32_MIN || number > INT32_MAX) throw std::invalid_argument(value);
        return static_cast<std::int32_t>(number);
    } catch (const std::logic_error&) {
        throw platform::NumberFormatException("For input string: \"" + value + "\" (" + key + ")");
    }
}

std::int64_t parseLong(const std::string& key, const std::string& value) {
    try {
        std::size_t used = 0;
        long long number = std::stoll(value, &used, 10);
        if (used != value.size()) throw std::invalid_argument(value);
        return number;
    } catch (const std::logic_error&) {
        throw platform::NumberFormatException("For input string: \"" + value + "\" (" + key + ")");
    }
}

}  // namespace

SshClientContext::SshClientContext(common::ssh::components::SecurityLevel level)
    : SshClientContext(brenlow::nio::SshEngine::getDefaultInstance(), level) {}

SshClientContext::SshClientContext(brenlow::nio::SshEngine& engine, common::ssh::components::SecurityLevel level)
    : SshClientContext(engine, defaultComponentManager(), level) {}

SshClientContext::SshClientContext(brenlow::nio::SshEngine& engine, ComponentManager& manager,
                                   common::ssh::components::SecurityLevel level)
    : SshContext(manager, level), engine_(engine) {
    // The self-test inside runs before any client field is used.
    initializeComponents();
    setEngine(&engine);
    channelFactory_ = std::make_shared<DefaultClientChannelFactory>();
    // The manager asks them in this order: TCP before unix sockets, for binds here and there.
    getForwardingManager().addForwardingFactory(std::make_shared<LocalClientForwardingFactory>());
    getForwardingManager().addForwardingFactory(std::make_shared<UnixDomainSocketClientForwardingFactory>());
    getForwardingManager().addRemoteForwardRequestHandler(std::make_shared<DefaultRemoteForwardRequestHandler>());
    getForwardingManager().addRemoteForwardRequestHandler(
        std::make_shared<UnixDomainSocketRemoteForwardRequestHandler>());
    hostKeyVerification_ = FirstUseKnownHosts::getDefault();
    configureContext(common::config::AdaptiveConfiguration::getConfiguration(getConfigName()));
}

SshClientContext::~SshClientContext() = default;

std::string SshClientContext::getConfigName() {
    return platform::SystemProperties::get(common::config::AdaptiveConfiguration::CONFIG_NAME_PROPERTY,
                                           common::config::AdaptiveConfiguration::CLIENT_CONFIGURATION);
}

void SshClientContext::configureContext(const common::config::AdaptiveConfiguration& configuration) {
    auto value = [&](std::string_view key) { return configuration.lookup(key, {}); };
    auto integer = [&](std::string_view key, auto apply) {
        if (auto text = value(key)) apply(parseInt(std::string(key), *text));
    };
    auto boolean = [&](std::string_view key, auto apply) {
        if (auto text = value(key)) apply(common::config::AdaptiveConfiguration::parseBoolean(*text));
    };

    if (auto text = value("SoftwareVersionComments")) setSoftwareVersionComments(*text);
    integer("IdleConnectionTimeout", [&](std::int32_t v) { setIdleConnectionTimeoutSeconds(v); });
    integer("IdleAuthenticationTimeout", [&](std::int32_t v) { setIdleAuthenticationTimeoutSeconds(v); });
    integer("KeepAliveInterval", [&](std::int32_t v) { setKeepAliveInterval(v); });
    integer("KeepAliveDataMaxLength", [&](std::int32_t v) { setKeepAliveDataMaxLength(v); });
    boolean("SendIgnorePacketOnIdle", [&](bool v) { setSendIgnorePacketOnIdle(v); });
    integer("MaximumPacketLength", [&](std::int32_t v) { setMaximumPacketLength(static_cast<std::uint32_t>(v)); });
    if (auto text = value("MaxNumBytesBeforeRekey"))
        setKeyExchangeTransferLimit(parseLong("MaxNumBytesBeforeRekey", *text));
    integer("MaxNumPacketsBeforeRekey", [&](std::int32_t v) { setKeyExchangePacketLimit(v); });
    integer("MinDHGroupExchangeKeySize", [&](std::int32_t v) { setMinDHGroupExchangeKeySize(v); });
    integer("PreferredDHGroupExchangeKeySize", [&](std::int32_t v) { setPreferredDHGroupExchangeKeySize(v); });
    integer("MaxDHGroupExchangeKeySize", [&](std::int32_t v) { setMaxDHGroupExchangeKeySize(v); });
    integer("ChannelLimit", [&](std::int32_t v) { setChannelLimit(v); });
    boolean("SHA1SignaturesSupported", [&](bool v) { setSHA1SignaturesSupported(v); });
    integer("CompressionLevel", [&](std::int32_t v) { setCompressionLevel(v); });
    if (auto text = value("Ciphers")) {
        auto names = nameList(*text);
        setPreferredCipherCS(supportedCiphersCS().order(names));
        setPreferredCipherSC(supportedCiphersSC().order(names));
    }
    if (auto text = value("Macs")) {
        auto names = nameList(*text);
        setPreferredMacCS(supportedMacsCS().order(names));
        setPreferredMacSC(supportedMacsSC().order(names));
    }
    if (auto text = value("Kex")) setPreferredKeyExchange(supportedKeyExchanges().order(nameList(*text)));
    if (auto text = value("Compressions")) {
        auto first = nameList(*text).front();
        setPreferredCompressionCS(first);
        setPreferredCompressionSC(first);
    }
    boolean("PreferKeyboardInteractive", [&](bool v) { setPreferKeyboardInteractiveOverPassword(v); });
}

bool SshClientContext::testClientKeyExchangeAlgorithm(const client::components::SshKeyExchangeClientFactory& factory) {
    const auto keys = factory.getKeys();
    const std::string name = keys.empty() ? std::string("<unnamed>") : keys.front();
    try {
        auto instance = factory.create();
        auto digests = defaultComponentManager().supportedDigests();
        const std::string hash = instance->getHashAlgorithm();
        if (!digests.contains(hash))
            throw platform::IllegalStateException("Hash algorithm " + hash + " is not supported");
        instance->test();
        Log::info("   {} (client) will be supported using JCE Provider {}", name, instance->getProvider());
        return true;
    } catch (const std::exception& failure) {
        Log::info("   {} (client) will not be supported: {}", name, failure.what());
        return false;
    }
}

void SshClientContext::configureKeyExchanges() {
    setKeyExchanges(verifiedKeyExchanges().copy([this] {
        Log::info("Initializing client key exchanges");
        ComponentFactory<brenlow::ssh::SshKeyExchange> tested(&getComponentManager());
        for (const auto& factory : client::components::registeredClientKeyExchanges()) {
            if (testClientKeyExchangeAlgorithm(*factory)) tested.add(factory);
        }
        return tested;
    }));
}

std::shared_ptr<brenlow::nio::ProtocolEngine> SshClientContext::createEngine(
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future) {
    auto transport = std::make_shared<TransportProtocolClient>(*this, std::move(future));
    std::lock_guard lock(mutex_);
    transport_ = transport;
    return transport;
}

void SshClientContext::keysExchanged(bool firstKeyExchange) {
    if (!firstKeyExchange) return;
    auto transport = getTransport();
    if (!transport) throw platform::IllegalStateException("The client context has no transport");
    auto authentication = std::make_shared<AuthenticationProtocolClient>(transport, *this, getUsername());
    {
        std::lock_guard lock(mutex_);
        authenticationClient_ = authentication;
    }
    transport->startService(authentication);
}

brenlow::ssh::ConnectionManager& SshClientContext::getConnectionManager() {
    return clientConnectionManager();
}

brenlow::ssh::ConnectionManager& SshClientContext::clientConnectionManager() {
    // Never destroyed: a pool thread may still be finishing a connection's last task (which logs
    // through the manager) while the process exits. Its connection logs are flushed line by line
    // and closed by their shutdown hooks, so nothing is lost by skipping its destructor.
    static auto* const manager = new brenlow::ssh::ConnectionManager(std::string(CLIENT_MANAGER_NAME));
    return *manager;
}

bool SshClientContext::awaitClosingConnections(std::int64_t maxMillis) {
    return clientConnectionManager().awaitNoConnections(maxMillis);
}

std::string SshClientContext::getSupportedPublicKeys() {
    return listPublicKeys(supportedPublicKeys().toArray());
}

std::string SshClientContext::getUsername() const {
    std::lock_guard lock(mutex_);
    return username_;
}
void SshClientContext::setUsername(std::string username) {
    std::lock_guard lock(mutex_);
    username_ = std::move(username);
}
bool SshClientContext::isPreferKeyboardInteractiveOverPassword() const {
    std::lock_guard lock(mutex_);
    return preferKeyboardInteractive_;
}
void SshClientContext::setPreferKeyboardInteractiveOverPassword(bool prefer) {
    std::lock_guard lock(mutex_);
    preferKeyboardInteractive_ = prefer;
}
void SshClientContext::addStateListener(std::shared_ptr<ClientStateListener> listener) {
    std::lock_guard lock(mutex_);
    if (listener) stateListeners_.push_back(std::move(listener));
}
std::vector<std::shared_ptr<ClientStateListener>> SshClientContext::getStateListeners() const {
    std::lock_guard lock(mutex_);
    return stateListeners_;
}
void SshClientContext::addPresetAuthenticator(std::shared_ptr<ClientAuthenticator> authenticator) {
    std::lock_guard lock(mutex_);
    if (authenticator) presetAuthenticators_.push_back(std::move(authenticator));
}
std::vector<std::shared_ptr<ClientAuthenticator>> SshClientContext::getPresetAuthenticators() const {
    std::lock_guard lock(mutex_);
    return presetAuthenticators_;
}
std::shared_ptr<HostKeyVerification> SshClientContext::getHostKeyVerification() const {
    std::lock_guard lock(mutex_);
    return hostKeyVerification_;
}
void SshClientContext::setHostKeyVerification(std::shared_ptr<HostKeyVerification> verification) {
    std::lock_guard lock(mutex_);
    hostKeyVerification_ = std::move(verification);
}
std::shared_ptr<brenlow::ssh::ChannelFactory> SshClientContext::getChannelFactory() const {
    std::lock_guard lock(mutex_);
    return channelFactory_;
}
void SshClientContext::setChannelFactory(std::shared_ptr<brenlow::ssh::ChannelFactory> factory) {
    std::lock_guard lock(mutex_);
    channelFactory_ = std::move(factory);
}
std::shared_ptr<TransportProtocolClient> SshClientContext::getTransport() const {
    std::lock_guard lock(mutex_);
    return transport_.lock();
}
std::shared_ptr<AuthenticationProtocolClient> SshClientContext::getAuthenticationClient() const {
    std::lock_guard lock(mutex_);
    return authenticationClient_.lock();
}

}  // namespace client
