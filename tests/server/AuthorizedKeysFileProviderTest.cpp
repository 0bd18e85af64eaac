// The authorized_keys provider over a file with every kind of line: which keys log in, what
// is skipped and logged, whose keys they are, that edits of the file take effect, and that
// adding and removing rewrite only the key's own lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/publickey/SshPublicKeyFileFactory.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "server/AuthorizedKeysFileProvider.h"
#include "server/KeyNotFoundException.h"
#include "server/SecurityException.h"
#include "server/ServerKeysSupport.h"
#include "support/CapturedLog.h"

namespace server::test {
namespace {

using common::ssh::components::SshPublicKey;

class AuthorizedKeysFileProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new SshKeygen();
        for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{{"ed", "ed25519"},
                                                                                         {"ec", "ecdsa"},
                                                                                         {"rsa", "rsa"},
                                                                                         {"restricted", "ed25519"},
                                                                                         {"other", "ed25519"},
                                                                                         {"ca", "ed25519"}})
            keys_->generate(name, type);
        keys_->certify("ca", "ed", "ed_cert", "-n alice");
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    static std::string line(const std::string& pub) {
        std::string text = keys_->text(pub);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    static std::shared_ptr<SshPublicKey> key(const std::string& name) { return loadPublicKey(*keys_, name + ".pub"); }

    // Line numbers: 3 ed, 4 options, 5 malformed blob, 6 ec, 7 not a key, 8 certificate, 9 rsa (CRLF).
    void writeFile() {
        const std::string restricted = line("restricted.pub");
        const std::string ed = line("ed.pub");
        std::string blobOnly = ed.substr(0, ed.rfind(' '));
        std::string broken = blobOnly.substr(0, blobOnly.size() - 12) + "!!not-base64";
        platform::writeFileAtomically(path(),
                                      "# keys of alice\n"
                                      "\n" +
                                          ed + "\n" + "from=\"127.0.0.1\",no-pty " + restricted + "\n" + broken + "\n" +
                                          "  " + line("ec.pub") + "\t\n" + "hello world\n" + line("ed_cert-cert.pub") +
                                          "\n" + line("rsa.pub") + "\r\n",
                                      false);
    }
    std::filesystem::path path() const { return *keys_ / "authorized_keys"; }

    static SshKeygen* keys_;
};

SshKeygen* AuthorizedKeysFileProviderTest::keys_ = nullptr;

TEST_F(AuthorizedKeysFileProviderTest, AuthorisesTheListedPlainKeysOnly) {
    writeFile();
    TestConnection connection;
    AuthorizedKeysFileProvider provider(path(), "alice");
    test_support::CapturedLog log(common::logger::Level::INFO);

    EXPECT_TRUE(provider.checkKey(*key("ed"), "alice", *connection));
    EXPECT_TRUE(provider.checkKey(*key("ec"), "alice", *connection));
    EXPECT_TRUE(provider.checkKey(*key("rsa"), "alice", *connection));
    // Offered under a SHA-2 signature name, the RSA key is still the listed one.
    auto rsa256 =
        common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-256", key("rsa")->getEncoded());
    EXPECT_TRUE(provider.checkKey(*rsa256, "alice", *connection));

    EXPECT_FALSE(provider.checkKey(*key("other"), "alice", *connection));
    // Its line carries options, which cannot be honoured here.
    EXPECT_FALSE(provider.checkKey(*key("restricted"), "alice", *connection));
    // A certificate over a listed key is not the listed key.
    EXPECT_FALSE(provider.checkKey(*loadPublicKey(*keys_, "ed_cert-cert.pub"), "alice", *connection));

    // Each refused line is reported by number and reason, and no line's text reaches the log.
    const std::string file = path().string();
    for (const auto& expected :
         {"WARN " + file + " line 4: key options are not supported; line skipped",
          "WARN " + file + " line 7: not a supported key line; line skipped",
          "WARN " + file + " line 8: certificates are accepted only through their authority; line skipped"})
        EXPECT_NE(std::find(log.lines().begin(), log.lines().end(), expected), log.lines().end()) << expected;
    EXPECT_TRUE(log.mentions(file + " line 5: unreadable key"));
    const std::string edBlob = line("ed.pub").substr(12, 30);
    EXPECT_FALSE(log.mentions(edBlob));
    EXPECT_FALSE(log.mentions("127.0.0.1"));
}

TEST_F(AuthorizedKeysFileProviderTest, KeysBelongToTheProvidersUser) {
    writeFile();
    TestConnection connection;
    AuthorizedKeysFileProvider alices(path(), "alice");
    EXPECT_FALSE(alices.checkKey(*key("ed"), "bob", *connection));
    EXPECT_TRUE(alices.getKeys("bob", *connection).empty());
    // Whatever the connection was told, only the request's user name counts.
    (*connection).setUsername("alice");
    EXPECT_FALSE(alices.checkKey(*key("ed"), "bob", *connection));

    AuthorizedKeysFileProvider anyone(path(), std::nullopt);
    EXPECT_TRUE(anyone.checkKey(*key("ed"), "bob", *connection));
}

TEST_F(AuthorizedKeysFileProviderTest, ListsTheAcceptedKeysWithTheirComments) {
    writeFile();
    TestConnection connection;
    AuthorizedKeysFileProvider provider(path(), "alice");
    auto files = provider.getKeys("alice", *connection);
    ASSERT_EQ(files.size(), 3u);
    const char* names[] = {"ed", "ec", "rsa"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(files[i]->toPublicKey()->equals(*key(names[i]))) << names[i];
        EXPECT_EQ(files[i]->getComment(), std::string(names[i]) + "@tolvane");
    }
}

TEST_F(AuthorizedKeysFileProviderTest, EditsRewriteOnlyTheKeysLinesAndKeepEverythingElse) {
    writeFile();
    std::filesystem::permissions(path(), std::filesystem::perms(0640));
    const std::string before = keys_->text("authorized_keys");
    TestConnection connection;
    AuthorizedKeysFileProvider provider(path(), "alice");

    provider.add(*key("other"), "added", "alice", *connection);
    EXPECT_EQ(keys_->text("authorized_keys"),
              before + line("other.pub").substr(0, line("other.pub").rfind(' ')) + " added\n");
    EXPECT_TRUE(provider.checkKey(*key("other"), "alice", *connection));

    // The line of the ed key (line 3) goes; comments, refused lines and CRLF endings stay.
    provider.remove(*key("ed"), "alice", *connection);
    std::string expected = keys_->text("authorized_keys");
    EXPECT_EQ(expected.find(line("ed.pub") + "\n"), std::string::npos);
    EXPECT_NE(expected.find("# keys of alice\n\nfrom=\"127.0.0.1\",no-pty " + line("restricted.pub") + "\n"),
              std::string::npos);
    EXPECT_NE(expected.find(line("rsa.pub") + "\r\n"), std::string::npos);
    EXPECT_NE(expected.find(line("ed_cert-cert.pub")), std::string::npos) << "the certificate line is not the key";
    EXPECT_FALSE(provider.checkKey(*key("ed"), "alice", *connection));

    // Adding a listed key again replaces its line in place with the new comment.
    provider.add(*key("ec"), "renamed", "alice", *connection);
    auto files = provider.getKeys("alice", *connection);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(files[0]->toPublicKey()->equals(*key("ec")));
    EXPECT_EQ(files[0]->getComment(), "renamed");
    EXPECT_EQ(platform::permissionBits(path()), 0640u) << "a rewrite keeps the file's permissions";
}

TEST_F(AuthorizedKeysFileProviderTest, EditsRefuseWhatTheFileCannotHoldAndReportMissingKeys) {
    std::filesystem::remove(path());
    TestConnection connection;
    AuthorizedKeysFileProvider provider(path(), "alice");
    EXPECT_THROW(provider.remove(*key("ed"), "alice", *connection), platform::FileNotFoundException);

    // The first add creates the file, for its owner alone; an RSA key offered under a signature
    // name is written under its own type.
    auto rsa256 =
        common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey("rsa-sha2-256", key("rsa")->getEncoded());
    provider.add(*rsa256, "", "alice", *connection);
    EXPECT_EQ(platform::permissionBits(path()), 0600u);
    EXPECT_EQ(keys_->text("authorized_keys").rfind("ssh-rsa AAAA", 0), 0u);
    EXPECT_THROW(provider.remove(*key("ed"), "alice", *connection), KeyNotFoundException);

    const std::string before = keys_->text("authorized_keys");
    EXPECT_THROW(provider.add(*key("ed"), "x", "bob", *connection), SecurityException);
    EXPECT_THROW(provider.remove(*key("rsa"), "bob", *connection), SecurityException);
    EXPECT_THROW(provider.add(*loadPublicKey(*keys_, "ed_cert-cert.pub"), "x", "alice", *connection),
                 platform::IllegalArgumentException);
    // A comment that would start a line of its own.
    EXPECT_THROW(provider.add(*key("ed"), "x\nssh-ed25519 AAAA", "alice", *connection),
                 platform::IllegalArgumentException);
    EXPECT_EQ(keys_->text("authorized_keys"), before);
}

TEST_F(AuthorizedKeysFileProviderTest, ConcurrentAddsAllLand) {
    std::filesystem::remove(path());
    TestConnection connection;
    AuthorizedKeysFileProvider provider(path(), "alice");
    const std::vector<std::string> names{"ed", "ec", "rsa", "restricted", "other", "ca"};
    std::vector<std::thread> threads;
    for (const auto& name : names)
        threads.emplace_back([&, name] { provider.add(*key(name), name, "alice", *connection); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(provider.getKeys("alice", *connection).size(), names.size());
}

TEST_F(AuthorizedKeysFileProviderTest, ReadsTheFileAfreshAndAuthorisesNothingWithoutIt) {
    TestConnection connection;
    AuthorizedKeysFileProvider provider(path(), "alice");
    platform::writeFileAtomically(path(), line("ed.pub") + "\n" + line("ec.pub") + "\n", false);
    EXPECT_TRUE(provider.checkKey(*key("ed"), "alice", *connection));

    platform::writeFileAtomically(path(), line("ec.pub") + "\n", false);
    EXPECT_FALSE(provider.checkKey(*key("ed"), "alice", *connection));
    EXPECT_TRUE(provider.checkKey(*key("ec"), "alice", *connection));

    std::filesystem::remove(path());
    EXPECT_FALSE(provider.checkKey(*key("ec"), "alice", *connection));
    EXPECT_TRUE(provider.getKeys("alice", *connection).empty());

    // A file that is there but cannot be read is a failure, not an empty list.
    std::filesystem::create_directory(path());
    EXPECT_THROW(provider.checkKey(*key("ec"), "alice", *connection), platform::IOException);
    std::filesystem::remove(path());
}

}  // namespace
}  // namespace server::test
