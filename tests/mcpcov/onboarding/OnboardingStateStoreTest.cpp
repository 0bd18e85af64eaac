/*
 * Checks OnboardingStateStore from the outside, through the files it leaves in a directory and the
 * messages it throws. Helpers read and write those files, and cipherOf borrows the store's own key
 * file so that a test can plant any document or look inside a saved one. The usual path is to open
 * a store once to create a valid directory, change something on disk, then open it again and
 * compare the outcome. Two fakes of platform::FileSecurity stand in for rights that are hard to
 * produce on a real disk. The last tests run several processes, then several threads, against one
 * directory.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/util/Base64.h"
#include "mcpcov/onboarding/OnboardingStateStore.h"
#include "platform/Errors.h"
#include "platform/FileSecurity.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using mcpcov::onboarding::OnboardingStateStore;
using pellix::registration::crypto::AesGcmSecretCipher;
using State = OnboardingStateStore::State;

// Reads the bytes as they are, with no newline translation, so results can be compared byte for
// byte. A file that can't be opened gives an empty string, not an error.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The unnamed stream is closed at the end of its statement, so the text is on file before the mode
// is set. The mode becomes exactly 0600; with a wider one the store would stop at its check on
// other accounts and never reach the content a test wants judged.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Follows links. The mask drops the set-id and sticky bits, which leaves a value to compare with
// literals such as 0600.
unsigned modeOf(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

// Turns an exception into its text so that one string comparison covers both outcomes. The
// bracketed marker can't be mistaken for a store message. Something thrown that isn't a
// std::exception passes through and fails the test.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// Returns only what the command writes to standard output. When it fails, the raw wait status is
// put in front, not the exit code: on Linux a command ending with code 1 gives "<exit 256>" and
// then its output.
std::string run(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string output;
    std::array<char, 512> buffer{};
    // A line longer than 511 characters arrives in pieces, which the appending joins again.
    // Reading to the end before pclose lets the child finish writing.
    while (fgets(buffer.data(), buffer.size(), pipe))
        output += buffer.data();
    int rc = pclose(pipe);
    return rc == 0 ? output : "<exit " + std::to_string(rc) + ">" + output;
}

// The cipher under the directory's key file, as the store itself would read it.
AesGcmSecretCipher cipherOf(const fs::path& dir) {
    // The key file is Base64 text, so it has to be decoded before it can serve as a key.
    std::string keyText = readText(dir / "onboarding-key");
    return AesGcmSecretCipher(common::util::Base64::decodeStrict(keyText));
}

// A directory with a key file and a state file holding `document`.
void writeDocument(const fs::path& dir, const std::string& document) {
    { OnboardingStateStore store(dir); }
    // The store opened above made the key file, and the state it saved is replaced here under that
    // same key. Decryption therefore succeeds, and a test sees how the document itself is judged.
    writeText(dir / "onboarding-state.enc", cipherOf(dir).encrypt(document));
}

// The two members a document can't do without, written without braces or outer commas so that
// cases can splice them in before or after others.
const std::string CREDENTIALS = R"("setupKey":"k","localMcpToken":"t")";

TEST(OnboardingStateStoreTest, FirstStartCreatesPrivateFilesAndASecondStartReadsThem) {
    test_support::TempDir root("onboarding");
    // None of the three levels exists yet, so the store has to create the parents as well.
    const fs::path dir = root / "a/b/state";
    std::string setupKey, token;
    {
        OnboardingStateStore store(dir);
        State s = store.snapshot();
        // Both are optionals and are dereferenced next, so the test must stop here if either is
        // missing.
        ASSERT_TRUE(s.setupKey && s.localMcpToken);
        setupKey = *s.setupKey;
        token = *s.localMcpToken;
        // 32 bytes take 43 characters in unpadded URL-safe Base64: 256 bits at 6 a character is
        // 42.67, rounded up. The loop below checks that alphabet.
        EXPECT_EQ(setupKey.size(), 43u);
        EXPECT_EQ(token.size(), 43u);
        EXPECT_NE(setupKey, token);
        for (char c : setupKey + token)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        EXPECT_EQ(s.version, 1);
        EXPECT_EQ(s.nodeName, "Tolvane SSH MCP");
        EXPECT_EQ(s.covrelClientId, "tolvane-ssh-mcp-cov");
        EXPECT_EQ(store.directory(), dir);
        EXPECT_EQ(store.localMcpToken(), token);
    }
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / "onboarding-key"), 0600u);
    EXPECT_EQ(modeOf(dir / "onboarding-state.enc"), 0600u);
    // 32 key bytes in padded Base64: 11 groups of 4 characters. The exact size also rules out a
    // line break at the end.
    EXPECT_EQ(readText(dir / "onboarding-key").size(), 44u);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    // Comparing the whole set, not just looking for the two names, also catches a leftover
    // temporary file.
    EXPECT_EQ(names, (std::set<std::string>{"onboarding-key", "onboarding-state.enc"}));

    const std::string before = readText(dir / "onboarding-state.enc");
    fs::permissions(dir, fs::perms::all);  // widened between starts: made private again
    OnboardingStateStore again(dir);
    EXPECT_EQ(again.snapshot().setupKey, setupKey);
    EXPECT_EQ(again.snapshot().localMcpToken, token);
    // Identical bytes show that a second start only reads the state and doesn't save it again.
    EXPECT_EQ(readText(dir / "onboarding-state.enc"), before);
    EXPECT_EQ(modeOf(dir), 0700u);
}

// The file is what an independent AES-GCM reads: Base64 of IV, ciphertext and tag, holding the
// 42 members in order, compact.
TEST(OnboardingStateStoreTest, StateFileDecryptsIndependently) {
    test_support::TempDir dir("onboarding");
    OnboardingStateStore store(dir.path());
    // One number and one text are set while issuer stays unset, so the script's last line shows
    // how each kind is written.
    store.update([](State& s) {
        s.callbackPort = 2222;
        s.nodeId = "n";
    });
    // The first 12 bytes are the IV; the rest is ciphertext with the tag at its end, the form
    // AESGCM.decrypt expects, and there is no associated data. Python keeps members in file order,
    // so dumping the parsed document again must give the same text, which proves it compact, and
    // the printed keys show the stored order.
    const std::string script =
        "import base64,json,sys\n"
        "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
        "d=sys.argv[1]\n"
        "key=base64.b64decode(open(d+'/onboarding-key').read().strip())\n"
        "raw=base64.b64decode(open(d+'/onboarding-state.enc').read())\n"
        "text=AESGCM(key).decrypt(raw[:12],raw[12:],None).decode()\n"
        "assert text == json.dumps(json.loads(text), separators=(',', ':')), text\n"
        "doc=json.loads(text)\n"
        "print(','.join(doc.keys()))\n"
        "print(doc['callbackPort'], doc['nodeId'], doc['issuer'])\n";
    writeText(dir / "check.py", script);
    // Python's error text isn't captured, but a failed assertion in the script still shows up here
    // as an exit marker in front of the output.
    std::string out = run("/usr/bin/python3 " + (dir / "check.py").string() + " " + dir.path().string());
    // The closing None stands for issuer: an unset member is written as null, not left out.
    // Adding, removing or moving a member of the state means changing this list.
    EXPECT_EQ(out,
              "version,setupKey,localMcpToken,claimed,completed,covrel,proxy,covrelServer,covrelClientId,"
              "covrelDeviceCode,covrelVerificationUri,covrelUserCode,covrelReady,issuer,clientId,clientSecret,"
              "callbackUri,pendingIssuer,pendingClientId,pendingClientSecret,pendingCallbackUri,oauthState,"
              "oauthSessionId,pendingOAuthExpiresAt,pkceVerifier,nonce,accessToken,refreshToken,"
              "accessTokenExpiresAt,workspaceId,workspaceName,nodeName,serviceName,serviceDescription,nodeId,"
              "serviceId,cloudPublicKey,callbackHost,callbackPort,remoteMcpBearerCredential,hostIdentityPath,"
              "lastError\n2222 n None\n");
}

// One document and the result of loading it. The name becomes part of the test's name, so it must
// be unique and hold only letters, digits or underscores.
struct DocumentCase {
    const char* name;
    std::string document;
    std::string failure;  // empty: loads
};

class DocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DocumentTest, LoadsOrFailsWithItsText) {
    test_support::TempDir dir("onboarding");
    writeDocument(dir.path(), GetParam().document);
    std::string failure = failureOf([&] { OnboardingStateStore store(dir.path()); });
    EXPECT_EQ(failure, GetParam().failure.empty() ? "<no failure>" : GetParam().failure);
}

// Types are strict: 1.0 isn't taken as an integer, nor "true" as a boolean, while null counts as
// unset and loads. Integers must fit their field: callbackPort takes 70000, as loading doesn't
// check the port range, but not 4294967296, which is 2 to the power 32; accessTokenExpiresAt
// refuses 9223372036854775808, one more than a signed 64-bit number holds.
INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentTest,
    ::testing::Values(
        DocumentCase{"minimal", "{" + CREDENTIALS + "}", ""},
        DocumentCase{"version2", "{\"version\":2," + CREDENTIALS + "}", "Onboarding state version is not supported: 2"},
        DocumentCase{"versionText", "{\"version\":\"1\"," + CREDENTIALS + "}",
                     "Onboarding state field version must be an integer"},
        DocumentCase{"versionFloat", "{\"version\":1.0," + CREDENTIALS + "}",
                     "Onboarding state field version must be an integer"},
        DocumentCase{"port70000", "{\"callbackPort\":70000," + CREDENTIALS + "}", ""},
        DocumentCase{"port2pow32", "{\"callbackPort\":4294967296," + CREDENTIALS + "}",
                     "Onboarding state field callbackPort must be an integer"},
        DocumentCase{"longBeyondRange", "{\"accessTokenExpiresAt\":9223372036854775808," + CREDENTIALS + "}",
                     "Onboarding state field accessTokenExpiresAt must be an integer"},
        DocumentCase{"claimedText", "{\"claimed\":\"true\"," + CREDENTIALS + "}",
                     "Onboarding state field claimed must be a boolean"},
        DocumentCase{"claimedNull", "{\"claimed\":null," + CREDENTIALS + "}", ""},
        DocumentCase{"issuerNumber", "{\"issuer\":5," + CREDENTIALS + "}",
                     "Onboarding state field issuer must be a string"},
        // Table order decides which bad member is named.
        DocumentCase{"firstInTableOrder", "{\"lastError\":1,\"claimed\":2," + CREDENTIALS + "}",
                     "Onboarding state field claimed must be a boolean"},
        DocumentCase{"blankSetupKey", R"({"setupKey":"   ","localMcpToken":"t"})",
                     "Onboarding state is missing required credentials"},
        DocumentCase{"noToken", R"({"setupKey":"k"})", "Onboarding state is missing required credentials"},
        DocumentCase{"array", "[]", "Onboarding state must be a JSON object"},
        DocumentCase{"null", "null", "Onboarding state must be a JSON object"},
        DocumentCase{"notJson", "{nope", "Onboarding state is not a valid JSON document"},
        DocumentCase{"invalidUtf8", "{" + CREDENTIALS + ",\"nodeName\":\"\xff\xfe\"}",
                     "Onboarding state is not a valid JSON document"}),
    [](const auto& info) { return std::string(info.param.name); });

// A null nodeName and an absent serviceDescription both get their defaults, but an empty
// serviceName is a value and stays. The members are deliberately out of table order, which loading
// must accept.
TEST(OnboardingStateStoreTest, DefaultsFillNullButKeepEmptyText) {
    test_support::TempDir dir("onboarding");
    writeDocument(dir.path(), R"({"localMcpToken":"t","nodeName":null,"serviceName":"","setupKey":"k"})");
    OnboardingStateStore store(dir.path());
    State s = store.snapshot();
    EXPECT_EQ(s.nodeName, "Tolvane SSH MCP");
    EXPECT_EQ(s.serviceName, "");
    EXPECT_EQ(s.serviceDescription, "Internal MCP service");
    EXPECT_EQ(s.version, 1);
    EXPECT_FALSE(s.claimed);
}

// Members this version does not know survive a save, so a downgrade then an upgrade loses nothing.
TEST(OnboardingStateStoreTest, UnknownMembersSurviveASave) {
    test_support::TempDir dir("onboarding");
    writeDocument(dir.path(), "{" + CREDENTIALS + R"(,"futureFlag":{"x":[1,2]},"nodeId":"n"})");
    {
        OnboardingStateStore store(dir.path());
        // Any update rewrites the whole document, so this unrelated change is enough to show
        // whether futureFlag is carried along.
        store.update([](State& s) { s.lastError = "boom"; });
    }
    std::string plain = cipherOf(dir.path()).decrypt(readText(dir / "onboarding-state.enc"));
    // lastError is the last known member, so unknown ones are expected right after it, with their
    // nested content unchanged.
    EXPECT_NE(plain.find(R"("lastError":"boom","futureFlag":{"x":[1,2]})"), std::string::npos) << plain;
    EXPECT_EQ(OnboardingStateStore(dir.path()).snapshot().unknownMembers.dump(), R"({"futureFlag":{"x":[1,2]}})");
}

// The OS's rules, except that temporary files can be made to look readable by others, so a save
// fails half-way even for root.
class FailingTemporaryFiles : public platform::FileSecurity {
public:
    // Off at first, because the store's first start writes files too and has to succeed.
    bool failTemporary = false;
    bool supportsPosixPermissions(const fs::path&) override { return true; }
    bool hasAclView(const fs::path&) override { return false; }
    unsigned posixPermissions(const fs::path& p) override {
        unsigned mode = platform::FileSecurity::system().posixPermissions(p);
        // Adds read rights for group and others to the reported mode only, so 0600 is seen as 0644
        // while the file on disk keeps its real mode.
        return failTemporary && p.extension() == ".tmp" ? mode | 0044 : mode;
    }
    void setPosixPermissions(const fs::path& p, unsigned m) override {
        platform::FileSecurity::system().setPosixPermissions(p, m);
    }
    std::string owner(const fs::path& p) override { return platform::FileSecurity::system().owner(p); }
    std::vector<platform::AclEntry> acl(const fs::path&) override { return {}; }
    void setAcl(const fs::path&, const std::vector<platform::AclEntry>&) override {}
};

TEST(OnboardingStateStoreTest, UpdatesAreAllOrNothingAndSnapshotsAreCopies) {
    test_support::TempDir dir("onboarding");
    // The store goes on consulting this object after construction, which is why flipping the flag
    // later has an effect. It must therefore be declared before the store, to outlive it.
    FailingTemporaryFiles security;
    OnboardingStateStore store(dir.path(), security);
    const std::string fileBefore = readText(dir / "onboarding-state.enc");

    // The mutator changes a field before it throws. The change must reach neither memory nor disk,
    // and the exception must come out with its text unchanged.
    EXPECT_EQ(failureOf([&] {
                  store.update([](State& s) {
                      s.nodeId = "half";
                      throw platform::IOException("mutator failed");
                  });
              }),
              "mutator failed");
    EXPECT_FALSE(store.snapshot().nodeId);
    EXPECT_EQ(readText(dir / "onboarding-state.enc"), fileBefore);

    // A save that fails on the way leaves the state, the file and no temporary file behind.
    security.failTemporary = true;
    std::string saveFailure = failureOf([&] { store.update([](State& s) { s.nodeId = "x"; }); });
    security.failTemporary = false;
    // The first 55 characters are the fixed part of the message; the path after them differs from
    // run to run.
    EXPECT_EQ(saveFailure.substr(0, 55), "Onboarding state path is accessible to other accounts: ");
    EXPECT_FALSE(store.snapshot().nodeId);
    EXPECT_EQ(readText(dir / "onboarding-state.enc"), fileBefore);
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp");

    // A mutator may read the store: it sees the state before its own change.
    store.update([&](State& s) {
        s.workspaceId = "w";
        // Reading from inside a mutator must neither block on the running update nor show its
        // unfinished change.
        EXPECT_FALSE(store.snapshot().workspaceId);
    });
    EXPECT_EQ(store.snapshot().workspaceId, "w");

    State copy = store.snapshot();
    copy.nodeId = "changed by caller";
    EXPECT_FALSE(store.snapshot().nodeId);

    store.update([](State& s) {
        s.nodeId = "node";
        s.nodeName = std::nullopt;  // written as null, read back as its default
        // Too large for 32 bits, so it also checks that the time is stored and read back in full.
        s.pendingOAuthExpiresAt = 1700000000123;
    });
    EXPECT_EQ(store.snapshot().nodeId, "node");
    // Loads from disk while the first store is still open, so these values come from the file and
    // not from memory.
    OnboardingStateStore reopened(dir.path());
    EXPECT_EQ(reopened.snapshot().nodeId, "node");
    EXPECT_EQ(reopened.snapshot().nodeName, "Tolvane SSH MCP");
    EXPECT_EQ(reopened.snapshot().pendingOAuthExpiresAt, 1700000000123);

    // The update itself is expected to return. The blank token comes to light at the next
    // snapshot, which throws instead of handing out a state without a usable credential.
    reopened.update([](State& s) { s.localMcpToken = " "; });
    EXPECT_EQ(failureOf([&] { reopened.snapshot(); }), "Unable to copy onboarding state");
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp");
}

// Each case starts from a directory the store made itself, damages one thing and opens it again.
// The opening must fail with the expected text and leave the remaining files as they were.
TEST(OnboardingStateStoreTest, BadFilesFailWithoutTouchingThem) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        // Only the start of the message is compared. A text ending in a space means that a path
        // follows, and the loop then also requires the directory's path in the message.
        std::string failure;
    };
    // Two cases get further than they seem to. With the key removed, the store makes a new one,
    // which can't open the old state. The junk is 10 << 20 = 10485760 characters, a multiple of
    // four and so valid Base64, which means it is refused only at decryption.
    const std::vector<Case> cases = {
        {"plain file at the directory path",
         [](const fs::path& d) {
             fs::remove_all(d);
             writeText(d, "x");
         },
         "Onboarding state path is not a directory"},
        {"empty key", [](const fs::path& d) { writeText(d / "onboarding-key", ""); },
         "Onboarding encryption key must contain 32 bytes"},
        {"key readable by the group",
         [](const fs::path& d) { fs::permissions(d / "onboarding-key", fs::perms::group_read, fs::perm_options::add); },
         "Onboarding state path is accessible to other accounts: "},
        {"state readable by others",
         [](const fs::path& d) {
             fs::permissions(d / "onboarding-state.enc", fs::perms::others_read, fs::perm_options::add);
         },
         "Onboarding state path is accessible to other accounts: "},
        {"key is a directory",
         [](const fs::path& d) {
             fs::remove(d / "onboarding-key");
             fs::create_directory(d / "onboarding-key");
         },
         "Onboarding encryption key is not a regular file"},
        {"key is a link",
         [](const fs::path& d) {
             // The link leads to the genuine key with its proper mode, so being a link is the only
             // reason left to refuse it.
             fs::rename(d / "onboarding-key", d / "real-key");
             fs::create_symlink(d / "real-key", d / "onboarding-key");
         },
         "Onboarding encryption key is not a regular file"},
        {"state is a link",
         [](const fs::path& d) {
             fs::rename(d / "onboarding-state.enc", d / "real");
             fs::create_symlink(d / "real", d / "onboarding-state.enc");
         },
         "Onboarding state is not a regular file: "},
        {"state is a directory",
         [](const fs::path& d) {
             fs::remove(d / "onboarding-state.enc");
             fs::create_directory(d / "onboarding-state.enc");
         },
         "Onboarding state is not a regular file: "},
        {"state ends with a line break",
         [](const fs::path& d) { writeText(d / "onboarding-state.enc", readText(d / "onboarding-state.enc") + "\n"); },
         "Stored registration secret is not valid base64"},
        {"empty state", [](const fs::path& d) { writeText(d / "onboarding-state.enc", ""); },
         "An encrypted secret must not be empty"},
        {"truncated state",
         [](const fs::path& d) {
             // 36 Base64 characters decode to 27 bytes, one fewer than the 12 of the IV and the 16
             // of the tag. The text stays valid Base64, so it is the length check that fails.
             writeText(d / "onboarding-state.enc", readText(d / "onboarding-state.enc").substr(0, 36));
         },
         "Stored registration secret is invalid"},
        {"state not ASCII", [](const fs::path& d) { writeText(d / "onboarding-state.enc", "\xc3\xa9"); },
         "File holds bytes outside US-ASCII: "},
        {"tampered ciphertext",
         [](const fs::path& d) {
             auto raw = common::util::Base64::decodeStrict(readText(d / "onboarding-state.enc"));
             // Bytes 0 to 11 are the IV, so byte 20 lies in the ciphertext. One flipped bit there
             // must make the tag check fail.
             raw[20] ^= 0x01;
             writeText(d / "onboarding-state.enc", common::util::Base64::encodeBytes(raw, true));
         },
         "Unable to decrypt registration secret"},
        {"key replaced", [](const fs::path& d) { fs::remove(d / "onboarding-key"); },
         "Unable to decrypt registration secret"},
        {"10 MB of junk", [](const fs::path& d) { writeText(d / "onboarding-state.enc", std::string(10 << 20, 'A')); },
         "Unable to decrypt registration secret"},
    };
    for (const Case& c : cases) {
        test_support::TempDir root("onboarding");
        const fs::path dir = root / "state";
        { OnboardingStateStore store(dir); }
        c.damage(dir);
        // Taken after the damage and before the opening, so it holds what the store must leave
        // alone. Links are skipped explicitly because is_regular_file follows them; the files they
        // lead to are recorded under their own names.
        std::map<std::string, std::string> before;
        if (fs::is_directory(dir))
            for (const auto& entry : fs::directory_iterator(dir))
                if (entry.is_regular_file() && !entry.is_symlink())
                    before[entry.path().filename()] = readText(entry.path());
        std::string failure = failureOf([&] { OnboardingStateStore store(dir); });
        EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.name << ": " << failure;
        if (c.failure.back() == ' ') {
            EXPECT_NE(failure.find(dir.string()), std::string::npos) << c.name;
        }
        // Tied to the case by its name: if the case is renamed, this check silently stops running.
        if (std::string(c.name) == "key readable by the group") {
            EXPECT_NE(failure.find("chmod 600"), std::string::npos) << failure;
        }
        // False for the case that puts a plain file at the directory's path, where there is
        // nothing to list.
        if (fs::is_directory(dir)) {
            // A lost key is made anew; everything else stays exactly as it was.
            for (const auto& [name, content] : before)
                EXPECT_EQ(readText(dir / name), content) << c.name << " changed " << name;
            for (const auto& entry : fs::directory_iterator(dir))
                EXPECT_NE(entry.path().extension(), ".tmp") << c.name;
        }
    }
}

// Owner-only rules of a file store with access-control lists instead of POSIX bits, checked
// against a fake store over real files.
class FakeAclSecurity : public platform::FileSecurity {
public:
    // These defaults describe a file store with access lists and no POSIX modes. Turning aclView
    // off as well leaves it with neither kind of protection.
    bool posix = false;
    bool aclView = true;
    // Keyed by normalised path, so a test that reads or sets an entry directly must use that form
    // too.
    std::map<fs::path, std::vector<platform::AclEntry>> lists;
    bool supportsPosixPermissions(const fs::path&) override { return posix; }
    bool hasAclView(const fs::path&) override { return aclView; }
    unsigned posixPermissions(const fs::path& p) override {
        return platform::FileSecurity::system().posixPermissions(p);
    }
    void setPosixPermissions(const fs::path& p, unsigned m) override {
        platform::FileSecurity::system().setPosixPermissions(p, m);
    }
    // The same name as in the lists below; an entry for any other principal counts as foreign.
    std::string owner(const fs::path&) override { return "me"; }
    // A file moved or linked into place keeps the list it was given, which the fake does not
    // track; a path it knows nothing of holds the owner's entry alone.
    std::vector<platform::AclEntry> acl(const fs::path& p) override {
        auto it = lists.find(p.lexically_normal());
        if (it != lists.end()) return it->second;
        return {{platform::AclEntryType::ALLOW, "me", {"READ_DATA"}, {}}};
    }
    void setAcl(const fs::path& p, const std::vector<platform::AclEntry>& e) override {
        lists[p.lexically_normal()] = e;
    }
};

TEST(OnboardingStateStoreTest, AclFileStoresAreRestrictedAndChecked) {
    test_support::TempDir root("onboarding");
    const fs::path dir = root / "state";
    FakeAclSecurity security;
    { OnboardingStateStore store(dir, security); }
    // The size is asserted first because the next lines index the entry. A single entry means the
    // owner alone was given access.
    ASSERT_EQ(security.lists[dir].size(), 1u);
    EXPECT_EQ(security.lists[dir][0].principal, "me");
    EXPECT_EQ(security.lists[dir][0].permissions.size(), 14u);
    // The two flags pass the entry on to files and directories created inside.
    EXPECT_EQ(security.lists[dir][0].flags, (std::vector<std::string>{"FILE_INHERIT", "DIRECTORY_INHERIT"}));

    // The key file gained an entry for another account: refused, naming the file.
    security.lists[dir / "onboarding-key"] = {{platform::AclEntryType::ALLOW, "me", {"READ_DATA"}, {}},
                                              {platform::AclEntryType::ALLOW, "other", {"READ_DATA"}, {}}};
    EXPECT_EQ(failureOf([&] { OnboardingStateStore store(dir, security); }),
              "Onboarding state path has a non-owner ACL entry: " + (dir / "onboarding-key").string());
    // Only a deny entry for the owner: no allow entry.
    security.lists[dir / "onboarding-key"] = {{platform::AclEntryType::DENY, "me", {"WRITE_DATA"}, {}}};
    EXPECT_EQ(failureOf([&] { OnboardingStateStore store(dir, security); }),
              "Onboarding state path has no owner ACL entry: " + (dir / "onboarding-key").string());
    // A deny entry for the owner is no obstacle as long as an allow entry for the owner stands
    // beside it.
    security.lists[dir / "onboarding-key"] = {{platform::AclEntryType::DENY, "me", {"WRITE_DATA"}, {}},
                                              {platform::AclEntryType::ALLOW, "me", {"READ_DATA"}, {}}};
    EXPECT_EQ(failureOf([&] { OnboardingStateStore store(dir, security); }), "<no failure>");

    // With posix already false, nothing can restrict access now, so a first start on a new
    // directory must be refused.
    security.aclView = false;
    EXPECT_EQ(failureOf([&] { OnboardingStateStore store(root / "other", security); }),
              "This filesystem cannot protect onboarding secrets with an owner ACL");
}

// Two processes starting on one empty directory end with one key, one state, and the same
// setup key in both.
TEST(OnboardingStateStoreTest, RacingFirstStartsAgreeOnOneKeyAndState) {
    // A single run may miss the overlap, so the race is repeated, each time on a directory that
    // doesn't exist yet.
    for (int round = 0; round < 5; ++round) {
        test_support::TempDir root("onboarding-race");
        const fs::path dir = root / "state";
        std::string command;
        for (int i = 0; i < 4; ++i)
            command += std::string(TOLVANE_ONBOARDING_STATE_OPEN) + " " + dir.string() + " > " +
                       (root / ("out" + std::to_string(i))).string() + " 2>&1 & ";
        // A bare wait returns 0 whatever the children returned, so the assertion on the command
        // doesn't show that they succeeded. Their error text goes into the same output files and
        // is caught by the comparisons below.
        command += "wait";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::set<std::string> keys;
        for (int i = 0; i < 4; ++i)
            keys.insert(readText(root / ("out" + std::to_string(i))));
        ASSERT_EQ(keys.size(), 1u) << *keys.begin() << " / " << *keys.rbegin();
        // Four processes failing with the same message would also give a set of one, and this size
        // check tells that apart from a shared setup key.
        EXPECT_EQ(keys.begin()->size(), 44u) << *keys.begin();  // 43 characters and a line break
        OnboardingStateStore store(dir);
        EXPECT_EQ(*store.snapshot().setupKey + "\n", *keys.begin());
    }
}

// Updates from several threads are applied one after another (none is lost) and readers see a
// whole state before or after each, never between.
TEST(OnboardingStateStoreTest, ConcurrentUpdatesAreSerialised) {
    test_support::TempDir dir("onboarding");
    OnboardingStateStore store(dir.path());
    constexpr int THREADS = 4;
    constexpr int UPDATES = 10;
    // Gathered in a flag by the workers and asserted once after they have been joined.
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < UPDATES; ++i) {
                // Each update reads the number, adds one and writes it to two fields. In a whole
                // state the two agree, so a mismatch means a reader saw half an update, and a
                // number read too early would lose a step.
                store.update([](State& s) {
                    const int next = s.callbackPort.value_or(0) + 1;
                    s.callbackPort = next;
                    s.lastError = std::to_string(next);
                });
                State seen = store.snapshot();
                // The fallbacks 0 and "0" match each other, so a state with neither field set
                // doesn't count as torn.
                if (std::to_string(seen.callbackPort.value_or(0)) != seen.lastError.value_or("0")) torn = true;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(torn.load());
    // 4 threads with 10 updates each must end at 40; one lost update would leave less. The line
    // after checks the same total in the file, through a second store.
    EXPECT_EQ(store.snapshot().callbackPort, THREADS * UPDATES);
    EXPECT_EQ(OnboardingStateStore(dir.path()).snapshot().callbackPort, THREADS * UPDATES);
}

}  // namespace
