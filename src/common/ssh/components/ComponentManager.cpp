#include "common/ssh/components/ComponentManager.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "common/logger/Log.h"
#include "platform/Errors.h"
#include "platform/Properties.h"

namespace common::ssh::components {

using common::logger::Log;

namespace {

// Held while the process-wide manager is made and initialised.
std::mutex& processLock() {
    static std::mutex lock;
    return lock;
}

// The thread initialising the process-wide manager, while it does. The registration hooks reach
// getInstance again on that thread and are handed the manager being initialised without the lock,
// which that thread holds.
std::atomic<std::thread::id>& initialisingThread() {
    static std::atomic<std::thread::id> id;
    return id;
}

// Leaky on purpose: the manager must outlive every registry copy, including ones used while
// static objects are torn down at exit.
ComponentManager*& processInstance() {
    static ComponentManager* instance = nullptr;
    return instance;
}

ComponentManager::DefaultFactory& defaultFactory() {
    static ComponentManager::DefaultFactory factory;
    return factory;
}

}  // namespace

namespace detail {
bool isDisabledBy(const ComponentManager* manager, std::string_view name) {
    return manager != nullptr && manager->isDisabled(name);
}
}  // namespace detail

ComponentManager::ComponentManager()
    : disabled_{"ssh-dss"},
      ssh2ciphersSC_(this),
      ssh2ciphersCS_(this),
      hmacsCS_(this),
      hmacsSC_(this),
      publicKeys_(this),
      digests_(this) {}

ComponentManager& ComponentManager::getInstance() {
    // Only this thread sets the instance it then reads here, so no lock is needed for it.
    if (initialisingThread().load() == std::this_thread::get_id()) return *processInstance();
    std::scoped_lock lock(processLock());
    auto& instance = processInstance();
    if (instance != nullptr) return *instance;
    auto& factory = defaultFactory();
    if (!factory) throw platform::IllegalStateException("No default component manager has been installed");
    std::unique_ptr<ComponentManager> created = factory();
    if (!created) throw platform::IllegalStateException("The default component manager factory returned nothing");
    // Stored before initialisation so that the registration hooks, which run on this thread,
    // see the manager being initialised.
    instance = created.get();
    initialisingThread().store(std::this_thread::get_id());
    try {
        created->init();
    } catch (...) {
        initialisingThread().store({});
        instance = nullptr;
        throw;
    }
    initialisingThread().store({});
    return *created.release();
}

void ComponentManager::setDefaultFactory(DefaultFactory factory) {
    if (initialisingThread().load() == std::this_thread::get_id())
        throw platform::IllegalStateException("The process-wide component manager has already been created");
    std::scoped_lock lock(processLock());
    if (processInstance() != nullptr)
        throw platform::IllegalStateException("The process-wide component manager has already been created");
    defaultFactory() = std::move(factory);
}

bool ComponentManager::isDisabled(std::string_view name) const {
    return disabled_.contains(name);
}

bool ComponentManager::isEnabled(bool enabledByDefault, std::string_view name) const {
    std::string property = "disable." + std::string(name);
    if (platform::SystemProperties::instance().contains(property)) {
        Log::debug("   {} WILL NOT be supported because it has been explicitly disabled by a system property", name);
        return false;
    }
    if (!enabledByDefault) {
        Log::debug(
            "   {} WILL NOT be supported because it has been disabled by default by the vendor. It may be "
            "re-enabled programatically.",
            name);
        return false;
    }
    return true;
}

void ComponentManager::init() {
    Log::info("Initializing SSH2 server->client ciphers");
    ssh2ciphersSC_ = ComponentFactory<SshCipher>(this);
    initializeSsh2CipherFactory(ssh2ciphersSC_);

    Log::info("Initializing SSH2 client->server ciphers");
    ssh2ciphersCS_ = ComponentFactory<SshCipher>(this);
    initializeSsh2CipherFactory(ssh2ciphersCS_);

    Log::info("Initializing SSH2 server->client HMACs");
    hmacsSC_ = ComponentFactory<SshHmac>(this);
    initializeHmacFactory(hmacsSC_);

    Log::info("Initializing SSH2 client->server HMACs");
    hmacsCS_ = ComponentFactory<SshHmac>(this);
    initializeHmacFactory(hmacsCS_);

    Log::info("Initializing public keys");
    publicKeys_ = ComponentFactory<SshPublicKey>(this);
    initializePublicKeyFactory(publicKeys_);

    Log::info("Initializing digests");
    digests_ = ComponentFactory<Digest>(this);
    initializeDigestFactory(digests_);

    Log::info("Initializing Secure Random Number Generator");
    // The value is discarded: drawing it makes the generator seed itself now rather than on a
    // connection's first key exchange.
    getRND()->nextInt();
}

}  // namespace common::ssh::components
