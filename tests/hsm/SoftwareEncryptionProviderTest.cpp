/*
 * Checks that a provider opened on a keystore path can encrypt and decrypt text, and that its key
 * lives in the file at that path. The first open of a path creates the keystore and a later open
 * loads it, so the tests decrypt old envelopes through a newly opened provider to show that the
 * key is the same. Opening with a wrong password, alias or file content must fail with a fixed
 * message. The last tests race first opens between threads and then between child processes, and
 * both races must end with one shared key.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hsm/CryptoException.h"
#include "hsm/HsmTestSupport.h"
#include "hsm/SoftwareEncryptionProvider.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace hsm {
namespace {

namespace fs = std::filesystem;
using test::kAlias;
using test::kPassword;

// The defaults are the shared test alias and password, so a test spells out only what it wants to
// differ. The caller owns the provider, and dropping it leaves the keystore file in place for the
// next open.
std::unique_ptr<SoftwareEncryptionProvider> open(const fs::path& path, const std::string& alias = kAlias,
                                                 const std::string& password = kPassword) {
    return SoftwareEncryptionProvider::builder()
        .keystorePath(path)
        .alias(alias)
        .password(password)
        .keySize(2048)
        .build();
}

// Turns a refused open into its message so that a test can compare it. Only IllegalStateException
// is caught; another exception type escapes and fails the test.
std::string failureOf(const fs::path& path, const std::string& alias, const std::string& password) {
    try {
        open(path, alias, password);
    } catch (const platform::IllegalStateException& e) {
        return e.what();
    }
    // Reached when the open succeeded. The text matches none of the expected messages, so the
    // comparison in the calling test then fails.
    return "no failure";
}

// GoogleTest builds a new fixture for each test, so keystore_ names a file that does not exist
// until the test first opens it.
class SoftwareEncryptionProviderTest : public ::testing::Test {
protected:
    // Must stay declared before keystore_, whose initializer reads it; members are initialized in
    // declaration order.
    test_support::TempDir dir_{"hsm-provider"};
    fs::path keystore_ = dir_ / "fernwick-mcp-hsm.p12";
};

TEST_F(SoftwareEncryptionProviderTest, EnvelopesHaveTheDocumentedSizeAndAreFreshEachTime) {
    auto provider = open(keystore_);
    const std::string empty = provider->encrypt("");
    EXPECT_EQ(test::envelopeBytes(empty).size(), 287u);
    EXPECT_EQ(provider->decrypt(empty), "");

    // The last character takes two bytes in UTF-8, so the text is 15 bytes long and its envelope
    // 287 + 15 = 302. The size follows bytes, not characters.
    const std::string text = "access-token-\xC3\xA9";
    const std::string first = provider->encrypt(text);
    const std::string second = provider->encrypt(text);
    // Equal envelopes would reveal that two stored values are the same, so encrypting one text
    // twice must give different results.
    EXPECT_NE(first, second);
    const auto bytes = test::envelopeBytes(first);
    EXPECT_EQ(bytes.size(), 287u + text.size());
    // The first two bytes hold W with the high byte first: 0x01 0x00 is 256, which is 2048 / 8.
    EXPECT_EQ(bytes[0], 0x01);  // W = 256 under a 2048-bit key
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 12);
    EXPECT_EQ(provider->decrypt(first), text);
    EXPECT_EQ(provider->decrypt(second), text);
}

TEST_F(SoftwareEncryptionProviderTest, KeystoreIsCreatedOnceOwnerOnlyWithItsDirectories) {
    // With an empty umask the system removes no permission bits, so the 0600 found below has to
    // come from the provider itself.
    test::ScopedUmask umask(0);
    const fs::path nested = dir_ / "a" / "b" / "server" / "ks.p12";
    // The provider is a temporary that is gone after this statement, so the decryption below
    // depends on what was written to disk.
    const std::string envelope = open(nested)->encrypt("refresh");
    EXPECT_EQ(platform::permissionBits(nested), 0600u) << "the key must never be readable by others";
    const auto created = platform::readFile(nested);

    // Every later use opens the same file and key, and never rewrites it.
    EXPECT_EQ(open(nested)->decrypt(envelope), "refresh");
    EXPECT_EQ(platform::readFile(nested), created);
    EXPECT_EQ(platform::permissionBits(nested), 0600u);
    // Counts what lies beside the keystore; the keystore itself is the one entry allowed.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(nested.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left beside the keystore";
}

TEST_F(SoftwareEncryptionProviderTest, OpeningFailuresHaveTheirMessages) {
    // Opened just to create the keystore. Without it the next two opens would create one
    // themselves and succeed instead of failing.
    open(keystore_);
    EXPECT_EQ(failureOf(keystore_, kAlias, "another password"), "Failed to initialize software encryption provider.");
    EXPECT_EQ(failureOf(keystore_, "other-alias", kPassword), "Software encryption key missing from keystore.");

    const fs::path garbage = dir_ / "garbage.p12";
    platform::writeFileAtomically(garbage, "not a keystore", false);
    EXPECT_EQ(failureOf(garbage, kAlias, kPassword), "Failed to initialize software encryption provider.");
    // 14 is the length of "not a keystore", so the failed open left the content at its old size.
    EXPECT_EQ(platform::readFile(garbage).size(), 14u) << "an unreadable keystore must not be replaced";

    // The wrapped failure is kept as the cause, without the password in it.
    try {
        open(keystore_, kAlias, "another password");
        FAIL() << "opened";
    } catch (const platform::IllegalStateException& e) {
        // Has to stop the test when there is no cause, because rethrowing a null exception_ptr is
        // undefined behaviour.
        ASSERT_TRUE(e.getCause());
        try {
            std::rethrow_exception(e.getCause());
        } catch (const std::exception& cause) {
            EXPECT_EQ(std::string(cause.what()).find("another password"), std::string::npos) << cause.what();
        }
    }
}

TEST_F(SoftwareEncryptionProviderTest, AKeystoreOfAnotherAliasIsNotTheKeyOfThisOne) {
    // A keystore made for "other" holds no entry for the device store's alias, and an envelope
    // made under another keystore's key does not open.
    const fs::path otherPath = dir_ / "other.p12";
    auto other = open(otherPath, "other");
    EXPECT_EQ(failureOf(otherPath, kAlias, kPassword), "Software encryption key missing from keystore.");
    // keystore_ is first opened here, so it gets a key of its own, different from the one that
    // made the envelope.
    EXPECT_THROW(open(keystore_)->decrypt(other->encrypt("not yours")), CryptoException);
}

TEST_F(SoftwareEncryptionProviderTest, ConcurrentFirstUsesShareOneKey) {
    constexpr int kThreads = 8;
    // The vectors get their full size before a thread starts, and thread t writes only to slot t,
    // so they never reallocate and need no lock.
    std::vector<std::unique_ptr<SoftwareEncryptionProvider>> providers(kThreads);
    std::vector<std::string> envelopes(kThreads);
    std::vector<std::string> failures(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds the threads back until all of them exist, so that their first opens overlap as
            // far as possible.
            while (!go.load())
                std::this_thread::yield();
            try {
                providers[t] = open(keystore_);
                envelopes[t] = providers[t]->encrypt("secret " + std::to_string(t));
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the whole process, so the text
                // is kept and checked after the join.
                failures[t] = e.what();
            }
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
    // Comes after the joins, when the slots are no longer written. It must stop the test on a
    // failure, since a failed open leaves a null provider that the loops below would dereference.
    for (int t = 0; t < kThreads; ++t)
        ASSERT_EQ(failures[t], "") << "thread " << t;

    // The nested loops prove that the providers in memory agree with one another; this fresh open
    // proves that they agree with the file as well.
    auto later = open(keystore_);
    for (int reader = 0; reader < kThreads; ++reader)
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(providers[reader]->decrypt(envelopes[t]), "secret " + std::to_string(t))
                << "provider " << reader << " cannot open the envelope of " << t;
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(later->decrypt(envelopes[t]), "secret " + std::to_string(t));
}

// Run only as a child of the test below: one process's first use of the shared keystore.
TEST(SoftwareEncryptionProviderChild, DISABLED_ChildProcessFirstUse) {
    const auto keystore = platform::getEnv("HSM_CHILD_KEYSTORE");
    const auto out = platform::getEnv("HSM_CHILD_OUT");
    ASSERT_TRUE(keystore && out) << "run by ConcurrentFirstUsesFromProcessesShareOneKey only";
    // The text contains the output path, so each child encrypts a different value and the parent
    // can tell whose envelope it reads.
    const std::string text = "from " + *out;
    platform::writeFileAtomically(*out, open(*keystore)->encrypt(text), false);
}

TEST_F(SoftwareEncryptionProviderTest, ConcurrentFirstUsesFromProcessesShareOneKey) {
    constexpr int kProcesses = 6;
    // Resolved here, in the test process. If the shell were given /proc/self/exe, the link would
    // lead to the shell's own binary.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::string command;
    for (int i = 0; i < kProcesses; ++i)
        command += "HSM_CHILD_KEYSTORE=" + test::quoted(keystore_.string()) +
                   " HSM_CHILD_OUT=" + test::quoted((dir_ / ("out-" + std::to_string(i))).string()) + " " +
                   test::quoted(self.string()) +
                   " --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_ChildProcessFirstUse' >/dev/null & ";
    // The children run in the background, and a plain wait returns 0 whatever their exit codes
    // were. A child that failed is therefore noticed by its missing output file below.
    const auto result = test::runCommand(command + "wait");
    ASSERT_EQ(result.exitCode, 0) << result.output;

    auto provider = open(keystore_);
    for (int i = 0; i < kProcesses; ++i) {
        const fs::path out = dir_ / ("out-" + std::to_string(i));
        ASSERT_TRUE(fs::exists(out)) << "process " << i << " failed";
        const auto envelope = platform::readFile(out);
        EXPECT_EQ(provider->decrypt(std::string(envelope.begin(), envelope.end())), "from " + out.string())
            << "process " << i << " used a key that did not survive";
    }
}

}  // namespace
}  // namespace hsm
