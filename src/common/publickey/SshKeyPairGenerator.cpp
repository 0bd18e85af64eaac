#include "common/publickey/SshKeyPairGenerator.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "common/ssh/components/ComponentFactory.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/ssh/components/jce/SshMldsa44Ed25519PrivateKey.h"
#include "common/ssh/components/jce/SshMldsa87P384PrivateKey.h"
#include "platform/Errors.h"

namespace common::publickey {

using common::ssh::components::ComponentFactory;
using common::ssh::components::ComponentManager;
using common::ssh::components::SshKeyPair;
using common::ssh::components::jce::JCEComponentManager;
using common::ssh::components::jce::SshMldsa44Ed25519PrivateKey;
using common::ssh::components::jce::SshMldsa87P384PrivateKey;

namespace {

using FactoryList = std::vector<std::shared_ptr<const KeyGeneratorFactory>>;

struct Extensions {
    std::mutex mutex;
    FactoryList list;
};

Extensions& extensions() {
    static Extensions registry;
    return registry;
}

FactoryList registeredExtensions() {
    Extensions& registry = extensions();
    std::scoped_lock lock(registry.mutex);
    return registry.list;
}

bool isAny(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

SshKeyPair SshKeyPairGenerator::generateKeyPair(std::string_view algorithm, int bits) {
    if (isAny(algorithm, {SSH2_RSA, "rsa", "RSA"}))
        return JCEComponentManager::getDefaultInstance().generateRsaKeyPair(bits, 2);
    if (algorithm == ECDSA) return JCEComponentManager::getDefaultInstance().generateEcdsaKeyPair(bits);
    if (isAny(algorithm, {ED25519, "ssh-ed25519"}))
        return JCEComponentManager::getDefaultInstance().generateEd25519KeyPair();
    if (isAny(algorithm, {ED448, "ssh-ed448"})) return JCEComponentManager::getDefaultInstance().generateEd448KeyPair();
    if (isAny(algorithm, {MLDSA44_ED25519, "mldsa44-ed25519"})) return SshMldsa44Ed25519PrivateKey::generateKeyPair();
    if (isAny(algorithm, {MLDSA87_P384, "mldsa87-p384"})) return SshMldsa87P384PrivateKey::generateKeyPair();

    // A fresh table per call: extensions fill it, and it answers the name or says it is unknown.
    ComponentFactory<KeyGenerator> generators(&ComponentManager::getInstance());
    for (const auto& extension : registeredExtensions())
        extension->addKeyGenerators(generators);
    return generators.getInstance(algorithm)->generateKey(bits);
}

SshKeyPair SshKeyPairGenerator::generateKeyPair(std::string_view algorithm) {
    if (isAny(algorithm, {SSH2_RSA, "rsa", "RSA"})) return generateKeyPair(algorithm, DEFAULT_RSA_BITS);
    if (algorithm == ECDSA) return generateKeyPair(algorithm, DEFAULT_ECDSA_BITS);
    return generateKeyPair(algorithm, 0);
}

void SshKeyPairGenerator::addKeyGeneratorFactory(std::shared_ptr<const KeyGeneratorFactory> factory) {
    if (!factory) throw platform::NullPointerException("Cannot register a null key generator factory");
    Extensions& registry = extensions();
    std::scoped_lock lock(registry.mutex);
    registry.list.push_back(std::move(factory));
}

void SshKeyPairGenerator::removeKeyGeneratorFactory(const KeyGeneratorFactory* factory) {
    Extensions& registry = extensions();
    std::scoped_lock lock(registry.mutex);
    std::erase_if(registry.list, [factory](const auto& entry) { return entry.get() == factory; });
}

}  // namespace common::publickey
