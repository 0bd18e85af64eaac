// The mechanism factory's sets and provider lists, the built-in keyboard-interactive dialogue,
// and the mutual-key store.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/publickey/SshKeyPairGenerator.h"
#include "server/AbstractPublicKeyAuthenticationProvider.h"
#include "server/DefaultAuthenticationMechanismFactory.h"
#include "server/InMemoryMutualKeyAuthenticationStore.h"
#include "server/KeyboardInteractiveProvider.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/PasswordKeyboardInteractiveProvider.h"
#include "server/ServerKeysSupport.h"

namespace server {
namespace {

class RefusingPasswords : public PasswordAuthenticationProvider {
public:
    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view, std::string_view) override {
        return Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
};

class NoKeys : public AbstractPublicKeyAuthenticationProvider {
public:
    bool isAuthorizedKey(const common::ssh::components::SshPublicKey&, std::string_view,
                         brenlow::ssh::Connection&) override {
        return false;
    }
};

class OwnDialogue : public KeyboardInteractiveAuthenticationProvider {
public:
    std::unique_ptr<KeyboardInteractiveProvider> createInstance(brenlow::ssh::Connection&) override { return nullptr; }
};

TEST(DefaultAuthenticationMechanismFactoryTest, SupportsOnlyWhatItsProvidersAndAdditionsName) {
    test::TestConnection connection;
    DefaultAuthenticationMechanismFactory factory;
    EXPECT_TRUE(factory.getSupportedMechanisms().empty());
    EXPECT_TRUE(factory.getRequiredMechanisms(*connection).empty());

    auto keys = std::make_shared<NoKeys>();
    factory.addPublicKeyAuthenticationProvider(keys);
    factory.addPublicKeyAuthenticationProvider(keys);
    EXPECT_EQ(factory.getSupportedMechanisms(), std::vector<std::string>{"publickey"});
    EXPECT_EQ(factory.getPublicKeyAuthenticationProviders(*connection).size(), 2u);

    // A password provider serves "password" only; keyboard-interactive is offered by adding it.
    factory.addPasswordAuthenticationProvider(std::make_shared<RefusingPasswords>());
    EXPECT_EQ(factory.getSupportedMechanisms(), (std::vector<std::string>{"password", "publickey"}));
    EXPECT_FALSE(factory.isSupportedMechanism("Password"));
    factory.addSupportedMechanism("keyboard-interactive");
    EXPECT_TRUE(factory.isSupportedMechanism("keyboard-interactive"));

    factory.addRequiredMechanism("password");
    factory.addRequiredMechanism("publickey");
    factory.removeRequiredMechanism("publickey");
    EXPECT_EQ(factory.getRequiredMechanisms(*connection), std::vector<std::string>{"password"});
}

TEST(DefaultAuthenticationMechanismFactoryTest, KeyboardInteractiveFallsBackToThePasswordDialogueUntilOneIsAdded) {
    test::TestConnection connection;
    DefaultAuthenticationMechanismFactory factory;
    factory.addPasswordAuthenticationProvider(std::make_shared<RefusingPasswords>());

    auto builtIn = factory.getKeyboardInteractiveProviders(*connection);
    ASSERT_EQ(builtIn.size(), 1u);
    auto dialogue = builtIn.front()->createInstance(*connection);
    ASSERT_NE(dynamic_cast<PasswordKeyboardInteractiveProvider*>(dialogue.get()), nullptr);
    EXPECT_EQ(dialogue->getName(), "password");

    auto own = std::make_shared<OwnDialogue>();
    factory.addKeyboardInteractiveProvider(own);
    EXPECT_EQ(factory.getKeyboardInteractiveProviders(*connection),
              (std::vector<std::shared_ptr<KeyboardInteractiveAuthenticationProvider>>{own}));
    EXPECT_TRUE(factory.isSupportedMechanism("keyboard-interactive"));
}

TEST(InMemoryMutualKeyAuthenticationStoreTest, KeepsTheLastKeysOfEachUser) {
    test::TestConnection connection;
    const auto first = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    const auto second = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
    InMemoryMutualKeyAuthenticationStore store;
    store.addKey("link", first, first.getPublicKey()).addKey("link", second, second.getPublicKey());

    auto pair = store.getPrivateKey(*connection, "link");
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->getPublicKey()->getEncoded(), second.getPublicKey()->getEncoded());
    EXPECT_EQ(store.getPublicKey(*connection, "link"), second.getPublicKey());
    EXPECT_FALSE(store.getPrivateKey(*connection, "other").has_value());
    EXPECT_EQ(store.getPublicKey(*connection, "other"), nullptr);
}

}  // namespace
}  // namespace server
