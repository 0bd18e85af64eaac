// User certificates through their authorities: ssh-keygen issues them (ed25519, ECDSA and RSA
// subjects and authorities), and each rule of acceptance is shown by a certificate that breaks
// only that rule.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/publickey/SshPrivateKeyFileFactory.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "server/OpenSshCertificateAuthorities.h"
#include "server/ServerKeysSupport.h"
#include "support/CapturedLog.h"

namespace server::test {
namespace {

using common::ssh::components::SshPublicKey;

// The validity window every certificate below gets, in seconds since the epoch (UTC).
constexpr std::int64_t VALID_AFTER = 1893456000;   // 2030-01-01 00:00:00
// Exactly 31 days (2678400 seconds) after VALID_AFTER. The end is exclusive: the table below
// accepts VALID_BEFORE - 1 and refuses VALID_BEFORE itself.
constexpr std::int64_t VALID_BEFORE = 1896134400;  // 2030-02-01 00:00:00
constexpr std::int64_t INSIDE = VALID_AFTER + 86400;
// The same two instants in the form ssh-keygen's -V option takes. Change it together with the
// constants above, or the boundary cases test the wrong seconds.
const std::string WINDOW = "-V 20300101000000:20300201000000";

// Holds one directory of keys and certificates per suite, because running ssh-keygen for each test
// would be slow. googletest calls the static set-up and tear-down for each derived suite as well,
// so each of those issues its own set. The clock is an ordinary member, so a test that moves it
// does not disturb the next.
class CertificateAuthoritiesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = new SshKeygen();
        const SshKeygen& k = *keys_;
        k.generate("ca", "ed25519");
        k.generate("ca_ecdsa", "ecdsa");
        k.generate("ca_rsa", "rsa");
        k.generate("rogue", "ed25519");
        k.generate("user", "ed25519");
        k.generate("user_ecdsa", "ecdsa");
        k.generate("user_rsa", "rsa");
        // The arguments are the authority, the subject key, the certificate's name and further
        // ssh-keygen options. The result is read back as "good-cert.pub", and its key id is
        // "id-good", which the tampering and logging tests rely on.
        k.certify("ca", "user", "good", "-n alice,carol " + WINDOW);
        // This and the next certificate cross the algorithms, so that an RSA authority is seen to
        // sign for an ECDSA subject and an ECDSA authority for an RSA one.
        k.certify("ca_rsa", "user_ecdsa", "good_ecdsa", "-n alice " + WINDOW);
        k.certify("ca_ecdsa", "user_rsa", "good_rsa", "-n alice " + WINDOW);
        // Without -n the certificate lists no principals. OpenSSH's format reads that as valid for
        // any user, but the table expects a refusal.
        k.certify("ca", "user", "no_principals", WINDOW);
        k.certify("ca", "user", "host", "-h -n alice " + WINDOW);
        // Correct in every respect but its authority, which trusted() leaves out.
        k.certify("rogue", "user", "rogue", "-n alice " + WINDOW);
        // With an RSA authority, -t ssh-rsa selects the signature algorithm that hashes with
        // SHA-1. The authority is the one that issued "good_ecdsa", so only the hash can cause the
        // refusal.
        k.certify("ca_rsa", "user", "sha1", "-t ssh-rsa -n alice " + WINDOW);
        // verify-required is a real critical option (for security keys) that we do not know.
        k.certify("ca", "user", "unknown_option", "-n alice -O verify-required " + WINDOW);
        k.certify("ca", "user", "force_command", "-n alice -O force-command=/bin/true " + WINDOW);
        // One option carries two networks, so that the cases can match the first entry, the second
        // or neither.
        k.certify("ca", "user", "source_address", "-n alice -O source-address=127.0.0.1/32,10.0.0.0/8 " + WINDOW);
    }
    static void TearDownTestSuite() {
        delete keys_;
        // The pointer is static and shared with the derived suites, so it must not keep pointing
        // at the deleted directory between them.
        keys_ = nullptr;
    }

    // Takes the whole file name, as in "ca.pub", while cert() takes the bare certificate name and
    // adds the suffix: "good" becomes "good-cert.pub".
    static std::shared_ptr<SshPublicKey> key(const std::string& name) { return loadPublicKey(*keys_, name); }
    static std::shared_ptr<SshPublicKey> cert(const std::string& name) { return key(name + "-cert.pub"); }

    // Builds a new provider on each call, trusting one authority of each key type. It reads time
    // from clock_, never from the system, so the results do not depend on the day the tests run.
    OpenSshCertificateAuthorities trusted() {
        return OpenSshCertificateAuthorities({key("ca.pub"), key("ca_ecdsa.pub"), key("ca_rsa.pub")}, clock_);
    }

    static SshKeygen* keys_;
    // The clock counts milliseconds and the constants count seconds, hence the factor of 1000 here
    // and wherever the clock is set.
    platform::ManualClock clock_{INSIDE * 1000};
};

SshKeygen* CertificateAuthoritiesTest::keys_ = nullptr;

// ssh-keygen reads -V times without a zone suffix as local time. A zone one hour off would shift
// both ends by 3600 seconds, and this test then names the cause, where the boundary cases would
// only show a wrong verdict.
TEST_F(CertificateAuthoritiesTest, SshKeygenWroteTheWindowInUtc) {
    const auto good = cert("good");
    // The cast is to a reference, so a file that loads as a plain key fails the test with
    // std::bad_cast instead of yielding a null pointer.
    const auto& certificate = dynamic_cast<const common::ssh::components::jce::OpenSshCertificate&>(*good);
    EXPECT_EQ(certificate.getValidAfter().value(), static_cast<std::uint64_t>(VALID_AFTER));
    EXPECT_EQ(certificate.getValidBefore().value(), static_cast<std::uint64_t>(VALID_BEFORE));
}

// One certificate offered by one user, at one moment, from one address. A refused row should break
// a single rule, so that the expected text shows which rule answered.
struct CertCase {
    // Becomes part of the googletest name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* certificate;
    const char* user;
    std::int64_t seconds;
    const char* address;
    // Compared as a whole with what findRefusal returns, so rewording a refusal in the provider
    // means changing its rows here.
    std::optional<std::string> refusal;  // nullopt: accepted
};

class CertificateRulesTest : public CertificateAuthoritiesTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertificateRulesTest, AcceptsOnlyWhenEveryRuleHolds) {
    const CertCase& c = GetParam();
    clock_.set(c.seconds * 1000);
    TestConnection connection(c.address);
    auto provider = trusted();
    const auto certificate = cert(c.certificate);

    // The two calls must agree: findRefusal gives the reason and checkKey the bare verdict, which
    // is true exactly when there is no reason.
    EXPECT_EQ(provider.findRefusal(*certificate, c.user, *connection), c.refusal);
    EXPECT_EQ(provider.checkKey(*certificate, c.user, *connection), !c.refusal.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, CertificateRulesTest,
    ::testing::Values(
        CertCase{"good", "good", "alice", INSIDE, "127.0.0.1", std::nullopt},
        CertCase{"second_principal", "good", "carol", INSIDE, "127.0.0.1", std::nullopt},
        CertCase{"ecdsa_by_rsa_authority", "good_ecdsa", "alice", INSIDE, "127.0.0.1", std::nullopt},
        CertCase{"rsa_by_ecdsa_authority", "good_rsa", "alice", INSIDE, "127.0.0.1", std::nullopt},
        CertCase{"wrong_principal", "good", "bob", INSIDE, "127.0.0.1", "user is not a principal"},
        CertCase{"principal_is_matched_exactly", "good", "Alice", INSIDE, "127.0.0.1", "user is not a principal"},
        CertCase{"no_principals", "no_principals", "alice", INSIDE, "127.0.0.1", "no principals"},
        CertCase{"first_valid_second", "good", "alice", VALID_AFTER, "127.0.0.1", std::nullopt},
        CertCase{"not_yet_valid", "good", "alice", VALID_AFTER - 1, "127.0.0.1", "not yet valid"},
        CertCase{"last_valid_second", "good", "alice", VALID_BEFORE - 1, "127.0.0.1", std::nullopt},
        CertCase{"expired", "good", "alice", VALID_BEFORE, "127.0.0.1", "expired"},
        CertCase{"host_certificate", "host", "alice", INSIDE, "127.0.0.1", "a host certificate"},
        CertCase{"untrusted_authority", "rogue", "alice", INSIDE, "127.0.0.1", "the authority is not trusted"},
        CertCase{"sha1_authority_signature", "sha1", "alice", INSIDE, "127.0.0.1", "the authority signed with SHA-1"},
        CertCase{"unknown_critical_option", "unknown_option", "alice", INSIDE, "127.0.0.1",
                 "unknown critical option verify-required"},
        CertCase{"force_command", "force_command", "alice", INSIDE, "127.0.0.1", "force-command cannot be enforced"},
        CertCase{"source_address_host", "source_address", "alice", INSIDE, "127.0.0.1", std::nullopt},
        CertCase{"source_address_network", "source_address", "alice", INSIDE, "10.1.2.3", std::nullopt},
        CertCase{"source_address_elsewhere", "source_address", "alice", INSIDE, "192.0.2.7",
                 "source-address does not admit the client's address"},
        CertCase{"source_address_other_family", "source_address", "alice", INSIDE, "::1",
                 "source-address does not admit the client's address"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CertificateAuthoritiesTest, PlainKeysAreNotItsToAccept) {
    TestConnection connection;
    auto provider = trusted();
    const auto user = key("user.pub");
    const auto ca = key("ca.pub");
    test_support::CapturedLog log;
    // Neither the certified key nor an authority key logs in by itself.
    EXPECT_FALSE(provider.checkKey(*user, "alice", *connection));
    EXPECT_FALSE(provider.checkKey(*ca, "alice", *connection));
    // The reason is still available to a caller that asks, although checkKey must not log it.
    EXPECT_EQ(provider.findRefusal(*user, "alice", *connection), "not a certificate");
    // Other providers may accept a plain key, so declining one is no event worth a log line. The
    // streamed text is evaluated only on failure, when there is at least one line to show.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(CertificateAuthoritiesTest, ACertificateIsNeverAnAuthority) {
    // A certificate's equality is its certified key's, so a certificate over the CA key would
    // otherwise stand for the CA.
    EXPECT_THROW(OpenSshCertificateAuthorities({key("ca.pub"), cert("good")}, clock_),
                 platform::IllegalArgumentException);
    // A null entry is rejected on construction with the same exception, before any key is compared
    // with it.
    EXPECT_THROW(OpenSshCertificateAuthorities({nullptr}, clock_), platform::IllegalArgumentException);
}

TEST_F(CertificateAuthoritiesTest, ATamperedCertificateNeverBecomesAKey) {
    // Flip one byte of the key id, inside the signed part: the offered blob no longer decodes,
    // so no provider ever sees it.
    const std::string line = keys_->text("good-cert.pub");
    // The line reads type, base64 blob, comment, and the blob is what stands between the first and
    // the last space. In "T B C" the spaces are at 1 and 3, so one character is taken from
    // position 2. This needs a comment without spaces.
    const auto blob =
        common::util::Base64::decode(line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1));
    ASSERT_TRUE(blob);
    std::vector<std::uint8_t> tampered = *blob;
    const std::string id = "id-good";
    // Finds the first byte of the id, and the flip turns its 'i' (0x69) into 'h' (0x68). The
    // length stays the same, so the fields still parse and only the signature stops matching.
    auto at = std::search(tampered.begin(), tampered.end(), id.begin(), id.end());
    ASSERT_NE(at, tampered.end());
    *at ^= 0x01;
    // The untouched blob must decode, or the failure on the next line could have another cause
    // than the flipped byte.
    EXPECT_NO_THROW(common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(*blob));
    EXPECT_ANY_THROW(common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(tampered));
}

TEST_F(CertificateAuthoritiesTest, RefusalsAreLoggedAtDebugWithoutKeyMaterial) {
    TestConnection connection;
    auto provider = trusted();
    const auto good = cert("good");
    test_support::CapturedLog log;
    EXPECT_FALSE(provider.checkKey(*good, "mallory", *connection));
    // Stops the test unless there is exactly one line, because the next check indexes it.
    ASSERT_EQ(log.lines().size(), 1u) << log.lines().front();
    // Comparing the whole line shows that it holds the key id, the user and the reason and nothing
    // else, so no part of the key can slip in.
    EXPECT_EQ(log.lines()[0], "DEBUG Certificate \"id-good\" refused for user mallory: user is not a principal");
}

TEST_F(CertificateAuthoritiesTest, ReadsTheAuthoritiesFromAFile) {
    // Lists two of the three authorities below a comment line. The count of two further down shows
    // that the comment is skipped and not taken for a key.
    platform::writeFileAtomically(*keys_ / "trusted_cas",
                                  "# our user CAs\n" + keys_->text("ca.pub") + "\n" + keys_->text("ca_rsa.pub"), false);
    auto provider = OpenSshCertificateAuthorities::fromFile(*keys_ / "trusted_cas", clock_);
    EXPECT_EQ(provider->getAuthorities().size(), 2u);
    TestConnection connection;
    EXPECT_TRUE(provider->checkKey(*cert("good"), "alice", *connection));
    // Signed by ca_rsa, the second key in the file, so reading must not stop after the first.
    EXPECT_TRUE(provider->checkKey(*cert("good_ecdsa"), "alice", *connection));
    EXPECT_FALSE(provider->checkKey(*cert("good_rsa"), "alice", *connection));  // its CA is not listed

    platform::writeFileAtomically(*keys_ / "no_cas", "# nothing yet\n", false);
    // A file that names no authority is an error, not a provider that refuses everyone. It is told
    // apart from a missing file by the exception type.
    EXPECT_THROW(OpenSshCertificateAuthorities::fromFile(*keys_ / "no_cas", clock_),
                 platform::IllegalArgumentException);
    EXPECT_THROW(OpenSshCertificateAuthorities::fromFile(*keys_ / "missing", clock_), platform::IOException);
}

// What ssh-keygen will not write, built field by field (PROTOCOL.certkeys) over the ed25519
// subject "user" and signed by the ed25519 authority "ca".
struct HandBuilt {
    // 1 marks a user certificate in the OpenSSH format and 2 a host certificate. Other values
    // belong to no defined type.
    std::int32_t type = 1;
    // A list of pairs and not a map, because one case needs the same name twice. The entries are
    // written in the order given.
    std::vector<std::pair<std::string, std::string>> options;  // name, the string the data holds
    std::optional<std::vector<std::uint8_t>> signatureKey;     // the authority's blob unless set
};

// This helper and the two after it change one field and keep the defaults for the rest, so each
// case differs from the accepted certificate in one point.
HandBuilt ofType(std::int32_t type) {
    HandBuilt spec;
    spec.type = type;
    return spec;
}
HandBuilt withOptions(std::vector<std::pair<std::string, std::string>> options) {
    HandBuilt spec;
    spec.options = std::move(options);
    return spec;
}
HandBuilt signedBy(std::vector<std::uint8_t> signatureKey) {
    HandBuilt spec;
    spec.signatureKey = std::move(signatureKey);
    return spec;
}

class HandBuiltCertificateTest : public CertificateAuthoritiesTest {
protected:
    // Writes the fields in the order the format fixes, then signs all of them. The signature is
    // always made with the real "ca" key, even when spec names another signature key.
    static std::vector<std::uint8_t> build(const HandBuilt& spec) {
        using common::util::ByteArrayReader;
        using common::util::ByteArrayWriter;
        const auto ca = common::publickey::SshPrivateKeyFileFactory::parse(*keys_ / "ca")->toKeyPair(std::nullopt);
        const std::vector<std::uint8_t> subject = key("user.pub")->getEncoded();
        // The subject's blob is its algorithm name followed by the public key. The name is read
        // and dropped, since the certificate carries its own type name and needs only the key.
        ByteArrayReader subjectReader(subject);
        subjectReader.readString();

        ByteArrayWriter writer;
        writer.writeString("ssh-ed25519-cert-v01@openssh.com");
        writer.writeBinaryString(std::vector<std::uint8_t>(32, 7));  // nonce
        writer.writeBinaryString(subjectReader.readBinaryString());  // A
        writer.writeUINT64(std::int64_t{1});
        writer.writeInt(spec.type);
        writer.writeString("id-hand-built");
        // Principals are strings packed inside one outer string. "alice" takes 4 length bytes and
        // 5 characters, so the outer length is 9.
        ByteArrayWriter principals;
        principals.writeString("alice");
        writer.writeBinaryString(principals.data());
        writer.writeUINT64(VALID_AFTER);
        writer.writeUINT64(VALID_BEFORE);
        ByteArrayWriter options;
        for (const auto& [name, value] : spec.options) {
            ByteArrayWriter data;
            data.writeString(value);
            options.writeString(name);
            options.writeBinaryString(data.data());
        }
        writer.writeBinaryString(options.data());
        writer.writeBinaryString({});  // extensions
        writer.writeString("");        // reserved
        writer.writeBinaryString(spec.signatureKey.value_or(ca.getPublicKey()->getEncoded()));
        // Must come last: the signature covers everything written so far, including the
        // authority's key, and a field added after it would be unsigned.
        writer.writeBinaryString(ca.sign(*ca.getPublicKey(), "ssh-ed25519", writer.data()));
        return writer.toByteArray();
    }
    static std::unique_ptr<SshPublicKey> decode(const std::vector<std::uint8_t>& blob) {
        return common::publickey::SshPublicKeyFileFactory::decodeSSH2PublicKey(blob);
    }
};

// The control for the cases below. If the builder itself made a mistake, their refusals would
// prove nothing.
TEST_F(HandBuiltCertificateTest, TheBuilderMakesAnAcceptedCertificate) {
    TestConnection connection;
    EXPECT_EQ(trusted().findRefusal(*decode(build({})), "alice", *connection), std::nullopt);
}

TEST_F(HandBuiltCertificateTest, RefusesWhatSshKeygenWouldNotIssue) {
    struct Case {
        const char* name;
        HandBuilt spec;
        std::string refusal;
    };
    const std::string list = "127.0.0.1/32";
    const Case cases[] = {
        {"unknown type", ofType(3), "unknown certificate type 3"},
        {"source-address twice", withOptions({{"source-address", list}, {"source-address", "0.0.0.0/0"}}),
         "critical option source-address given twice"},
        {"source-address not an address", withOptions({{"source-address", "localhost"}}), "malformed source-address"},
        {"source-address empty", withOptions({{"source-address", ""}}), "malformed source-address"},
        {"source-address empty entry", withOptions({{"source-address", list + ","}}), "malformed source-address"},
        {"custom option", withOptions({{"permit-everything@example.com", ""}}),
         "unknown critical option permit-everything@example.com"},
    };
    TestConnection connection;
    auto provider = trusted();
    for (const auto& c : cases)
        EXPECT_EQ(provider.findRefusal(*decode(build(c.spec)), "alice", *connection), c.refusal) << c.name;
}

TEST_F(HandBuiltCertificateTest, AnAuthorityKeyThatIsACertificateNeverSigns) {
    // The authority key is a certificate over the trusted CA key itself, so it fingerprints
    // like the CA: the certificate must still be refused.
    keys_->certify("ca", "ca", "ca_self", "-n ca");
    const auto caCertificate = cert("ca_self");
    // Confirms the premise: by equality alone this certificate passes for the trusted CA key, so
    // comparing keys could not detect it.
    ASSERT_TRUE(caCertificate->equals(*key("ca.pub")));
    // The failure comes while decoding, so such a certificate never reaches a provider's
    // comparison with its authorities.
    EXPECT_ANY_THROW(decode(build(signedBy(caCertificate->getEncoded()))));
}

}  // namespace
}  // namespace server::test
