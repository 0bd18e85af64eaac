/*
 * Supplies server transports with tested key exchanges, host keys by algorithm name, policies,
 * listeners and the channel factory. Construction runs the component setup, self-test included,
 * and then files the default policies and forwarding factories. Host keys enter through
 * addHostKey, which may file an RSA pair under extra names; getSupportedPublicKeys then limits the
 * offer to names held, and getHostKey hands the negotiated pair to a transport. Host keys, future
 * host keys and settings have separate mutexes, and getters of guarded data return copies. The
 * connection manager and the tested exchanges are shared by the whole process.
 */
#include "server/SshServerContext.h"

#include <algorithm>
#include <optional>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/VerifiedKeyExchanges.h"
#include "common/config/AdaptiveConfiguration.h"
#include "common/logger/Log.h"
#include "common/publickey/SshKeyUtils.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/ssh/components/jce/SshRsaPublicKey.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "server/DefaultAuthenticationMechanismFactory.h"
#include "server/DefaultPublicKeyAuthenticationVerifier.h"
#include "server/DefaultServerChannelFactory.h"
#include "server/RemoteForwardingFactory.h"
#include "server/ServerConnectionStateListener.h"
#include "server/TransportProtocolServer.h"
#include "server/UnixDomainSocketServerForwardingFactory.h"
#include "server/components/ServerKeyExchanges.h"

namespace server {

using common::logger::Log;
using common::ssh::components::ComponentFactory;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshKeyPair;

namespace {

// The JCE manager is installed before the default instance is asked for, and this order is
// repeated on every call, so no caller depends on an earlier one having done it.
ComponentManager& defaultComponentManager() {
    common::ssh::components::jce::JCEComponentManager::install();
    return ComponentManager::getDefaultInstance();
}

// Built on first use, which C++ makes thread-safe for a local static, and shared by every context
// so that they all draw on one set of test results.
brenlow::ssh::VerifiedKeyExchanges& verifiedKeyExchanges() {
    static brenlow::ssh::VerifiedKeyExchanges verified;
    return verified;
}

using Entries = std::vector<std::pair<std::string, SshKeyPair>>;

// The caller must hold the mutex of the list it passes. The iterator is good only under that lock
// and until the next insertion, which may move the vector's storage.
Entries::const_iterator findEntry(const Entries& entries, std::string_view name) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == name; });
}

// One RSA key can sign under all three names: the SHA-2 names select the signature hash, not a
// different kind of key.
constexpr std::string_view SSH_RSA = "ssh-rsa";
constexpr std::string_view RSA_SHA2_256 = "rsa-sha2-256";
constexpr std::string_view RSA_SHA2_512 = "rsa-sha2-512";

}  // namespace

// Component setup is called from this body, not left to the base constructor, because a virtual
// call made during base construction would not reach this class's configureKeyExchanges.
SshServerContext::SshServerContext(brenlow::nio::SshEngine& engine, ComponentManager& manager,
                                   common::ssh::components::SecurityLevel level)
    : SshContext(manager, level), engine_(engine) {
    // The self-test inside runs before any server field is used.
    initializeComponents();
    // The engine is kept twice: engine_ answers getServerEngine, while the base's pointer is what
    // a transport reads the connection limit through at admission.
    setEngine(&engine);
    setPolicy(std::make_shared<DefaultPublicKeyAuthenticationVerifier>());
    setAuthenticationMechanismFactory(std::make_shared<DefaultAuthenticationMechanismFactory>());
    // Written without settingsMutex_, since no other thread can see the context before its
    // constructor ends.
    channelFactory_ = std::make_shared<DefaultServerChannelFactory>();
    // The manager asks its factories in this order; each serves one protocol.
    getForwardingManager().addForwardingFactory(std::make_shared<UnixDomainSocketServerForwardingFactory>());
    getForwardingManager().addForwardingFactory(std::make_shared<RemoteForwardingFactory>());
}

SshServerContext::SshServerContext(brenlow::nio::SshEngine& engine, common::ssh::components::SecurityLevel level)
    : SshServerContext(engine, defaultComponentManager(), level) {}

SshServerContext::~SshServerContext() = default;

// The names are settled when a key is added: a later change to the supported list does not revisit
// keys already held. If the context supports rsa-sha2-512 but not rsa-sha2-256, an "ssh-rsa" pair
// yields one derived entry and so ends up under two names.
std::vector<std::pair<std::string, SshKeyPair>> SshServerContext::derivedRsaPairs(const SshKeyPair& pair) {
    std::vector<std::pair<std::string, SshKeyPair>> derived;
    const auto& publicKey = pair.getPublicKey();
    if (!publicKey || publicKey->getAlgorithm() != SSH_RSA) return derived;
    // The algorithm name alone is not enough; a key of another class that reports "ssh-rsa" gets
    // no derived entries.
    if (!dynamic_cast<const common::ssh::components::jce::SshRsaPublicKey*>(publicKey.get())) return derived;
    if (supportedPublicKeys().contains(RSA_SHA2_256))
        derived.emplace_back(RSA_SHA2_256, common::publickey::SshKeyUtils::makeRSAWithSHA256Signature(pair));
    if (supportedPublicKeys().contains(RSA_SHA2_512))
        derived.emplace_back(RSA_SHA2_512, common::publickey::SshKeyUtils::makeRSAWithSHA512Signature(pair));
    return derived;
}

void SshServerContext::addHostKey(const SshKeyPair& pair) {
    if (!pair.getPublicKey()) throw platform::IOException("A host key must include its public key");
    const std::string name = pair.getPublicKey()->getAlgorithm();
    // Derived before the lock is taken, because this calls into the component list and the key
    // utilities.
    auto derived = derivedRsaPairs(pair);
    bool replaced = false;
    {
        std::lock_guard lock(hostKeysMutex_);
        auto it = std::find_if(hostKeys_.begin(), hostKeys_.end(), [&](const auto& e) { return e.first == name; });
        if (it != hostKeys_.end()) {
            // Overwriting in place keeps one entry per name, which the first-match lookup in
            // findEntry relies on.
            it->second = pair;
            replaced = true;
        } else {
            hostKeys_.emplace_back(name, pair);
        }
        // A derived name already held keeps its own pair.
        for (auto& [derivedName, derivedPair] : derived) {
            if (findEntry(hostKeys_, derivedName) == hostKeys_.end())
                hostKeys_.emplace_back(derivedName, std::move(derivedPair));
        }
    }
    if (replaced) Log::warn("The server already has a {} key configured.", name);
}

// Entries are replaced but never removed, so a name that was offered to a client can still be
// resolved when its key exchange starts.
SshKeyPair SshServerContext::getHostKey(std::string_view name) const {
    std::lock_guard lock(hostKeysMutex_);
    auto it = findEntry(hostKeys_, name);
    if (it == hostKeys_.end())
        throw platform::IOException("The server does not have a " + std::string(name) + " key configured");
    // The copy is made while the lock is held; a reference could be left dangling by another
    // thread's addHostKey.
    return it->second;
}

bool SshServerContext::isHostKeySupported(std::string_view name) const {
    std::lock_guard lock(hostKeysMutex_);
    return findEntry(hostKeys_, name) != hostKeys_.end();
}

void SshServerContext::addFutureHostKey(const SshKeyPair& pair) {
    if (!pair.getPublicKey() || !pair.getPrivateKey())
        throw platform::IOException("Future host key must include both public and private key components");
    const std::string name = pair.getPublicKey()->getAlgorithm();
    auto derived = derivedRsaPairs(pair);
    // Held across all the checks and insertions, so two threads adding the same algorithm cannot
    // both find it free.
    std::lock_guard lock(futureHostKeysMutex_);
    if (findEntry(futureHostKeys_, name) != futureHostKeys_.end())
        throw platform::IOException("A future host key for algorithm " + name + " is already configured");
    futureHostKeys_.emplace_back(name, pair);
    for (auto& [derivedName, derivedPair] : derived) {
        if (findEntry(futureHostKeys_, derivedName) != futureHostKeys_.end())
            throw platform::IOException("A future host key for algorithm " + derivedName + " is already configured");
        futureHostKeys_.emplace_back(derivedName, std::move(derivedPair));
    }
}

// One RSA key can appear up to three times, once for each name it was filed under; the names
// themselves are not returned.
std::vector<SshKeyPair> SshServerContext::getFutureHostKeys() const {
    std::lock_guard lock(futureHostKeysMutex_);
    std::vector<SshKeyPair> pairs;
    pairs.reserve(futureHostKeys_.size());
    for (const auto& entry : futureHostKeys_)
        pairs.push_back(entry.second);
    return pairs;
}

// Only support is checked, not whether a host key is held. A preferred name without a key moves to
// the front here but is still left out by getSupportedPublicKeys.
void SshServerContext::setPreferredPublicKey(std::string_view name) {
    if (!supportedPublicKeys().contains(name)) throw platform::IOException(std::string(name) + " is not supported");
    setPublicKeyPreferredPosition(name, 0);
}

// Preference order comes from the supported list, not from the order keys were added. With
// "ssh-ed25519,rsa-sha2-512,ssh-rsa" offered and only an RSA pair held under the last two names,
// the first comma is at 11, that name is skipped, start becomes 12, and the result is
// "rsa-sha2-512,ssh-rsa".
std::string SshServerContext::getSupportedPublicKeys() {
    // The delimited list leaves out what the component manager disables.
    const std::string offered = supportedPublicKeys().createDelimitedList("");
    std::string list;
    std::size_t start = 0;
    while (start < offered.size()) {
        auto comma = offered.find(',', start);
        // The last name has no comma after it, so the end of the text stands in for one; start
        // then passes the size and the loop ends.
        if (comma == std::string::npos) comma = offered.size();
        const std::string name = offered.substr(start, comma - start);
        start = comma + 1;
        if (!isHostKeySupported(name)) continue;
        if (!list.empty()) list += ",";
        list += name;
    }
    return list;
}

bool SshServerContext::testServerKeyExchangeAlgorithm(const std::string& name,
                                                      const server::components::SshKeyExchangeServerFactory& factory) {
    try {
        auto instance = factory.create();
        const std::string hash = instance->getHashAlgorithm();
        // The exception thrown for a missing digest is caught below, so it is logged and answered
        // like a failed test. The digest is looked up in the process-wide manager, as this static
        // method has no context.
        if (!defaultComponentManager().supportedDigests().contains(hash))
            throw platform::IllegalStateException("Hash algorithm " + hash + " is not supported");
        instance->test();
        Log::info("   {} (server) will be supported using JCE Provider {}", name, instance->getProvider());
        return true;
    } catch (const std::exception& failure) {
        Log::info("   {} (server) will not be supported: {}", name, failure.what());
        return false;
    }
}

// An exchange that fails its test is left out of the list rather than failing the setup.
void SshServerContext::configureKeyExchanges() {
    setKeyExchanges(verifiedKeyExchanges().copy([this] {
        Log::info("Initializing server key exchanges");
        ComponentFactory<brenlow::ssh::SshKeyExchange> tested(&getComponentManager());
        for (const auto& factory : server::components::registeredServerKeyExchanges()) {
            const auto keys = factory->getKeys();
            // The name serves only the log line; a factory without keys is still tested, and one
            // with several is logged under its first.
            const std::string name = keys.empty() ? std::string("<unnamed>") : keys.front();
            if (testServerKeyExchangeAlgorithm(name, *factory)) tested.add(factory);
        }
        return tested;
    }));
}

// The transport receives a plain reference and takes shared ownership itself in its constructor,
// where shared_from_this works only if a shared_ptr already owns this context.
std::shared_ptr<brenlow::nio::ProtocolEngine> SshServerContext::createEngine(
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> future) {
    return std::make_shared<TransportProtocolServer>(*this, std::move(future));
}

std::string SshServerContext::getConfigName() {
    return platform::SystemProperties::get(common::config::AdaptiveConfiguration::CONFIG_NAME_PROPERTY,
                                           common::config::AdaptiveConfiguration::SERVER_CONFIGURATION);
}

// Every server context answers the same manager, so the count a transport compares with the
// connection limit covers the connections of all contexts, not just its own.
brenlow::ssh::ConnectionManager& SshServerContext::getConnectionManager() {
    return serverConnectionManager();
}

brenlow::ssh::ConnectionManager& SshServerContext::serverConnectionManager() {
    // Never destroyed: a pool thread may still be finishing a connection's last task (which logs
    // through the manager) while the process exits. Its connection logs are flushed line by line
    // and closed by their shutdown hooks, so nothing is lost by skipping its destructor.
    static auto* const manager = new brenlow::ssh::ConnectionManager(std::string(SERVER_MANAGER_NAME));
    return *manager;
}

std::int32_t SshServerContext::getMaxDHGroupExchangeSize() const {
    std::lock_guard lock(settingsMutex_);
    return maxDHGroupExchangeSize_;
}

void SshServerContext::setMaxDHGroupExchangeSize(std::int32_t bits) {
    std::lock_guard lock(settingsMutex_);
    maxDHGroupExchangeSize_ = bits;
}

// The fallback factory is constructed on each call, even when a policy is already filed and it
// goes unused.
std::shared_ptr<AuthenticationMechanismFactory> SshServerContext::getAuthenticationMechanismFactory() {
    return getPolicy<AuthenticationMechanismFactory>(std::make_shared<DefaultAuthenticationMechanismFactory>());
}

void SshServerContext::setAuthenticationMechanismFactory(std::shared_ptr<AuthenticationMechanismFactory> factory) {
    setPolicy(std::move(factory));
}

void SshServerContext::addStateListener(std::shared_ptr<ServerConnectionStateListener> listener) {
    // Refused here because transports dereference each listener without checking it.
    if (!listener) throw platform::NullPointerException("listener");
    std::lock_guard lock(settingsMutex_);
    stateListeners_.push_back(std::move(listener));
}

// Removes every entry for this pointer, so a listener added twice, and therefore told twice, is
// gone after one call.
void SshServerContext::removeStateListener(const std::shared_ptr<ServerConnectionStateListener>& listener) {
    std::lock_guard lock(settingsMutex_);
    std::erase(stateListeners_, listener);
}

// Transports call listeners from this copy with no lock held, so a listener may add or remove
// listeners from its own callback. One removed during a round may still be told in that round.
std::vector<std::shared_ptr<ServerConnectionStateListener>> SshServerContext::getStateListeners() const {
    std::lock_guard lock(settingsMutex_);
    return stateListeners_;
}

std::shared_ptr<DefaultServerChannelFactory> SshServerContext::getChannelFactory() const {
    std::lock_guard lock(settingsMutex_);
    return channelFactory_;
}

void SshServerContext::setChannelFactory(std::shared_ptr<DefaultServerChannelFactory> factory) {
    // The default is built before locking, which keeps its constructor outside the mutex. Callers
    // that already fetched the earlier factory keep it alive through their own pointer.
    if (!factory) factory = std::make_shared<DefaultServerChannelFactory>();
    std::lock_guard lock(settingsMutex_);
    channelFactory_ = std::move(factory);
}

}  // namespace server
