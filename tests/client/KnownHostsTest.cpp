// The known-host store: the OpenSSH known_hosts format as ssh-keygen writes it (hashed names,
// "[host]:port", wildcards and negation, markers), and trust on first use remembered in the
// program's own file, with host certificates issued by ssh-keygen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/FirstUseKnownHosts.h"
#include "client/KnownHostsFile.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Clock.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace client {
namespace {

namespace fs = std::filesystem;
using common::ssh::components::SshPublicKey;
using test_support::TempDir;

// Binary mode keeps line ends as they are on disk. A file that is missing reads as an empty
// string, which is why the tests check fs::exists separately.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content but does not create directories. The stream closes on return, so a
// store that reads the file next sees all of the text.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// ASSERT_EQ leaves this helper and not its caller: a failed command is recorded, yet the calling
// test goes on. The output is discarded, so the command in the message is the clue to start from.
void run(const fs::path& dir, const std::string& command) {
    const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// "type base64" of a public key file written by ssh-keygen, without its comment.
std::string keyText(const fs::path& pub) {
    // Extraction stops at white space, so the comment after the key is dropped and the result can
    // be compared directly with what the store writes.
    std::istringstream in(readText(pub));
    std::string type, base64;
    in >> type >> base64;
    return type + " " + base64;
}

// The type word is read just to step over it; the decoder works from the blob, which lets the same
// helper load plain keys and the certificates in -cert.pub files.
std::unique_ptr<SshPublicKey> keyOf(const fs::path& pub) {
    std::istringstream in(readText(pub));
    std::string type, base64;
    in >> type >> base64;
    auto blob = common::util::Base64::decode(base64);
    if (!blob) throw platform::IOException("no key in " + pub.string());
    return common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(*blob);
}

// Keys made once for the whole program: ssh-keygen is slow enough to matter.
class Keys {
public:
    // A function-local static is built on the first call, and the language makes that
    // initialisation thread-safe, so a test's threads may call this too. The directory of keys
    // lasts until the program exits.
    static Keys& get() {
        static Keys keys;
        return keys;
    }
    // The private half lies beside it under the same name without ".pub"; the certificate tests
    // reach it through dir().
    fs::path pub(const std::string& name) const { return dir_ / (name + ".pub"); }
    const fs::path& dir() const { return dir_.path(); }
    // Parses the file anew and hands the caller its own object, so threads do not share one.
    std::unique_ptr<SshPublicKey> key(const std::string& name) const { return keyOf(pub(name)); }
    std::string text(const std::string& name) const { return keyText(pub(name)); }

private:
    Keys() {
        // The roles matter: "a" and "b" are different keys of one type, "e" is of another type,
        // and of the two authorities the tests never list "other_ca". The empty -N means no
        // passphrase, so ssh-keygen does not stop to ask for one.
        for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
                 {"a", "ed25519"}, {"b", "ed25519"}, {"e", "ecdsa"}, {"ca", "ed25519"}, {"other_ca", "ed25519"}})
            run(dir_.path(), "ssh-keygen -q -t " + type + " -N '' -f " + name);
    }
    TempDir dir_{"known-keys"};
};

std::size_t lineCount(const std::string& text) {
    // Counts newlines, not lines: text after the last newline is not included, so a record written
    // without its line end would show up as one too few.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// ---------------------------------------------------------------------------------------------
// The file format.

struct MatchCase {
    // The first field of a known_hosts line, commas included. The name beside it has the form used
    // for lookup: bare for port 22, "[host]:port" for another port.
    const char* patterns;
    const char* name;
    bool matches;
};

class HostPatternTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HostPatternTest, MatchesAsOpenSshDoes) {
    const MatchCase& c = GetParam();
    // A real key is needed because a line whose key does not parse is skipped, and the size check
    // below would then fail.
    const KnownHostsFile file = KnownHostsFile::parse(std::string(c.patterns) + " " + Keys::get().text("a") + "\n");
    ASSERT_EQ(file.getEntries().size(), 1u);
    EXPECT_EQ(file.getEntries()[0].matches(c.name), c.matches) << c.patterns << " vs " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Patterns, HostPatternTest,
                         ::testing::Values(MatchCase{"host.example.com", "host.example.com", true},
                                           MatchCase{"Host.Example.COM", "host.example.com", true},
                                           MatchCase{"a,b,host", "host", true},
                                           MatchCase{"[127.0.0.1]:2222", "127.0.0.1", false},
                                           MatchCase{"127.0.0.1", "[127.0.0.1]:2222", false},
                                           MatchCase{"[127.0.0.1]:2222", "[127.0.0.1]:2222", true},
                                           MatchCase{"[127.0.0.1]:*", "[127.0.0.1]:2022", true},
                                           MatchCase{"*.example.com", "a.b.example.com", true},
                                           MatchCase{"*.example.com", "example.com", false},
                                           MatchCase{"10.0.0.?", "10.0.0.7", true},
                                           MatchCase{"10.0.0.?", "10.0.0.17", false},
                                           MatchCase{"*.example.com,!bad.example.com", "good.example.com", true},
                                           MatchCase{"*.example.com,!bad.example.com", "bad.example.com", false},
                                           MatchCase{"!bad.example.com,*.example.com", "bad.example.com", false},
                                           MatchCase{"!bad.example.com", "good.example.com", false}));

TEST(KnownHostsFileTest, SkipsWhatDoesNotParseAndKeepsUnknownKeyTypes) {
    // The blob opens with the same type name as the text line will carry, so the line agrees with
    // itself and is merely of a type the program does not know.
    common::util::ByteArrayWriter unknown;
    unknown.writeString("ssh-unknown@example.com");
    unknown.writeString("opaque");
    const std::string unknownBlob = common::util::Base64::encodeBytes(unknown.toByteArray(), true);
    const std::string a = Keys::get().text("a");

    // Five of these lines must survive: "plain", the authority, the revocation, "odd" and "last".
    // Dropped are the unknown marker, the line with a host alone, the one without a key, the one
    // with bad base64, the one whose type disagrees with its blob and the one with a cut-off key.
    const std::string text =
        "# a comment\n"
        "\n"
        "   \t\n"
        "plain " +
        a +
        " with a comment\r\n"
        "@cert-authority *.example.com " +
        Keys::get().text("ca") +
        "\n"
        "@revoked * " +
        Keys::get().text("b") +
        "\n"
        "@unknown-marker host " +
        a +
        "\n"
        "onlyhost\n"
        "host ssh-ed25519\n"
        "host ssh-ed25519 not*base64\n"
        "host ssh-rsa " +
        a.substr(a.find(' ') + 1) +
        "\n"                                               // type differs from the blob's
        "host ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==\n"  // truncated key
        "odd ssh-unknown@example.com " +
        unknownBlob +
        "\n"
        "last " +
        a;  // no final newline

    const KnownHostsFile file = KnownHostsFile::parse(text);
    const auto& entries = file.getEntries();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].lineNumber, 4u);
    EXPECT_EQ(entries[0].marker, KnownHostEntry::Marker::NONE);
    EXPECT_TRUE(entries[0].hasKey(Keys::get().key("a")->getEncoded()));
    EXPECT_EQ(entries[1].marker, KnownHostEntry::Marker::CERT_AUTHORITY);
    EXPECT_EQ(entries[2].marker, KnownHostEntry::Marker::REVOKED);
    EXPECT_EQ(entries[3].keyType, "ssh-unknown@example.com");
    EXPECT_FALSE(entries[3].supported);
    // An entry of an unknown type is kept but matches no key, not even the very blob it was
    // written with.
    EXPECT_FALSE(entries[3].hasKey(unknown.toByteArray()));
    EXPECT_TRUE(entries[4].matches("last"));
}

TEST(KnownHostsFileTest, MatchesNamesHashedBySshKeygen) {
    TempDir dir("known-hashed");
    const std::string a = Keys::get().text("a");
    // All three names carry the same key, so what tells the entries apart below is the name alone.
    writeText(dir / "known_hosts", "127.0.0.1 " + a + "\n[127.0.0.1]:2222 " + a + "\nmyhost " + a + "\n");
    // Rewrites the file in place, replacing the names with salted hashes and keeping the order of
    // the lines, on which the indexes below depend.
    run(dir.path(), "ssh-keygen -H -f known_hosts");

    const KnownHostsFile file = KnownHostsFile::load(dir / "known_hosts");
    ASSERT_EQ(file.getEntries().size(), 3u);
    for (const auto& entry : file.getEntries()) {
        ASSERT_EQ(entry.patterns.size(), 1u);
        // rfind with position 0 can match just at the start, so this is a test for the prefix.
        EXPECT_EQ(entry.patterns[0].rfind("|1|", 0), 0u) << entry.patterns[0];
    }
    EXPECT_TRUE(file.getEntries()[0].matches("127.0.0.1"));
    // The port is part of the hashed text, so the two forms of one address have unrelated hashes.
    EXPECT_FALSE(file.getEntries()[0].matches("[127.0.0.1]:2222"));
    EXPECT_FALSE(file.getEntries()[0].matches("127.0.0.2"));
    EXPECT_TRUE(file.getEntries()[1].matches("[127.0.0.1]:2222"));
    EXPECT_FALSE(file.getEntries()[1].matches("127.0.0.1"));
    // A hash cannot be compared without regard to case, so the name has to be put in lower case
    // before hashing for this to match.
    EXPECT_TRUE(file.getEntries()[2].matches("MyHost"));

    // Our hash of a name with the salt ssh-keygen chose is the field ssh-keygen wrote.
    const std::string& field = file.getEntries()[0].patterns[0];
    // The field reads |1|salt|hash, so the salt starts at index 3 and runs to the next bar. In
    // "|1|AAAA|BBBB" that bar is at 7, and 7 - 3 = 4 characters are taken.
    const std::string saltText = field.substr(3, field.find('|', 3) - 3);
    EXPECT_EQ(KnownHostsFile::hashHostName("127.0.0.1", *common::util::Base64::decode(saltText)), field);
    EXPECT_FALSE(KnownHostsFile::matchesHashed("|1|garbage", "127.0.0.1"));
    // Well formed in shape, but each part decodes to three bytes and a SHA-1 hash has twenty; like
    // the field without a second bar, it must give false and not throw.
    EXPECT_FALSE(KnownHostsFile::matchesHashed("|1|AAAA|AAAA", "127.0.0.1"));
}

TEST(KnownHostsFileTest, RefusesToWriteNamesThatWouldChangeTheLine) {
    // Each name would be read back as something else: white space ends the host field, a newline
    // starts another line, a comma splits the name in two, "*", "?" and a leading "!" turn it into
    // a pattern, and a leading "@", "#" or "|1|" makes a marker, a comment or a hash. An empty
    // name would move the key type into the host field.
    for (const char* name : {"", "a b", "a\nb", "a,b", "*", "h?st", "@revoked", "#x", "|1|x", "!x", "a\tb"}) {
        EXPECT_FALSE(KnownHostsFile::isWritableHostName(name)) << name;
        EXPECT_THROW(KnownHostsFile::formatLine(name, Keys::get().key("a")->getEncoded()),
                     platform::IllegalArgumentException);
    }
    // Brackets and colons have to stay allowed, since names with a port and IPv6 addresses need
    // them.
    for (const char* name : {"host", "[127.0.0.1]:2222", "::1", "[::1]:2222", "Host.Example.com"})
        EXPECT_TRUE(KnownHostsFile::isWritableHostName(name)) << name;
    EXPECT_EQ(KnownHostsFile::formatLine("[h]:2", Keys::get().key("a")->getEncoded()),
              "[h]:2 " + Keys::get().text("a") + "\n");
}

// ---------------------------------------------------------------------------------------------
// Trust on first use.

class FirstUseTest : public ::testing::Test {
protected:
    fs::path userFile() const { return dir_ / "user_known_hosts"; }
    // The "own" directory does not exist at first, so the store has to create it before it can
    // write.
    fs::path ownFile() const { return dir_ / "own" / "known_hosts"; }
    // A fresh store on each call: two of them share nothing but the files, so what one learns
    // reaches the other through the disk.
    FirstUseKnownHosts store() const { return FirstUseKnownHosts({userFile()}, ownFile()); }
    static bool accept(FirstUseKnownHosts& store, const std::string& name, const std::string& key) {
        return store.acceptHostKey(name, *Keys::get().key(key));
    }

    TempDir dir_{"known-first-use"};
};

TEST_F(FirstUseTest, RecordsANewHostOwnerOnlyAndASecondStoreSeesIt) {
    auto first = store();
    EXPECT_TRUE(accept(first, "[127.0.0.1]:2222", "a"));
    EXPECT_EQ(platform::permissionBits(ownFile().parent_path()), 0700u);
    // The file holds the exact line and nobody but the owner may read or write it; the directory
    // made for it is closed to others too.
    EXPECT_EQ(platform::permissionBits(ownFile()), 0600u);
    EXPECT_EQ(readText(ownFile()), "[127.0.0.1]:2222 " + Keys::get().text("a") + "\n");
    EXPECT_TRUE(accept(first, "[127.0.0.1]:2222", "a"));
    // Accepting a key that is already recorded must not append it a second time.
    EXPECT_EQ(lineCount(readText(ownFile())), 1u);

    // A store over only that file, as in a later run: it reads what the first one wrote.
    FirstUseKnownHosts later(ownFile());
    EXPECT_TRUE(accept(later, "[127.0.0.1]:2222", "a"));
    // The first store is not involved here, so this refusal can come only from the line it left on
    // disk.
    EXPECT_FALSE(accept(later, "[127.0.0.1]:2222", "b"));
    // Port 22 is another name, met for the first time.
    EXPECT_TRUE(accept(later, "127.0.0.1", "b"));
    EXPECT_EQ(readText(ownFile()),
              "[127.0.0.1]:2222 " + Keys::get().text("a") + "\n127.0.0.1 " + Keys::get().text("b") + "\n");
}

TEST_F(FirstUseTest, RefusesAnotherKeyAndLeavesTheFilesAlone) {
    const std::string user = "host " + Keys::get().text("a") + "\n";
    writeText(userFile(), user);
    auto known = store();
    EXPECT_TRUE(accept(known, "host", "a"));
    EXPECT_FALSE(accept(known, "host", "b"));  // same type
    // A host that has a recorded key is no longer new, whatever type of key it offers. Treating
    // another type as a first use would let a different server in under the same name.
    EXPECT_FALSE(accept(known, "host", "e"));  // other type
    EXPECT_FALSE(accept(known, "HOST", "b"));  // host names ignore case
    EXPECT_EQ(readText(userFile()), user);
    // The accepted key was found in the user's file, so it is not copied to the program's own, and
    // a refusal writes nothing either.
    EXPECT_FALSE(fs::exists(ownFile()));
}

TEST_F(FirstUseTest, AppliesWildcardsNegationAndRevocation) {
    // Three rules in one file: a wildcard with an exception, a revocation of key "e" for all
    // hosts, and a plain line that records that same revoked key.
    writeText(userFile(), "*.example.com,!bad.example.com " + Keys::get().text("a") +
                              "\n"
                              "@revoked * " +
                              Keys::get().text("e") +
                              "\n"
                              "revoked.example.org " +
                              Keys::get().text("e") + "\n");
    auto known = store();
    EXPECT_TRUE(accept(known, "www.example.com", "a"));
    EXPECT_FALSE(accept(known, "www.example.com", "b"));
    // The negation takes bad.example.com out of the line: a host met for the first time.
    EXPECT_TRUE(accept(known, "bad.example.com", "b"));
    EXPECT_EQ(readText(ownFile()), "bad.example.com " + Keys::get().text("b") + "\n");
    // A revoked key is refused even where it is recorded, and never recorded anew.
    EXPECT_FALSE(accept(known, "revoked.example.org", "e"));
    // Without the revocation this unknown host would be accepted and recorded, so the check for
    // revoked keys has to come before trust on first use.
    EXPECT_FALSE(accept(known, "new.example.org", "e"));
    EXPECT_EQ(lineCount(readText(ownFile())), 1u);
}

TEST_F(FirstUseTest, RereadsAFileThatChanged) {
    writeText(userFile(), "host " + Keys::get().text("a") + "\n");
    // One store is used throughout, so the later answers must come from the changed file and not
    // from what the first call read.
    auto known = store();
    EXPECT_FALSE(accept(known, "host", "b"));
    // The user replaces the stale line, as the refusal asks.
    writeText(userFile(), "# replaced\nhost   " + Keys::get().text("b") + "   new key\n");
    EXPECT_TRUE(accept(known, "host", "b"));
    // The old key must be forgotten along with the line that held it, not kept beside the new one.
    EXPECT_FALSE(accept(known, "host", "a"));
}

TEST_F(FirstUseTest, AppendsAfterALastLineWithoutNewline) {
    // Made by hand because writeText does not create directories.
    fs::create_directories(ownFile().parent_path());
    // Without a newline put in first, the new record would run on from this key as "other ... host
    // ...", and one line would be lost or misread.
    writeText(ownFile(), "other " + Keys::get().text("a"));
    auto known = store();
    EXPECT_TRUE(accept(known, "host", "b"));
    const KnownHostsFile file = KnownHostsFile::load(ownFile());
    ASSERT_EQ(file.getEntries().size(), 2u);
    EXPECT_TRUE(file.getEntries()[0].matches("other"));
    EXPECT_TRUE(file.getEntries()[1].matches("host"));
}

TEST_F(FirstUseTest, KeepsKeysInMemoryWhenTheyCannotBeWritten) {
    // The own file's directory cannot be made: a regular file is in the way.
    writeText(dir_ / "blocker", "");
    FirstUseKnownHosts unwritable(dir_ / "blocker" / "known_hosts");
    EXPECT_TRUE(accept(unwritable, "host", "a"));
    EXPECT_TRUE(accept(unwritable, "host", "a"));
    // Nothing reached the disk, so this refusal shows that the key accepted above is remembered in
    // the store itself.
    EXPECT_FALSE(accept(unwritable, "host", "b"));

    // A name that would inject a line is never written, only remembered.
    auto known = store();
    // Written as it stands, this name would add a second line beginning with "*", which would
    // record key "a" for any host at all.
    const std::string injected = "evil\n* " + Keys::get().text("a");
    EXPECT_TRUE(accept(known, injected, "a"));
    EXPECT_FALSE(accept(known, injected, "b"));
    // Has to be checked before "innocent" below: that name may be written, and recording it would
    // create the file.
    EXPECT_FALSE(fs::exists(ownFile()));
    // Had the "*" line taken effect, this host would already have key "a" and key "b" would be
    // refused.
    EXPECT_TRUE(accept(known, "innocent", "b"));
}

TEST_F(FirstUseTest, AFileThatCannotBeReadRefusesByThrowing) {
    // A file that does not exist is no error, as the tests that never write the user's file show.
    // One that exists but cannot be read might hold a key or a revocation, so the store must not
    // go on as if it were empty.
    fs::create_directories(userFile());  // a directory where the file should be
    auto known = store();
    EXPECT_THROW(accept(known, "host", "a"), platform::IOException);
    EXPECT_FALSE(fs::exists(ownFile()));
}

TEST_F(FirstUseTest, ConcurrentFirstUseRecordsOneKey) {
    auto known = store();
    for (int round = 0; round < 20; ++round) {
        // A new name in each round, so both threads meet a host that has no key yet.
        const std::string host = "race" + std::to_string(round);
        std::atomic<int> ready{0};
        std::atomic<int> accepted{0};
        auto attempt = [&](const std::string& key) {
            // The key is loaded before the thread reports ready, which keeps the slow file access
            // out of the race.
            auto object = Keys::get().key(key);
            ++ready;
            // Each thread spins until both have arrived, so the two calls start as close together
            // as possible. Twenty rounds make it likelier that they truly overlap.
            while (ready.load() < 2)
                std::this_thread::yield();
            if (known.acceptHostKey(host, *object)) ++accepted;
        };
        std::thread one(attempt, "a");
        std::thread two(attempt, "b");
        one.join();
        two.join();
        // Two would mean that both keys were trusted for one host, none that the threads refused
        // each other. Looking up the host and recording its key must act as one step.
        EXPECT_EQ(accepted.load(), 1) << host;
    }
    // One line for each of the 20 rounds: the losing key was not written either.
    EXPECT_EQ(lineCount(readText(ownFile())), 20u);
}

TEST(FirstUseHomeTest, DefaultStoreReadsTheUsersFileAndWritesItsOwnBelowHome) {
    TempDir home("known-home");
    fs::create_directories(home / ".ssh");
    writeText(home / ".ssh" / "known_hosts", "known " + Keys::get().text("a") + "\n");
    // Copied before HOME is replaced, so that it can be put back, or removed again if it was not
    // set.
    const std::optional<std::string> saved = platform::getEnv("HOME");
    ::setenv("HOME", home.path().c_str(), 1);
    // The store is built while HOME points to the temporary directory and used after it is
    // restored, so it has to settle its paths in the constructor. Restoring before the first check
    // keeps a failure from leaving HOME changed for later tests.
    FirstUseKnownHosts known;
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
    else
        ::unsetenv("HOME");

    EXPECT_EQ(known.getOwnFile(), home / ".tolvane" / "known_hosts");
    // The name is known with key "a" in the file below .ssh, so the refusal proves that this file
    // is read.
    EXPECT_FALSE(known.acceptHostKey("known", *Keys::get().key("b")));
    EXPECT_TRUE(known.acceptHostKey("new", *Keys::get().key("b")));
    EXPECT_EQ(platform::permissionBits(home / ".tolvane"), 0700u);
    EXPECT_EQ(readText(home / ".tolvane" / "known_hosts"), "new " + Keys::get().text("b") + "\n");
    EXPECT_EQ(readText(home / ".ssh" / "known_hosts"), "known " + Keys::get().text("a") + "\n");
}

// ---------------------------------------------------------------------------------------------
// Host certificates from ssh-keygen -s.

struct CertificateCase {
    const char* label;
    const char* options;  // ssh-keygen -s options besides -s and -I
    const char* host;
    bool accepted;
};

class HostCertificateTest : public ::testing::TestWithParam<CertificateCase> {
protected:
    // The time is in milliseconds, hence the factor of 1000. The middle of the month lies about
    // two weeks from either end of the valid range, so the local time zone in which ssh-keygen
    // reads its dates cannot tip a case.
    static constexpr std::int64_t MID_JANUARY_2030 = 1894665600LL * 1000;  // 2030-01-15T00:00:00Z
};

TEST_P(HostCertificateTest, AcceptsOnlyValidCertificatesOfAListedAuthority) {
    const CertificateCase& c = GetParam();
    TempDir dir("known-cert");
    // ssh-keygen writes host_key-cert.pub beside the key it signs, so each case signs a copy in
    // its own directory and the shared keys stay as they are.
    fs::copy_file(Keys::get().pub("a"), dir / "host_key.pub");
    for (const char* ca : {"ca", "other_ca"}) {
        // The private half of the authority is needed to sign. ssh-keygen refuses a private key
        // that others can read, so the mode is then set outright.
        fs::copy_file(Keys::get().dir() / ca, dir / ca);
        fs::permissions(dir / ca, fs::perms::owner_read | fs::perms::owner_write);
    }
    run(dir.path(), std::string("ssh-keygen -q -I id ") + c.options + " host_key.pub");

    // The authority covers the address both bare and with any port. "other_ca" appears nowhere,
    // and the revoked key "b" takes no part in these certificates, so that line must not affect
    // them.
    writeText(dir / "user", "@cert-authority 127.0.0.1,[127.0.0.1]:* " + Keys::get().text("ca") +
                                "\n"
                                "@revoked * " +
                                Keys::get().text("b") + "\n");
    // A fixed clock makes the expired and not yet valid cases independent of the day on which the
    // test runs.
    platform::ManualClock clock(MID_JANUARY_2030);
    FirstUseKnownHosts known({dir / "user"}, dir / "own", clock);
    const auto certificate = keyOf(dir / "host_key-cert.pub");
    EXPECT_EQ(known.acceptHostKey(c.host, *certificate), c.accepted) << c.label;
    // A certificate accepted through its authority is not recorded.
    EXPECT_FALSE(fs::exists(dir / "own")) << c.label;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, HostCertificateTest,
    ::testing::Values(
        CertificateCase{"valid", "-s ca -h -n 127.0.0.1 -V 20300101:20300201", "127.0.0.1", true},
        CertificateCase{"other port", "-s ca -h -n 127.0.0.1 -V 20300101:20300201", "[127.0.0.1]:2222", true},
        CertificateCase{"no principals", "-s ca -h -V 20300101:20300201", "127.0.0.1", true},
        CertificateCase{"user certificate", "-s ca -n 127.0.0.1 -V 20300101:20300201", "127.0.0.1", false},
        CertificateCase{"expired", "-s ca -h -n 127.0.0.1 -V 20290101:20290201", "127.0.0.1", false},
        CertificateCase{"not yet valid", "-s ca -h -n 127.0.0.1 -V 20300201:20300301", "127.0.0.1", false},
        CertificateCase{"other principal", "-s ca -h -n 127.0.0.2 -V 20300101:20300201", "127.0.0.1", false},
        CertificateCase{"unlisted authority", "-s other_ca -h -n 127.0.0.1 -V 20300101:20300201", "127.0.0.1", false},
        CertificateCase{"critical option", "-s ca -h -n 127.0.0.1 -V 20300101:20300201 -O force-command=x", "127.0.0.1",
                        false}),
    [](const auto& info) {
        std::string name = info.param.label;
        // googletest does not allow spaces in test names. The labels have to stay unique after the
        // replacement.
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(HostCertificateStoreTest, RevokedAuthorityAndFirstUseOfACertifiedKey) {
    TempDir dir("known-cert-store");
    fs::copy_file(Keys::get().pub("a"), dir / "host_key.pub");
    fs::copy_file(Keys::get().dir() / "ca", dir / "ca");
    fs::permissions(dir / "ca", fs::perms::owner_read | fs::perms::owner_write);
    // Without -V the certificate has no end date, so these stores need no clock of their own. It
    // names two hosts, of which the second store's authority line covers just 127.0.0.1.
    run(dir.path(), "ssh-keygen -q -s ca -h -I id -n 127.0.0.1,10.1.1.1 host_key.pub");
    const auto certificate = keyOf(dir / "host_key-cert.pub");

    // The authority is listed and revoked as well: the revocation wins.
    writeText(dir / "user",
              "@cert-authority * " + Keys::get().text("ca") + "\n@revoked * " + Keys::get().text("ca") + "\n");
    FirstUseKnownHosts revoked({dir / "user"}, dir / "own");
    EXPECT_FALSE(revoked.acceptHostKey("127.0.0.1", *certificate));

    // No authority covers 10.1.1.1: the certified key is recorded on first use and then accepted
    // both bare and inside the certificate.
    writeText(dir / "user2", "@cert-authority 127.0.0.1 " + Keys::get().text("ca") + "\n");
    // Uses its own pair of files, so nothing from the revoked store carries over.
    FirstUseKnownHosts known({dir / "user2"}, dir / "own2");
    EXPECT_TRUE(known.acceptHostKey("10.1.1.1", *certificate));
    // What is recorded is the plain key "a" inside the certificate, not the certificate, so the
    // host may later offer either form.
    EXPECT_EQ(readText(dir / "own2"), "10.1.1.1 " + Keys::get().text("a") + "\n");
    EXPECT_TRUE(known.acceptHostKey("10.1.1.1", *Keys::get().key("a")));
    EXPECT_TRUE(known.acceptHostKey("10.1.1.1", *certificate));
    // The first use has settled the key of this host, so another plain key is refused as it would
    // be for a host without certificates.
    EXPECT_FALSE(known.acceptHostKey("10.1.1.1", *Keys::get().key("b")));
    // A host under the authority that offers a plain key has a recorded key: the authority's.
    EXPECT_FALSE(known.acceptHostKey("127.0.0.1", *Keys::get().key("b")));
}

}  // namespace
}  // namespace client
