#pragma once
// A concrete SshContext for tests, over the process-wide default component manager (the JCE
// manager, installed here when nothing else was). Tests make their transports themselves, so
// createEngine throws.
//
// Key exchanges: the installer given to the constructor (or, when none is, the one set with
// setDefaultKeyExchanges) is handed an empty registry bound to the manager and adds the key
// exchanges the test wants; without either the context has none.
//   TestSshContext context(SecurityLevel::WEAK, false, [](auto& kex) { kex.add(myFactory); });
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "brenlow/nio/ProtocolEngine.h"
#include "brenlow/ssh/SshContext.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "platform/Errors.h"

namespace brenlow::ssh::test {

class TestSshContext : public SshContext {
public:
    using KeyExchangeInstaller = std::function<void(common::ssh::components::ComponentFactory<SshKeyExchange>&)>;

    explicit TestSshContext(common::ssh::components::SecurityLevel level = common::ssh::components::SecurityLevel::WEAK,
                            bool serverMode = false, KeyExchangeInstaller installer = {})
        : SshContext(defaultManager(), level), serverMode_(serverMode), installer_(std::move(installer)) {
        if (!installer_) installer_ = defaultInstaller();
        initializeComponents();
    }

    // The installer contexts made without one use from now on; an empty one clears it.
    static void setDefaultKeyExchanges(KeyExchangeInstaller installer) {
        std::lock_guard lock(defaultsMutex());
        defaultInstallerSlot() = std::move(installer);
    }

    bool isServerMode() const noexcept { return serverMode_; }

    std::string getConfigName() override { return "ssh.cfg"; }

    // Not owned; it must outlive the context's use of it. Null clears it.
    void setConnectionManager(ConnectionManager* manager) {
        std::lock_guard lock(mutex_);
        connectionManager_ = manager;
    }
    ConnectionManager& getConnectionManager() override {
        std::lock_guard lock(mutex_);
        if (!connectionManager_) throw platform::IllegalStateException("TestSshContext has no connection manager");
        return *connectionManager_;
    }

    void setSupportedPublicKeys(std::string names) {
        std::lock_guard lock(mutex_);
        supportedPublicKeys_ = std::move(names);
    }
    std::string getSupportedPublicKeys() override {
        std::lock_guard lock(mutex_);
        return supportedPublicKeys_;
    }

    std::shared_ptr<brenlow::nio::ProtocolEngine> createEngine(
        std::shared_ptr<brenlow::nio::ConnectRequestFuture>) override {
        throw platform::UnsupportedOperationException("TestSshContext does not create transports");
    }

    // Open for tests: the server context's preferred-key setter and the engine link.
    void setPreferredPublicKeyForTest(std::string_view name) { setPreferredPublicKeyName(name); }
    using SshContext::setEngine;

protected:
    void configureKeyExchanges() override {
        common::ssh::components::ComponentFactory<SshKeyExchange> keyExchanges(&getComponentManager());
        if (installer_) installer_(keyExchanges);
        setKeyExchanges(std::move(keyExchanges));
    }

private:
    static common::ssh::components::ComponentManager& defaultManager() {
        common::ssh::components::jce::JCEComponentManager::install();
        return common::ssh::components::ComponentManager::getInstance();
    }
    static std::mutex& defaultsMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static KeyExchangeInstaller& defaultInstallerSlot() {
        static KeyExchangeInstaller installer;
        return installer;
    }
    static KeyExchangeInstaller defaultInstaller() {
        std::lock_guard lock(defaultsMutex());
        return defaultInstallerSlot();
    }

    const bool serverMode_;
    KeyExchangeInstaller installer_;
    mutable std::mutex mutex_;
    ConnectionManager* connectionManager_ = nullptr;
    std::string supportedPublicKeys_ = "ssh-ed25519";
};

}  // namespace brenlow::ssh::test
