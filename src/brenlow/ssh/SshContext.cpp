#include "brenlow/ssh/SshContext.h"

#include <exception>
#include <utility>

#include "brenlow/nio/DefaultSocketConnectionFactory.h"
#include "brenlow/ssh/ForwardingManager.h"
#include "brenlow/ssh/GlobalRequestHandler.h"
#include "common/events/EventListener.h"
#include "common/forwarding/ForwardingPolicy.h"
#include "common/ssh/SshException.h"
#include "common/ssh/compression/CompressionRegistry.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

using common::ssh::components::ComponentFactory;
using common::ssh::components::ComponentManager;
using common::ssh::components::SecurityLevel;

SshContext::SshContext(ComponentManager& manager, SecurityLevel level)
    : componentManager_(manager),
      securityLevel_(level),
      locale_(std::locale()),
      socketConnectionFactory_(std::make_shared<brenlow::nio::DefaultSocketConnectionFactory>()),
      forwardingManager_(std::make_unique<ForwardingManager>()),
      ciphersCS_(&manager),
      ciphersSC_(&manager),
      macsCS_(&manager),
      macsSC_(&manager),
      compressionsCS_(&manager),
      compressionsSC_(&manager),
      publicKeys_(&manager),
      keyExchanges_(&manager) {}

SshContext::~SshContext() = default;

void SshContext::initializeComponents() {
    {
        std::lock_guard lock(settingsMutex_);
        if (componentsInitialized_) throw platform::IllegalStateException("SshContext components already initialized");
        componentsInitialized_ = true;
    }

    keyExchanges_ = ComponentFactory<SshKeyExchange>(&componentManager_);
    configureKeyExchanges();
    // A role without key exchanges (a test context) has nothing to filter; the filter would
    // report the empty registry as a failure.
    if (!keyExchanges_.toArray().empty()) keyExchanges_.configureSecurityLevel(securityLevel_);

    // Copies of the process-wide registries, not of the given manager's: the given manager only
    // binds what the context builds itself.
    auto& defaults = ComponentManager::getInstance();
    ciphersCS_ = defaults.supportedSsh2CiphersCS();
    ciphersCS_.configureSecurityLevel(securityLevel_);
    ciphersSC_ = defaults.supportedSsh2CiphersSC();
    ciphersSC_.configureSecurityLevel(securityLevel_);
    macsCS_ = defaults.supportedHMacsCS();
    macsCS_.configureSecurityLevel(securityLevel_);
    macsSC_ = defaults.supportedHMacsSC();
    macsSC_.configureSecurityLevel(securityLevel_);
    publicKeys_ = defaults.supportedPublicKeys();
    publicKeys_.configureSecurityLevel(securityLevel_);

    try {
        compressionsCS_ = common::ssh::compression::CompressionRegistry::newRegistry(&componentManager_);
        compressionsSC_ = common::ssh::compression::CompressionRegistry::newRegistry(&componentManager_);
    } catch (const std::exception& e) {
        std::string message = e.what();
        if (message.empty()) message = platform::typeName(e);
        throw platform::IOException(message, std::current_exception());
    }

    setSocketKeepAlive(true);
    setSocketTcpNoDelay(true);
}

void SshContext::setKeyExchanges(ComponentFactory<SshKeyExchange> keyExchanges) {
    keyExchanges_ = std::move(keyExchanges);
}

std::string SshContext::getPreferredCipherCS() const {
    std::lock_guard lock(settingsMutex_);
    return preferredCipherCS_;
}

void SshContext::setPreferredCipherCS(std::string_view name) {
    std::lock_guard lock(settingsMutex_);
    preferredCipherCS_ = name;
}

std::string SshContext::getPreferredCipherSC() const {
    std::lock_guard lock(settingsMutex_);
    return preferredCipherSC_;
}

void SshContext::setPreferredCipherSC(std::string_view name) {
    std::lock_guard lock(settingsMutex_);
    preferredCipherSC_ = name;
}

std::string SshContext::getPreferredMacCS() const {
    std::lock_guard lock(settingsMutex_);
    return preferredMacCS_;
}

void SshContext::setPreferredMacCS(std::string_view name) {
    std::lock_guard lock(settingsMutex_);
    preferredMacCS_ = name;
}

std::string SshContext::getPreferredMacSC() const {
    std::lock_guard lock(settingsMutex_);
    return preferredMacSC_;
}

void SshContext::setPreferredMacSC(std::string_view name) {
    std::lock_guard lock(settingsMutex_);
    preferredMacSC_ = name;
}

std::string SshContext::getPreferredCompressionCS() const {
    std::lock_guard lock(settingsMutex_);
    return preferredCompressionCS_;
}

void SshContext::setPreferredCompressionCS(std::string_view name) {
    if (!compressionsCS_.contains(name)) throw platform::IOException(std::string(name) + " is not supported");
    std::lock_guard lock(settingsMutex_);
    preferredCompressionCS_ = name;
}

std::string SshContext::getPreferredCompressionSC() const {
    std::lock_guard lock(settingsMutex_);
    return preferredCompressionSC_;
}

void SshContext::setPreferredCompressionSC(std::string_view name) {
    if (!compressionsSC_.contains(name)) throw platform::IOException(std::string(name) + " is not supported");
    std::lock_guard lock(settingsMutex_);
    preferredCompressionSC_ = name;
}

std::string SshContext::getPreferredPublicKey() const {
    std::lock_guard lock(settingsMutex_);
    return preferredPublicKey_;
}

void SshContext::setPreferredPublicKeyName(std::string_view name) {
    std::lock_guard lock(settingsMutex_);
    preferredPublicKey_ = name;
}

std::string SshContext::getPreferredKeyExchange() const {
    std::lock_guard lock(settingsMutex_);
    return preferredKeyExchange_;
}

void SshContext::setPreferredKeyExchange(std::string_view name) {
    std::lock_guard lock(settingsMutex_);
    preferredKeyExchange_ = name;
}

std::string SshContext::getSoftwareVersionComments() const {
    std::string comments;
    {
        std::lock_guard lock(settingsMutex_);
        comments = softwareVersionComments_;
    }
    if (extendedIdentificationSanitization_.load()) {
        for (char& c : comments)
            if (c == ' ' || c == '-') c = '_';
    }
    return comments;
}

void SshContext::setSoftwareVersionComments(std::string_view comments) {
    std::lock_guard lock(settingsMutex_);
    softwareVersionComments_ = comments;
}

void SshContext::setKeyExchangeTransferLimit(std::int64_t bytes) {
    if (bytes < MINIMUM_BYTES_BEFORE_REKEY)
        throw platform::IllegalArgumentException(
            "The minimum number of bytes allowed between key exchange is 1MB (1024000 bytes)");
    maxNumBytesBeforeRekey_.store(bytes);
}

void SshContext::setKeyExchangePacketLimit(std::int32_t packets) {
    if (packets < MINIMUM_PACKETS_BEFORE_REKEY)
        throw platform::IllegalArgumentException("The minimum number of packets allowed between key exchanges is 100");
    maxNumPacketsBeforeRekey_.store(packets);
}

void SshContext::setPublicKeyPreferredPosition(std::string_view name, std::size_t position) {
    auto first = publicKeys_.changePositionofAlgorithm(name, position);
    std::lock_guard lock(settingsMutex_);
    preferredPublicKey_ = std::move(first);
}

std::string SshContext::listPublicKeys(const std::vector<std::string>& names) const {
    const std::string preferred = getPreferredPublicKey();
    std::string list;
    for (const auto& name : names) {
        if (name == preferred) {
            list = list.empty() ? name : name + "," + list;
        } else {
            if (!list.empty()) list.push_back(',');
            list += name;
        }
    }
    return list;
}

std::shared_ptr<common::forwarding::ForwardingPolicy> SshContext::getForwardingPolicy() {
    return getPolicy<common::forwarding::ForwardingPolicy>();
}

void SshContext::setConnectionListener(std::shared_ptr<common::events::EventListener> listener) {
    std::lock_guard lock(settingsMutex_);
    connectionListener_ = std::move(listener);
}

void SshContext::addGlobalRequestHandler(const std::shared_ptr<GlobalRequestHandler>& handler) {
    if (!handler) return;
    auto names = handler->supportedRequests();
    std::lock_guard lock(settingsMutex_);
    for (auto& name : names)
        globalRequestHandlers_[name] = handler;
}

std::shared_ptr<GlobalRequestHandler> SshContext::getGlobalRequestHandler(std::string_view name) const {
    std::lock_guard lock(settingsMutex_);
    auto it = globalRequestHandlers_.find(name);
    return it == globalRequestHandlers_.end() ? nullptr : it->second;
}

std::shared_ptr<common::events::EventListener> SshContext::getConnectionListener() const {
    std::lock_guard lock(settingsMutex_);
    return connectionListener_;
}

std::shared_ptr<brenlow::nio::SocketConnectionFactory> SshContext::getSocketConnectionFactory() {
    return socketConnectionFactory_;
}

void SshContext::shutdown() {
    common::ssh::ProtocolContext::shutdownExecutorService();
}

}  // namespace brenlow::ssh
