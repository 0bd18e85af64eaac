#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "common/publickey/SshKeyUtils.h"
#include "pellix/callback/CloudPublicKeyAuthenticationProvider.h"
#include "pellix/callback/PersistentHostIdentity.h"
#include "platform/Errors.h"
#include "server/ServerKeysSupport.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using common::publickey::SshKeyUtils;
using pellix::callback::CloudPublicKeyAuthenticationProvider;
using pellix::callback::PersistentHostIdentity;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string run(const std::string& command) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string output;
    std::array<char, 1024> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe))
        output += buffer.data();
    int rc = pclose(pipe);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return rc == 0 ? output : "<exit " + std::to_string(rc) + "> " + output;
}

unsigned modeOf(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// A new key made by ssh-keygen at `path` (no passphrase); answers its public line without comment.
std::string keygen(const fs::path& path, const std::string& options) {
    run("ssh-keygen -q -N '' -C made-by-keygen " + options + " -f " + path.string());
    std::string line = readText(path.string() + ".pub");
    fs::remove(path.string() + ".pub");
    return line.substr(0, line.find(' ', line.find(' ') + 1));
}

std::string publicOf(const common::ssh::components::SshKeyPair& pair) {
    return SshKeyUtils::getOpenSSHFormattedKey(*pair.getPublicKey());
}

std::vector<std::string> publicsOf(const std::vector<common::ssh::components::SshKeyPair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs)
        out.push_back(publicOf(p));
    return out;
}

TEST(PersistentHostIdentityTest, FirstStartMakesARealOpenSshKeyAndLaterStartsLoadIt) {
    test_support::TempDir root("host-identity");
    const fs::path key = root / "state/nested/callback-host-key";
    auto identity = PersistentHostIdentity::loadOrCreate(key);
    EXPECT_EQ(modeOf(key.parent_path()), 0700u);
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(identity->hostPublicKey().rfind("ssh-ed25519 ", 0), 0u);
    EXPECT_EQ(run("ssh-keygen -y -f " + key.string()), identity->hostPublicKey());
    std::string listed = run("ssh-keygen -l -E sha256 -f " + key.string());
    EXPECT_NE(listed.find(" " + identity->hostFingerprint() + " "), std::string::npos) << listed;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(key.parent_path()))
        names.insert(e.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"callback-host-key"});

    auto again = PersistentHostIdentity::loadOrCreate(key);
    EXPECT_EQ(again->hostPublicKey(), identity->hostPublicKey());
    EXPECT_EQ(publicsOf(again->hostKeyPairs()), std::vector<std::string>{identity->hostPublicKey()});

    fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
    PersistentHostIdentity::load(key);
    EXPECT_EQ(modeOf(key), 0600u);  // restricted again on every load

    writeText(key, "not a key");
    EXPECT_THROW(PersistentHostIdentity::loadOrCreate(key), std::exception);
    EXPECT_EQ(readText(key), "not a key");  // nothing is repaired
}

struct RotationCase {
    const char* name;
    std::string keygenOptions;
    bool sameAlgorithm;  // as the ed25519 primary
    std::string additionalSuffix;
};

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

// A pending key staged from outside goes through every stage: announced only, activated, made
// permanent.
TEST_P(RotationTest, PendingKeyMovesThroughEveryStage) {
    test_support::TempDir root("host-identity");
    const fs::path key = root / "callback-host-key";
    const std::string primary = PersistentHostIdentity::loadOrCreate(key)->hostPublicKey();
    const std::string pending = keygen(root / "callback-host-key.pending", GetParam().keygenOptions);

    auto staged = PersistentHostIdentity::load(key);
    EXPECT_EQ(staged->hostPublicKey(), primary);
    ASSERT_TRUE(staged->pendingHostKeyPair());
    EXPECT_EQ(publicOf(*staged->pendingHostKeyPair()), pending);
    EXPECT_EQ(publicsOf(staged->hostKeyPairs()), std::vector<std::string>{primary});
    staged->completePendingHostKeyRotation();
    EXPECT_TRUE(fs::exists(root / "callback-host-key.pending"));

    writeText(root / "callback-host-key.pending-active", "");
    auto active = PersistentHostIdentity::load(key);
    if (GetParam().sameAlgorithm) {
        EXPECT_EQ(active->hostPublicKey(), pending);
        EXPECT_EQ(publicsOf(active->hostKeyPairs()), std::vector<std::string>{pending});
    } else {
        EXPECT_EQ(active->hostPublicKey(), primary);
        EXPECT_EQ(publicsOf(active->hostKeyPairs()), (std::vector<std::string>{primary, pending}));
    }
    active->completePendingHostKeyRotation();
    EXPECT_FALSE(fs::exists(root / "callback-host-key.pending"));
    EXPECT_FALSE(fs::exists(root / "callback-host-key.pending-active"));
    EXPECT_FALSE(active->pendingHostKeyPair());
    if (GetParam().sameAlgorithm) {
        EXPECT_EQ(run("ssh-keygen -y -f " + key.string()), pending);
        EXPECT_EQ(active->hostPublicKey(), pending);
    } else {
        const fs::path additional = root / ("callback-host-key.additional-" + GetParam().additionalSuffix);
        EXPECT_EQ(run("ssh-keygen -y -f " + additional.string()), pending);
        EXPECT_EQ(modeOf(additional), 0600u);
        EXPECT_EQ(publicsOf(active->hostKeyPairs()), (std::vector<std::string>{primary, pending}));
    }
    auto reloaded = PersistentHostIdentity::load(key);
    const std::vector<std::string> expected =
        GetParam().sameAlgorithm ? std::vector<std::string>{pending} : std::vector<std::string>{primary, pending};
    EXPECT_EQ(publicsOf(reloaded->hostKeyPairs()), expected);
    for (const auto& e : fs::directory_iterator(root.path()))
        EXPECT_NE(e.path().extension(), ".tmp");
}

INSTANTIATE_TEST_SUITE_P(Keys, RotationTest,
                         ::testing::Values(RotationCase{"ed25519", "-t ed25519", true, ""},
                                           RotationCase{"ecdsa", "-t ecdsa -b 384", false, "ecdsa-sha2-nistp384"},
                                           RotationCase{"rsa", "-t rsa -b 2048", false, "ssh-rsa"},
                                           RotationCase{"rsaPem", "-t rsa -b 2048 -m PEM", false, "ssh-rsa"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PersistentHostIdentityTest, MarkerAloneChangesNothingAndAdditionalKeysComeInNameOrder) {
    test_support::TempDir root("host-identity");
    const fs::path key = root / "callback-host-key";
    const std::string primary = PersistentHostIdentity::loadOrCreate(key)->hostPublicKey();
    writeText(root / "callback-host-key.pending-active", "");
    const std::string b = keygen(root / "callback-host-key.additional-b", "-t ecdsa");
    const std::string a = keygen(root / "callback-host-key.additional-a", "-t rsa -b 2048");
    auto identity = PersistentHostIdentity::load(key);
    EXPECT_EQ(publicsOf(identity->hostKeyPairs()), (std::vector<std::string>{primary, a, b}));
    identity->completePendingHostKeyRotation();
    EXPECT_TRUE(fs::exists(root / "callback-host-key.pending-active"));

    // A replaced ecdsa pending key replaces the additional key of its algorithm.
    const std::string pending = keygen(root / "callback-host-key.pending", "-t ecdsa");
    identity = PersistentHostIdentity::load(key);
    identity->completePendingHostKeyRotation();
    EXPECT_EQ(publicsOf(identity->hostKeyPairs()), (std::vector<std::string>{primary, a, pending}));

    fs::remove(key);
    EXPECT_EQ(failureOf([&] { identity->hostKeyPairs(); }), "Unable to reload the primary host key");
}

// Two processes creating the identity in one empty directory end with one key that both use.
TEST(PersistentHostIdentityTest, RacingFirstStartsAgreeOnOneKey) {
    for (int round = 0; round < 4; ++round) {
        test_support::TempDir root("host-identity-race");
        const fs::path key = root / "state/callback-host-key";
        std::string command;
        for (int i = 0; i < 4; ++i)
            command += std::string(TOLVANE_HOST_IDENTITY_OPEN) + " " + key.string() + " > " +
                       (root / ("out" + std::to_string(i))).string() + " 2>&1 & ";
        command += "wait";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::set<std::string> seen;
        for (int i = 0; i < 4; ++i)
            seen.insert(readText(root / ("out" + std::to_string(i))));
        ASSERT_EQ(seen.size(), 1u) << *seen.begin() << " / " << *seen.rbegin();
        EXPECT_EQ(*seen.begin(), PersistentHostIdentity::load(key)->hostPublicKey() + "\n");
    }
}

class CloudKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = root_ / "callback-host-key";
        identity_ = PersistentHostIdentity::loadOrCreate(key_);
        for (int i = 0; i < 3; ++i)
            cloud_.push_back(keygen(root_ / ("cloud" + std::to_string(i)), "-t ed25519"));
    }
    std::string file() const { return readText(identity_->cloudKeyPath()); }

    test_support::TempDir root_{"cloud-keys"};
    fs::path key_;
    std::shared_ptr<PersistentHostIdentity> identity_;
    std::vector<std::string> cloud_;
};

TEST_F(CloudKeysTest, UpdatesWriteTheExactFile) {
    EXPECT_EQ(identity_->authorizedCloudPublicKey(), std::nullopt);
    EXPECT_TRUE(identity_->authorizedCloudPublicKeys().empty());
    EXPECT_EQ(failureOf([&] { identity_->addAuthorizedCloudPublicKey(cloud_[1]); }),
              "No authorized cloud public key has been persisted");

    EXPECT_EQ(identity_->authorizeCloudPublicKey(cloud_[0] + " with a comment"), cloud_[0]);
    EXPECT_EQ(file(), "active-key " + cloud_[0] + "\n" + cloud_[0] + "\n");
    EXPECT_EQ(modeOf(identity_->cloudKeyPath()), 0600u);
    EXPECT_EQ(identity_->authorizeCloudPublicKey(cloud_[0] + " another"), cloud_[0]);

    identity_->addAuthorizedCloudPublicKey(cloud_[1]);
    identity_->addAuthorizedCloudPublicKey(cloud_[2]);
    EXPECT_EQ(file(), "active-key " + cloud_[2] + "\n" + cloud_[0] + "\n" + cloud_[1] + "\n" + cloud_[2] + "\n");
    identity_->addAuthorizedCloudPublicKey(cloud_[0]);  // listed: made active, not moved
    EXPECT_EQ(file(), "active-key " + cloud_[0] + "\n" + cloud_[0] + "\n" + cloud_[1] + "\n" + cloud_[2] + "\n");

    identity_->removeAuthorizedCloudPublicKey(cloud_[0]);  // the active one: the first left is active
    EXPECT_EQ(file(), "active-key " + cloud_[1] + "\n" + cloud_[1] + "\n" + cloud_[2] + "\n");
    const std::string before = file();
    identity_->removeAuthorizedCloudPublicKey(cloud_[0]);  // unlisted: nothing written
    EXPECT_EQ(file(), before);

    identity_->completeCloudKeyRotation();
    EXPECT_EQ(file(), "active-key " + cloud_[1] + "\n" + cloud_[1] + "\n");
    EXPECT_EQ(failureOf([&] { identity_->removeAuthorizedCloudPublicKey(cloud_[1]); }),
              "Cannot remove the only authorized cloud public key");
    for (const auto& e : fs::directory_iterator(root_.path()))
        EXPECT_NE(e.path().extension(), ".tmp");
}

// After the proxy rotates its key, the configuration still names the key it was provisioned
// with: the next start goes on with the rotated key. Any other configured key is refused and the
// refusal says how to re-key; the stored keys stay as they were.
TEST_F(CloudKeysTest, ACompletedRotationSurvivesTheNextStartAndNothingElseReplacesTheKeys) {
    const std::string refused =
        "Authorized cloud public key cannot be changed in place. To trust a new cloud key, "
        "stop the node, delete " +
        identity_->cloudKeyPath().string() + " and start it with the new key";
    identity_->authorizeCloudPublicKey(cloud_[0]);
    identity_->addAuthorizedCloudPublicKey(cloud_[1]);
    identity_->completeCloudKeyRotation();

    auto restarted = PersistentHostIdentity::load(key_);
    EXPECT_EQ(restarted->authorizeCloudPublicKey(cloud_[0]), cloud_[1]);
    EXPECT_EQ(restarted->authorizedCloudPublicKey(), cloud_[1]);

    const std::string rotated = file();
    EXPECT_EQ(failureOf([&] { restarted->authorizeCloudPublicKey(cloud_[2]); }), refused);
    EXPECT_EQ(file(), rotated);
    EXPECT_EQ(restarted->authorizeCloudPublicKey(cloud_[0]), cloud_[1]) << "the refusal changed the record";

    // The configuration naming the active key makes it the one later rotations go on from.
    EXPECT_EQ(restarted->authorizeCloudPublicKey(cloud_[1]), cloud_[1]);
    restarted->addAuthorizedCloudPublicKey(cloud_[2]);
    EXPECT_EQ(restarted->authorizeCloudPublicKey(cloud_[1]), cloud_[2]);
    EXPECT_EQ(failureOf([&] { restarted->authorizeCloudPublicKey(cloud_[0]); }), refused);

    // A file from before the configured key was recorded refuses a change, and learns the
    // configured key once it is the active one.
    fs::remove(root_ / "callback-host-key.authorized-cloud.seed");
    EXPECT_EQ(failureOf([&] { restarted->authorizeCloudPublicKey(cloud_[1]); }), refused);
    EXPECT_EQ(restarted->authorizeCloudPublicKey(cloud_[2]), cloud_[2]);

    // The remedy the refusal names: without the cloud key file the configured key is recorded.
    fs::remove(identity_->cloudKeyPath());
    EXPECT_EQ(restarted->authorizeCloudPublicKey(cloud_[0]), cloud_[0]);
    EXPECT_EQ(file(), "active-key " + cloud_[0] + "\n" + cloud_[0] + "\n");
    EXPECT_EQ(restarted->authorizeCloudPublicKey(cloud_[0]), cloud_[0]);
}

TEST_F(CloudKeysTest, ReadsLooseFilesAndChecksThem) {
    const fs::path path = identity_->cloudKeyPath();
    struct Case {
        const char* name;
        std::string text;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"loose",
         "\r\n  active-key " + cloud_[1] + " comment  \r" + cloud_[0] + " c\n\n" + cloud_[1] + "\r\n" + cloud_[0] +
             "\n",
         ""},
        {"twoActive", "active-key " + cloud_[0] + "\nactive-key " + cloud_[0] + "\n" + cloud_[0] + "\n",
         "Authorized cloud public key file must contain exactly one active key"},
        {"noActive", cloud_[0] + "\n", "Authorized cloud public key file must contain exactly one active key"},
        {"onlyActive", "active-key " + cloud_[0] + "\n", "Authorized cloud public key file is empty"},
        {"activeUnlisted", "active-key " + cloud_[0] + "\n" + cloud_[1] + "\n",
         "Active cloud public key is missing from the authorised key list"},
        {"notAscii", "active-key " + cloud_[0] + "\n" + cloud_[0] + " caf\xc3\xa9\n",
         "File holds bytes outside US-ASCII: "},
    };
    for (const Case& c : cases) {
        writeText(path, c.text);
        std::string failure = failureOf([&] { PersistentHostIdentity::load(key_); });
        if (c.failure.empty()) {
            EXPECT_EQ(failure, "<no failure>") << c.name;
        } else {
            EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name;
        }
    }
    writeText(path, cases[0].text);
    EXPECT_EQ(identity_->authorizedCloudPublicKeys(), (std::vector<std::string>{cloud_[0], cloud_[1]}));
    identity_->addAuthorizedCloudPublicKey(cloud_[2]);
    EXPECT_EQ(file(), "active-key " + cloud_[2] + "\n" + cloud_[0] + "\n" + cloud_[1] + "\n" + cloud_[2] + "\n");

    writeText(path, "active-key " + cloud_[0] + "\nnot a key\n");
    EXPECT_THROW(PersistentHostIdentity::load(key_), std::exception);
}

TEST_F(CloudKeysTest, Rfc4716KeysFromKeygenLoad) {
    writeText(root_ / "cloud.pub", cloud_[0] + " c\n");
    std::string rfc4716 = run("ssh-keygen -e -f " + (root_ / "cloud.pub").string());
    ASSERT_NE(rfc4716.find("BEGIN SSH2 PUBLIC KEY"), std::string::npos) << rfc4716;
    EXPECT_EQ(PersistentHostIdentity::canonicalPublicKey(rfc4716), cloud_[0]);
    EXPECT_EQ(identity_->authorizeCloudPublicKey(rfc4716), cloud_[0]);
}

TEST_F(CloudKeysTest, ProviderAcceptsEveryListedKeyWhateverTheUser) {
    identity_->authorizeCloudPublicKey(cloud_[0]);
    identity_->addAuthorizedCloudPublicKey(cloud_[1]);
    auto provider = std::make_shared<CloudPublicKeyAuthenticationProvider>(identity_);
    server::test::TestConnection connection;
    auto k0 = SshKeyUtils::getPublicKey(cloud_[0]);
    auto k2 = SshKeyUtils::getPublicKey(cloud_[2]);
    EXPECT_TRUE(provider->isAuthorizedKey(*k0, "anyone", *connection));
    EXPECT_TRUE(provider->isAuthorizedKey(*k0, "", *connection));
    EXPECT_FALSE(provider->isAuthorizedKey(*k2, "anyone", *connection));
    auto keys = provider->getKeys("x", *connection);
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& k : keys) {
        const std::vector<std::uint8_t> formatted = k->getFormattedKey();
        std::string text(formatted.begin(), formatted.end());
        EXPECT_NE(text.find(" pellix-credential"), std::string::npos) << text;
    }
    provider->add(*k2, "ignored", "x", *connection);
    EXPECT_EQ(identity_->authorizedCloudPublicKey(), cloud_[2]);
    provider->remove(*k0, "x", *connection);
    EXPECT_EQ(identity_->authorizedCloudPublicKeys(), (std::vector<std::string>{cloud_[1], cloud_[2]}));
}

}  // namespace
