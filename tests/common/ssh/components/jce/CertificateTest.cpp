// OpenSSH certificates: certificates that ssh-keygen issues (user and host, by every CA key
// type, over every subject key type) decode, re-encode byte for byte, carry the fields
// ssh-keygen wrote and verify; tampered ones fail. Hand-built certificates, signed with our own
// keys, cover what ssh-keygen will not write: nested authorities, non-canonical extensions,
// trailing bytes, unregistered signature keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/ssh/SshException.h"
#include "common/ssh/SshIOException.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SshKeyPair.h"
#include "common/ssh/components/jce/JCEComponentManager.h"
#include "common/ssh/components/jce/NamedCertificateExtension.h"
#include "common/ssh/components/jce/OpenSshCertificate.h"
#include "common/ssh/components/jce/OpenSshEcdsaSha2Nist256Certificate.h"
#include "common/ssh/components/jce/OpenSshEcdsaSha2Nist384Certificate.h"
#include "common/ssh/components/jce/OpenSshEcdsaSha2Nist521Certificate.h"
#include "common/ssh/components/jce/OpenSshEd25519Certificate.h"
#include "common/ssh/components/jce/OpenSshRsaCertificate.h"
#include "common/ssh/components/jce/OpenSshRsaSha256Certificate.h"
#include "common/ssh/components/jce/OpenSshRsaSha512Certificate.h"
#include "common/ssh/components/jce/SshSigSupport.h"
#include "common/ssh/components/jce/StringCertificateExtension.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "support/CapturedLog.h"

namespace common::ssh::components::jce {
namespace {

using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A key blob into a key object by the name at its head, as key exchange does.
std::unique_ptr<SshPublicKey> decode(std::span<const std::uint8_t> blob) {
    // The reader takes only the type name, to choose the class. The key is then given the whole
    // blob, name included, because init parses from the first byte.
    ByteArrayReader reader(blob);
    auto key = ComponentManager::getInstance().supportedPublicKeys().getInstance(reader.readString());
    key->init(blob);
    return key;
}

// The cast is to a reference, so a key that is not a certificate raises std::bad_cast instead of
// giving a null pointer to dereference. The result refers into the key and must not outlive it.
const OpenSshCertificate& certificateOf(const SshPublicKey& key) {
    return dynamic_cast<const OpenSshCertificate&>(key);
}

// The name comes from getEncodingAlgorithm, not getAlgorithm, because the first word of the line
// has to match the name inside the blob. The two differ for the SHA-2 forms of RSA certificates.
std::string publicLine(const SshPublicKey& key) {
    return key.getEncodingAlgorithm() + " " + common::util::Base64::encodeBytes(key.getEncoded(), true) + "\n";
}

// Splits on white space and decodes the second word. The type is read only to step over it, and a
// comment after the base64 text is left unread.
std::vector<std::uint8_t> blobOfLine(const std::string& line) {
    std::istringstream in(line);
    std::string type, base64;
    in >> type >> base64;
    auto blob = common::util::Base64::decode(base64);
    if (!blob) throw std::runtime_error("bad certificate line");
    return *blob;
}

// The failure init raised, with its cause taken apart.
struct InitFailure {
    std::string message;
    // Kept as an exception_ptr so that a test can rethrow it and look at the type and reason of
    // the cause, not just its text.
    std::exception_ptr cause;
    // Stays empty until initFailure has seen init fail and copied the captured log lines here.
    std::vector<std::string> logged;
};

// A refusal is traced at debug level through the logger and never written to standard error.
std::optional<InitFailure> initFailure(SshPublicKey& key, std::span<const std::uint8_t> blob) {
    // The capture has to be in place, at debug level, before init runs, or the trace of the
    // refusal would be missed.
    test_support::CapturedLog log(common::logger::Level::DEBUG);
    ::testing::internal::CaptureStderr();
    std::optional<InitFailure> failure;
    try {
        // Only an SshException counts as a refusal. An exception of another type leaves this
        // function and fails the test that called it.
        key.init(blob);
    } catch (const SshException& e) {
        failure = InitFailure{e.what(), e.getCause(), {}};
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
    }
    // Fetched whether or not init failed: GoogleTest allows one capture of standard error at a
    // time, so a capture left open would abort the next call.
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, "");
    if (failure) {
        EXPECT_TRUE(log.mentions("DEBUG Certificate processing failed")) << "the failure is traced at debug level";
        failure->logged = log.lines();
    }
    // An empty result means that init accepted the blob, so callers check it before they read the
    // message or the cause.
    return failure;
}

// The message of the SshException at the root of `cause`, looking through SshIOException.
std::string causeMessage(const std::exception_ptr& cause) {
    // The cause must not be null, since rethrowing a null exception_ptr is undefined. The wrapper
    // type is matched first, so that the text returned is that of the exception inside it.
    try {
        std::rethrow_exception(cause);
    } catch (const SshIOException& e) {
        return e.getRealException().what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The outer message is the same for every refusal checked here, so the cause is what tells a bad
// signature from a bad name or key. The ASSERT leaves only this helper; the calling test carries
// on.
void expectRefused(SshPublicKey& key, std::span<const std::uint8_t> blob, const std::string& cause) {
    auto failure = initFailure(key, blob);
    ASSERT_TRUE(failure) << "init accepted the blob";
    EXPECT_EQ(failure->message, "Failed to obtain certificate key instance from JCE");
    EXPECT_EQ(causeMessage(failure->cause), cause);
}

// ---------------------------------------------------------------------------------------------
// Certificates issued by ssh-keygen.

struct Subject {
    std::string name;  // file stem
    // Serves both as the expected first word of the issued line and as the name that asks the
    // component manager for an empty certificate object.
    std::string certificateType;
    // The public half is written out for ssh-keygen to certify. The private half signs test data
    // that the decoded certificate then has to verify.
    SshKeyPair pair;
};

// The parameter is the name of a CA key. GoogleTest treats the TEST_P cases and the TEST_F case on
// this fixture as separate suites, so the suite set-up can run twice in one process, and tear-down
// has to leave state that set-up can fill again.
class IssuedCertificateTest : public ::testing::TestWithParam<std::string> {
protected:
    // CA keys come from ssh-keygen and live on disk, while subject keys come from our own manager
    // and live in memory. Each certificate therefore joins a foreign issuer to one of our keys.
    // Both sets are made once per suite because generating them, RSA above all, is slow.
    static void SetUpTestSuite() {
        keygen_ = std::make_unique<test::SshKeygen>();
        // The first entry of each row becomes the file name ca_<name> and must match a value in
        // the INSTANTIATE list below, since that value is how a test finds its CA key. Ed25519 has
        // one fixed key size, so its bit count is 0.
        for (const auto& [name, type, bits] :
             std::vector<std::tuple<std::string, std::string, int>>{{"rsa", "rsa", 2048},
                                                                    {"ecdsa256", "ecdsa", 256},
                                                                    {"ecdsa384", "ecdsa", 384},
                                                                    {"ecdsa521", "ecdsa", 521},
                                                                    {"ed25519", "ed25519", 0}})
            keygen_->generate("ca_" + name, type, bits);

        JCEComponentManager& manager = JCEComponentManager::getDefaultInstance();
        // The RSA subject must stay first, because RsaCertificateUpgradesToSha2Forms takes it with
        // front().
        subjects_ = new std::vector<Subject>{
            {"rsa", "ssh-rsa-cert-v01@openssh.com", manager.generateRsaKeyPair(2048, 2)},
            {"ecdsa256", "ecdsa-sha2-nistp256-cert-v01@openssh.com", manager.generateEcdsaKeyPair(256)},
            {"ecdsa384", "ecdsa-sha2-nistp384-cert-v01@openssh.com", manager.generateEcdsaKeyPair(384)},
            {"ecdsa521", "ecdsa-sha2-nistp521-cert-v01@openssh.com", manager.generateEcdsaKeyPair(521)},
            {"ed25519", "ssh-ed25519-cert-v01@openssh.com", manager.generateEd25519KeyPair()},
        };
    }
    static void TearDownTestSuite() {
        delete subjects_;
        subjects_ = nullptr;
        keygen_.reset();
    }

    // ssh-keygen -s: the certificate line of `subject` signed by CA key `ca`.
    static std::string issue(const std::string& ca, const Subject& subject, bool host) {
        // The stem is unique for each mix of CA, subject and kind, so certificates do not
        // overwrite each other. CA rsa with subject ed25519 as host gives s_rsa_ed25519_host, and
        // the key id becomes id-s_rsa_ed25519_host, which the test builds again for comparison.
        const std::string stem = "s_" + ca + "_" + subject.name + (host ? "_host" : "_user");
        // The public key file has to exist before the command runs, as ssh-keygen reads it and
        // writes the certificate beside it.
        test::SshKeygen::writeText(keygen_->dir() / (stem + ".pub"), publicLine(*subject.pair.getPublicKey()));
        // The principals and the serial number given here are the values the test expects to read
        // back, so the two places change together.
        std::string command = "ssh-keygen -q -s ca_" + ca + " -I id-" + stem + " -n alice,bob -z 4711 ";
        // Host certificates get a one-day window in January 2000. User certificates get two
        // critical options and no -V, which makes ssh-keygen leave their validity unbounded.
        command += host ? "-h -V 20000101:20000102 " : "-O force-command=uptime -O source-address=127.0.0.1/32 ";
        keygen_->mustRun(command + stem + ".pub");
        // ssh-keygen names its output after the input, so <stem>.pub gives <stem>-cert.pub.
        return test::SshKeygen::readText(keygen_->dir() / (stem + "-cert.pub"));
    }

    static std::unique_ptr<test::SshKeygen> keygen_;
    // Filled by SetUpTestSuite and null outside the life of the suite. The tests only read it, so
    // its order and contents stay the same from case to case.
    static std::vector<Subject>* subjects_;
};

std::unique_ptr<test::SshKeygen> IssuedCertificateTest::keygen_;
std::vector<Subject>* IssuedCertificateTest::subjects_ = nullptr;

// Each CA parameter covers five subject types, each as user and as host, which makes ten
// certificates per run.
TEST_P(IssuedCertificateTest, DecodesReencodesAndVerifies) {
    const std::string ca = GetParam();
    // Read from the CA's own public key file, so the signature key in the certificate is compared
    // with a source that did not pass through the certificate decoder.
    const std::vector<std::uint8_t> caBlob = keygen_->publicKeyBlob(keygen_->dir() / ("ca_" + ca));
    const std::vector<std::uint8_t> data = {'e', 'x', 'c', 'h', 'a', 'n', 'g', 'e'};

    for (const Subject& subject : *subjects_) {
        for (bool host : {false, true}) {
            SCOPED_TRACE(ca + " signs " + subject.name + (host ? " host" : " user") + " certificate");
            const std::string line = issue(ca, subject, host);
            // Finding the text at position 0 is a starts-with test. The added space makes the
            // whole first word match, not just the beginning of a longer name.
            ASSERT_EQ(line.rfind(subject.certificateType + " ", 0), 0u) << line;
            const std::vector<std::uint8_t> blob = blobOfLine(line);

            std::unique_ptr<SshPublicKey> key = decode(blob);
            EXPECT_EQ(key->getAlgorithm(), subject.certificateType);
            // Compares the re-encoded bytes with the input, so a field that was dropped, reordered
            // or normalised while decoding shows up here.
            EXPECT_EQ(key->getEncoded(), blob);
            // A view of the object that key owns, so key has to live to the end of this pass of
            // the loop.
            const OpenSshCertificate& certificate = certificateOf(*key);

            // The fields ssh-keygen wrote.
            EXPECT_EQ(certificate.getSerial().value(), 4711u);
            EXPECT_EQ(certificate.getKeyId(), "id-s_" + ca + "_" + subject.name + (host ? "_host" : "_user"));
            EXPECT_THAT(certificate.getPrincipals(), ElementsAre("alice", "bob"));
            EXPECT_EQ(certificate.isHostCertificate(), host);
            EXPECT_EQ(certificate.isUserCertificate(), !host);
            EXPECT_EQ(certificate.getCertificateType(),
                      host ? OpenSshCertificate::SSH_CERT_TYPE_HOST : OpenSshCertificate::SSH_CERT_TYPE_USER);
            // For user certificates the bounds are 0 and the largest 64-bit number, so the values
            // have to compare as unsigned. Read as signed, the upper bound would be -1 and the
            // check would fail.
            EXPECT_LT(certificate.getValidAfter().value(), certificate.getValidBefore().value());
            EXPECT_EQ(certificate.getSignatureKey()->getEncoded(), caBlob);
            EXPECT_EQ(certificate.getNonce().size(), 32u);
            // The issuing command names no signature algorithm, so for an RSA CA this is the
            // choice ssh-keygen makes by itself.
            if (ca == "rsa") {
                EXPECT_EQ(certificate.getSignatureAlgorithm(), "rsa-sha2-512");
            }
            // The host window ends on 2 January 2000, about 946.8 million seconds after the start
            // of 1970, which is below the bound of 1000000000 used here. That such a certificate
            // decoded at all shows that init does not compare the window with the clock.
            if (host) {
                EXPECT_THAT(certificate.getCriticalOptions(), IsEmpty());
                EXPECT_THAT(certificate.getExtensions(), IsEmpty());
                // Long expired: validity is for the acceptor to check, not decoding.
                EXPECT_LT(certificate.getValidBefore().value(), 1000000000u);
            } else {
                // A fatal check, because the results of the lookups that follow are dereferenced
                // at once.
                ASSERT_EQ(certificate.getCriticalOptions().size(), 2u);
                EXPECT_EQ(certificate.findCriticalOption("force-command")->getStringValue(), "uptime");
                EXPECT_EQ(certificate.findCriticalOption("source-address")->getStringValue(), "127.0.0.1/32");
                std::vector<std::string> names;
                for (const auto& extension : certificate.getExtensions()) {
                    names.push_back(extension->getName());
                    // These extensions are plain flags: their presence is the whole message. They
                    // decode to the named class and report no value.
                    EXPECT_NE(dynamic_cast<const NamedCertificateExtension*>(extension.get()), nullptr);
                    EXPECT_FALSE(extension->getValue());
                }
                // The order matters as well as the names. ssh-keygen writes them sorted by byte
                // value, which puts the capital X of permit-X11-forwarding (0x58) before the small
                // a of permit-agent-forwarding (0x61).
                EXPECT_THAT(names, ElementsAre("permit-X11-forwarding", "permit-agent-forwarding",
                                               "permit-port-forwarding", "permit-pty", "permit-user-rc"));
            }

            // A certificate is its subject key for signatures and fingerprints.
            const SshPublicKey& plain = *subject.pair.getPublicKey();
            EXPECT_EQ(key->getFingerprint(), plain.getFingerprint());
            EXPECT_TRUE(certificate.getCertifiedKey()->equals(plain));
            EXPECT_EQ(key->getBitLength(), plain.getBitLength());
            // The signature is made with the plain key pair under the name the certificate
            // reports, for example ssh-rsa for the RSA certificate. This shows that a peer holding
            // only the private key can satisfy the certificate.
            const auto signature = subject.pair.sign(plain, key->getSigningAlgorithm(), data);
            EXPECT_TRUE(key->verifySignature(signature, data));
            // The same signature over other bytes has to fail. The certificate blob simply serves
            // as a different message.
            EXPECT_FALSE(key->verifySignature(signature, blob));

            // Equality behaves as equality.
            std::unique_ptr<SshPublicKey> again = decode(blob);
            EXPECT_TRUE(key->equals(*key));
            EXPECT_TRUE(key->equals(*again));
            EXPECT_TRUE(again->equals(*key));
            EXPECT_EQ(key->hashCode(), again->hashCode());

            // Tampering with a signed field or with the signature breaks it.
            std::vector<std::uint8_t> tampered = blob;
            // The key id is unique to this certificate and readable in the blob, which makes it
            // easy to find among the signed fields.
            const std::string id = certificate.getKeyId();
            // One letter is replaced by another, so every length prefix still fits and the blob
            // parses to the end. Only the signature check can then refuse it.
            auto at = std::search(tampered.begin(), tampered.end(), id.begin(), id.end());
            ASSERT_NE(at, tampered.end());
            *at = 'X';
            // This object never holds a key. It can take both damaged blobs in turn because a
            // failed init leaves the object as it was.
            auto fresh = ComponentManager::getInstance().supportedPublicKeys().getInstance(subject.certificateType);
            expectRefused(*fresh, tampered, "Failed to verify signature of certificate");
            tampered = blob;
            // The signature is the last field, so the last byte lies inside it. Here only the
            // refusal is checked, not which cause is reported.
            tampered.back() ^= 0x01;
            auto failure = initFailure(*fresh, tampered);
            EXPECT_TRUE(failure) << "a damaged signature was accepted";
        }
    }
}

// Each value is used three times: as the test parameter, as the end of the CA file name and as the
// end of the test name. GoogleTest accepts only letters, digits and underscores in the last of
// these.
INSTANTIATE_TEST_SUITE_P(CaKeyTypes, IssuedCertificateTest,
                         ::testing::Values("rsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519"),
                         [](const auto& info) { return info.param; });

// Runs once and must not call GetParam, since a TEST_F case has no parameter. It fixes the CA to
// ed25519 because only the subject's type matters here.
TEST_F(IssuedCertificateTest, RsaCertificateUpgradesToSha2Forms) {
    const Subject& rsa = subjects_->front();
    const std::vector<std::uint8_t> blob = blobOfLine(issue("ed25519", rsa, false));
    OpenSshRsaCertificate sha1;
    sha1.init(blob);
    const std::vector<std::uint8_t> data = {'d', 'a', 't', 'a'};
    // Kept for the loop below, where the SHA-2 forms have to reject this same valid ssh-rsa
    // signature.
    const auto sha1Signature = rsa.pair.sign(*rsa.pair.getPublicKey(), "ssh-rsa", data);
    EXPECT_TRUE(sha1.verifySignature(sha1Signature, data));
    // Family equality: the certificate and its plain key are equal and hash alike.
    EXPECT_TRUE(sha1.equals(*rsa.pair.getPublicKey()));
    EXPECT_TRUE(rsa.pair.getPublicKey()->equals(sha1));
    EXPECT_EQ(sha1.hashCode(), rsa.pair.getPublicKey()->hashCode());
    EXPECT_EQ(sha1.getModulus(), dynamic_cast<const Ssh2RsaPublicKey&>(*rsa.pair.getPublicKey()).getModulus());

    // Pairs a certificate object with the name it is negotiated under and with the name its
    // signatures carry.
    struct Form {
        std::unique_ptr<OpenSshRsaCertificate> certificate;
        std::string algorithm, signing;
    };
    // Filled with push_back because a Form owns a unique_ptr and can only be moved, while an
    // initialiser list would have to copy it.
    std::vector<Form> forms;
    forms.push_back(
        {std::make_unique<OpenSshRsaSha256Certificate>(), "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-256"});
    forms.push_back(
        {std::make_unique<OpenSshRsaSha512Certificate>(), "rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512"});
    for (auto& form : forms) {
        form.certificate->init(sha1.getEncoded());
        EXPECT_EQ(form.certificate->getAlgorithm(), form.algorithm);
        EXPECT_EQ(form.certificate->getEncodingAlgorithm(), "ssh-rsa-cert-v01@openssh.com");
        EXPECT_EQ(form.certificate->getSigningAlgorithm(), form.signing);
        EXPECT_EQ(form.certificate->getSecurityLevel(), SecurityLevel::STRONG);
        EXPECT_EQ(form.certificate->getEncoded(), blob);
        EXPECT_TRUE(form.certificate->equals(sha1));
        const auto signature = rsa.pair.sign(*rsa.pair.getPublicKey(), form.signing, data);
        EXPECT_TRUE(form.certificate->verifySignature(signature, data));
        // The negotiated SHA-2 form does not fall back to SHA-1 because the signature says so.
        EXPECT_FALSE(form.certificate->verifySignature(sha1Signature, data)) << form.algorithm;
    }
    EXPECT_EQ(sha1.getSecurityLevel(), SecurityLevel::WEAK);
    EXPECT_EQ(sha1.getPriority(), 1002);

    // A blob that names a SHA-2 certificate type is refused by every RSA class.
    ByteArrayWriter renamed;
    renamed.writeString("rsa-sha2-256-cert-v01@openssh.com");
    // Reading the first string moves past its 4-byte length and 28 characters, so the position is
    // 32 and the copy starts with the nonce. Everything after the name is carried over unchanged.
    ByteArrayReader reader(blob);
    reader.readBinaryString();
    renamed.write(std::span<const std::uint8_t>(blob).subspan(reader.getPosition()));
    // The changed name also spoils the CA signature, yet the expected cause is the name. The name
    // is thus checked before the signature.
    for (auto& form : forms)
        expectRefused(*form.certificate, renamed.data(), "The encoded key is not ssh-rsa-cert-v01@openssh.com");
    OpenSshRsaCertificate plainRsa;
    expectRefused(plainRsa, renamed.data(), "The encoded key is not ssh-rsa-cert-v01@openssh.com");
}

// ---------------------------------------------------------------------------------------------
// Hand-built certificates.

struct Extension {
    std::string name;
    // These are the raw contents of the data field. A text value has to bring its own length
    // prefix, because writeList adds only the outer one.
    std::vector<std::uint8_t> value;
};

std::vector<std::uint8_t> stringOf(std::string_view text) {
    return ByteArrayWriter::encodeString(text);
}

// The fields of a certificate blob, written and signed as an issuer would.
struct CertificateBuilder {
    std::string type;
    // For Ed25519 this is the length-prefixed key, for ECDSA the curve identifier and the point.
    // The parts carry their own lengths and are written as they stand.
    std::vector<std::uint8_t> keyFields;  // the subject key's blob without its name
    std::uint32_t certificateType = OpenSshCertificate::SSH_CERT_TYPE_USER;
    std::string keyId = "hand-built";
    std::vector<std::string> principals = {"alice"};
    std::vector<Extension> options;
    std::vector<Extension> extensions;
    std::vector<std::uint8_t> signatureKey;  // the issuer's blob

    // Cuts the leading type name off a public key blob. For ssh-ed25519 that drops 4 + 11 bytes
    // and leaves 36: a length and the 32-byte key.
    static std::vector<std::uint8_t> fieldsOf(const SshPublicKey& key) {
        const auto blob = key.getEncoded();
        ByteArrayReader reader(blob);
        reader.readBinaryString();
        return {blob.begin() + static_cast<std::ptrdiff_t>(reader.getPosition()), blob.end()};
    }

    // Collects the entries first and then writes them as one string, so the outer length covers
    // the whole list. An empty list becomes a length of 0, and the order of entries is kept
    // because the signature covers it.
    static void writeList(ByteArrayWriter& writer, const std::vector<Extension>& entries) {
        ByteArrayWriter content;
        for (const auto& entry : entries) {
            content.writeString(entry.name);
            content.writeBinaryString(entry.value);
        }
        writer.writeBinaryString(content.data());
    }

    // The order of these writes is the certificate format itself, and the signature covers exactly
    // these bytes. A field moved or left out here would spoil every certificate the builder makes.
    std::vector<std::uint8_t> signedPart() const {
        ByteArrayWriter writer;
        writer.writeString(type);
        // The nonce is a constant, so the signed part depends only on the builder's fields.
        writer.writeBinaryString(std::vector<std::uint8_t>(32, 0x5a));
        writer.write(keyFields);
        writer.writeUINT64(common::util::UnsignedInteger64::fromUint64(1));
        writer.writeInt(certificateType);
        writer.writeString(keyId);
        // Principals are nested like the option lists: each name has its own length, and the whole
        // group has one more.
        ByteArrayWriter names;
        for (const auto& principal : principals)
            names.writeString(principal);
        writer.writeBinaryString(names.data());
        // The window runs from 0 to the largest 64-bit number, so validity plays no part in these
        // tests.
        writer.writeUINT64(common::util::UnsignedInteger64::fromUint64(0));
        writer.writeUINT64(common::util::UnsignedInteger64::MAX_VALUE);
        writeList(writer, options);
        writeList(writer, extensions);
        // The format has a reserved string between the extensions and the signature key. It is
        // written empty but cannot be left out.
        writer.writeString("");
        writer.writeBinaryString(signatureKey);
        return writer.toByteArray();
    }

    // Signed by `issuer`, whose public blob must already be in signatureKey.
    std::vector<std::uint8_t> sign(const SshKeyPair& issuer, const std::string& signingAlgorithm) const {
        // The signature is computed over the blob before it is appended, so it does not cover
        // itself. Nothing here compares the issuer with signatureKey, which is what lets a test
        // sign with the wrong key.
        std::vector<std::uint8_t> blob = signedPart();
        ByteArrayWriter writer;
        writer.write(blob);
        writer.writeBinaryString(issuer.sign(*issuer.getPublicKey(), signingAlgorithm, blob));
        return writer.toByteArray();
    }
};

// Makes two new Ed25519 key pairs for every test. Each test takes the valid certificate
// description from builder(), changes what it wants to examine and signs the result.
class HandBuiltCertificateTest : public ::testing::Test {
protected:
    void SetUp() override {
        JCEComponentManager& manager = JCEComponentManager::getDefaultInstance();
        issuer_ = manager.generateEd25519KeyPair();
        subject_ = manager.generateEd25519KeyPair();
    }

    // Returns a copy, so a test can change it freely. Changes have to come before sign, and the
    // result verifies only if the pair that signs matches signatureKey.
    CertificateBuilder builder() const {
        CertificateBuilder b;
        b.type = "ssh-ed25519-cert-v01@openssh.com";
        b.keyFields = CertificateBuilder::fieldsOf(*subject_.getPublicKey());
        b.signatureKey = issuer_.getPublicKey()->getEncoded();
        return b;
    }

    SshKeyPair issuer_;
    SshKeyPair subject_;
};

TEST_F(HandBuiltCertificateTest, StoresWhatItDoesNotCheckAndWritesItBack) {
    CertificateBuilder b = builder();
    b.principals.clear();
    // The value 7 is neither user nor host. It is stored as read, and both isUserCertificate and
    // isHostCertificate then answer false.
    b.certificateType = 7;
    b.options = {{"no-such-option", stringOf("kept as read")}, {"force-command", stringOf("/bin/true")}};
    // Three shapes of value: none, three bytes that are not a string, and a proper string. Each
    // has to survive decoding and encoding unchanged.
    b.extensions = {
        {"permit-pty", {}}, {"vendor-extension@example.com", {1, 2, 3}}, {"source-address", stringOf("10.0.0.0/8")}};
    const std::vector<std::uint8_t> blob = b.sign(issuer_, "ssh-ed25519");

    OpenSshEd25519Certificate certificate;
    certificate.init(blob);
    EXPECT_EQ(certificate.getEncoded(), blob);
    EXPECT_THAT(certificate.getPrincipals(), IsEmpty());
    EXPECT_EQ(certificate.getCertificateType(), 7);
    EXPECT_FALSE(certificate.isUserCertificate() || certificate.isHostCertificate());
    ASSERT_EQ(certificate.getCriticalOptions().size(), 2u);
    EXPECT_EQ(certificate.getCriticalOptions()[0].getName(), "no-such-option");
    EXPECT_EQ(certificate.getCriticalOptions()[0].getValue(), stringOf("kept as read"));
    EXPECT_FALSE(CriticalOption::isKnownOption("no-such-option"));
    EXPECT_EQ(certificate.findCriticalOption("force-command")->getStringValue(), "/bin/true");
    ASSERT_EQ(certificate.getExtensions().size(), 3u);
    EXPECT_NE(dynamic_cast<const NamedCertificateExtension*>(certificate.getExtensions()[0].get()), nullptr);
    EXPECT_EQ(certificate.getExtensions()[1]->getValue(), (std::vector<std::uint8_t>{1, 2, 3}));
    // Three bytes are too few even for a 4-byte length prefix, so the value is available raw but
    // not as text.
    EXPECT_FALSE(certificate.getExtensions()[1]->getStringValue());
    EXPECT_NE(dynamic_cast<const StringCertificateExtension*>(certificate.getExtensions()[2].get()), nullptr);
    EXPECT_TRUE(certificate.hasExtension("permit-pty"));
    EXPECT_FALSE(certificate.hasExtension("permit-user-rc"));
    EXPECT_EQ(certificate.getSignatureAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(certificate.getA(), dynamic_cast<const SshEd25519PublicKey&>(*subject_.getPublicKey()).getA());

    // Bytes after the signature are ignored and not written back.
    std::vector<std::uint8_t> trailing = blob;
    // The added bytes lie behind the signature field, outside everything that was signed, so the
    // certificate still verifies.
    trailing.insert(trailing.end(), {0xde, 0xad});
    OpenSshEd25519Certificate withTrailing;
    withTrailing.init(trailing);
    EXPECT_EQ(withTrailing.getEncoded(), blob);

    // An Ed25519 certificate equals itself, an identical certificate and its plain key.
    EXPECT_TRUE(certificate.equals(certificate));
    EXPECT_TRUE(certificate.equals(withTrailing));
    EXPECT_TRUE(withTrailing.equals(certificate));
    EXPECT_EQ(certificate.hashCode(), withTrailing.hashCode());
    EXPECT_TRUE(certificate.equals(*subject_.getPublicKey()));
    // The issuer's key is inside the certificate too, as the signature key, but it plays no part
    // in equality.
    EXPECT_FALSE(certificate.equals(*issuer_.getPublicKey()));
}

TEST_F(HandBuiltCertificateTest, NonCanonicalFieldsFailVerification) {
    struct Case {
        const char* what;
        std::vector<Extension> extensions;
    };
    // Each certificate is correctly signed over the bytes as written, so the issuer's signature is
    // not at fault. The bytes rebuilt from the decoded fields differ from those that were signed,
    // and the signature does not match them.
    for (const Case& c : {Case{"flag extension with data", {{"permit-pty", {0, 0, 0, 1, 'x'}}}},
                          Case{"extension name with a leading space", {{" permit-pty", {}}}},
                          Case{"extension name with a trailing tab", {{"vendor@example.com\t", {}}}}}) {
        SCOPED_TRACE(c.what);
        CertificateBuilder b = builder();
        b.extensions = c.extensions;
        OpenSshEd25519Certificate certificate;
        expectRefused(certificate, b.sign(issuer_, "ssh-ed25519"), "Failed to verify signature of certificate");
    }
}

TEST_F(HandBuiltCertificateTest, AuthorityKeysThatAreCertificatesAreRefused) {
    // The authority's key is certified itself, and the outer certificate is signed with that
    // key's private half, so only the nesting rule stops it.
    JCEComponentManager& manager = JCEComponentManager::getDefaultInstance();
    const SshKeyPair intermediate = manager.generateEd25519KeyPair();
    // The inner certificate names the intermediate key as its subject and is issued by issuer_. It
    // becomes the authority of the outer one.
    CertificateBuilder inner = builder();
    inner.keyFields = CertificateBuilder::fieldsOf(*intermediate.getPublicKey());
    const std::vector<std::uint8_t> innerBlob = inner.sign(issuer_, "ssh-ed25519");
    OpenSshEd25519Certificate innerCertificate;
    // Decoding the inner certificate alone proves that it is valid, so the refusal below cannot
    // come from a defect in it.
    innerCertificate.init(innerBlob);

    CertificateBuilder outer = builder();
    outer.signatureKey = innerBlob;
    OpenSshEd25519Certificate certificate;
    expectRefused(certificate, outer.sign(intermediate, "ssh-ed25519"),
                  "A certificate cannot be signed by a certificate key");
}

TEST_F(HandBuiltCertificateTest, UnusableAuthorityKeysAreRefused) {
    CertificateBuilder b = builder();
    // A well-formed key blob under a name that is not registered, so the lookup of the type fails
    // and not the parsing.
    ByteArrayWriter unknown;
    unknown.writeString("ssh-mldsa44-ed25519");
    unknown.writeBinaryString(std::vector<std::uint8_t>(32, 1));
    b.signatureKey = unknown.toByteArray();
    OpenSshEd25519Certificate certificate;
    // Still signed by issuer_, although the certificate now names another key. This mismatch does
    // not show, as the unknown type is reported before any signature could be checked.
    auto failure = initFailure(certificate, b.sign(issuer_, "ssh-ed25519"));
    ASSERT_TRUE(failure);
    // The cause is taken apart by hand because the wrapper type and the reason code matter here,
    // and causeMessage would return only the text.
    try {
        std::rethrow_exception(failure->cause);
    } catch (const SshIOException& e) {
        EXPECT_EQ(std::string(e.getRealException().what()), "ssh-mldsa44-ed25519 is not supported");
        EXPECT_EQ(e.getRealException().getReason(), SshException::UNSUPPORTED_ALGORITHM);
    } catch (...) {
        ADD_FAILURE() << "expected an SshIOException as cause";
    }

    // Signed by a key other than the one the certificate names.
    const SshKeyPair stranger = JCEComponentManager::getDefaultInstance().generateEd25519KeyPair();
    // The builder still names issuer_ as the authority, so only the signature itself is foreign.
    CertificateBuilder forged = builder();
    expectRefused(certificate, forged.sign(stranger, "ssh-ed25519"), "Failed to verify signature of certificate");
}

TEST_F(HandBuiltCertificateTest, TruncatedBlobsAndUninitialisedCertificatesFail) {
    const std::vector<std::uint8_t> blob = builder().sign(issuer_, "ssh-ed25519");
    // Never initialised, to show what works without a key: encoding throws, while equals answers
    // false and hashCode answers 0.
    OpenSshEd25519Certificate empty;
    ::testing::internal::CaptureStderr();
    try {
        empty.getEncoded();
        ADD_FAILURE() << "an uninitialised certificate encoded";
    } catch (const SshException& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to encode public key");
        EXPECT_EQ(e.getReason(), SshException::INTERNAL_ERROR);
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(empty.equals(*subject_.getPublicKey()));
    EXPECT_EQ(empty.hashCode(), 0u);

    OpenSshEd25519Certificate certificate;
    // Loaded with a good certificate first, so that each failed init below can be shown to leave
    // the old contents in place.
    certificate.init(blob);
    // The cut at 3 falls inside the very first length prefix. The name takes 4 + 32 bytes and the
    // nonce the next 4 + 32, so the cut at 60 falls inside the nonce. The last cut removes just
    // one byte of the signature.
    for (std::size_t cut : {std::size_t{3}, std::size_t{60}, blob.size() / 2, blob.size() - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        auto failure = initFailure(certificate, std::span<const std::uint8_t>(blob).first(cut));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message, "Failed to obtain certificate key instance from JCE");
        // A failed init leaves the certificate as it was.
        EXPECT_EQ(certificate.getEncoded(), blob);
    }
}

// A point off the curve is refused with a debug trace naming the curve, and nothing on standard error.
TEST(EcdsaCertificateTest, BadPointIsTracedThroughTheLogger) {
    JCEComponentManager& manager = JCEComponentManager::getDefaultInstance();
    const SshKeyPair issuer = manager.generateEd25519KeyPair();
    CertificateBuilder b;
    b.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
    ByteArrayWriter fields;
    fields.writeString("nistp256");
    // An uncompressed P-256 point has 65 bytes: the marker 0x04 and two 32-byte coordinates.
    // Length and marker are right, so the point fails only because its coordinates do not satisfy
    // the curve equation.
    std::vector<std::uint8_t> point(65, 0x01);
    point[0] = 0x04;
    fields.writeBinaryString(point);
    b.keyFields = fields.toByteArray();
    b.signatureKey = issuer.getPublicKey()->getEncoded();

    OpenSshEcdsaSha2Nist256Certificate certificate;
    // The certificate is properly signed over the bad point, so the refusal comes from decoding
    // the key and not from the signature.
    auto failure = initFailure(certificate, b.sign(issuer, "ssh-ed25519"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(causeMessage(failure->cause), "Failed to obtain ECDSA public key instance");
    // The trace uses secp256r1, another name for the curve that the blob calls nistp256.
    EXPECT_THAT(failure->logged, ::testing::Contains("DEBUG Failed to decode the certified ECDSA key of secp256r1"));
}

TEST(EcdsaCertificateTest, ClassCurveDecidesAndIdentityIsByClass) {
    JCEComponentManager& manager = JCEComponentManager::getDefaultInstance();
    const SshKeyPair issuer = manager.generateEd25519KeyPair();
    const SshKeyPair subject = manager.generateEcdsaKeyPair(256);

    CertificateBuilder b;
    b.type = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
    b.keyFields = CertificateBuilder::fieldsOf(*subject.getPublicKey());
    b.signatureKey = issuer.getPublicKey()->getEncoded();
    const std::vector<std::uint8_t> blob = b.sign(issuer, "ssh-ed25519");

    OpenSshEcdsaSha2Nist256Certificate certificate, twin;
    certificate.init(blob);
    twin.init(blob);
    EXPECT_EQ(certificate.getSigningAlgorithm(), "ecdsa-sha2-nistp256");
    EXPECT_EQ(certificate.getPriority(), 2110);
    EXPECT_TRUE(certificate.equals(certificate));
    EXPECT_TRUE(certificate.equals(twin));
    EXPECT_EQ(certificate.hashCode(), twin.hashCode());
    // Unlike the RSA and Ed25519 certificates above, an ECDSA certificate does not equal its plain
    // key, even though both have the same fingerprint. Code that matches the two has to compare
    // fingerprints or the certified key.
    EXPECT_FALSE(certificate.equals(*subject.getPublicKey()));
    EXPECT_EQ(certificate.getFingerprint(), subject.getPublicKey()->getFingerprint());
    const std::vector<std::uint8_t> data = {1, 2, 3};
    EXPECT_TRUE(certificate.verifySignature(subject.sign(*subject.getPublicKey(), "ecdsa-sha2-nistp256", data), data));
    // Two objects that were never initialised count as equal here.
    OpenSshEcdsaSha2Nist256Certificate emptyA, emptyB;
    EXPECT_TRUE(emptyA.equals(emptyB));

    // A curve identifier naming another curve is read past, and the rebuilt bytes then differ.
    CertificateBuilder renamed = b;
    // Replaces only the curve identifier. The reader skips the original one and copies the point
    // unchanged, so the key itself is still a valid P-256 key.
    ByteArrayWriter fields;
    fields.writeString("nistp384");
    ByteArrayReader original(b.keyFields);
    original.readBinaryString();
    fields.writeBinaryString(original.readBinaryString());
    renamed.keyFields = fields.toByteArray();
    OpenSshEcdsaSha2Nist256Certificate mismatched;
    expectRefused(mismatched, renamed.sign(issuer, "ssh-ed25519"), "Failed to verify signature of certificate");

    // A P-256 point handed to the P-384 class cannot be a P-384 key.
    CertificateBuilder wrongClass = b;
    // The type name is changed along with the class, so the blob passes the name check and the
    // point is what fails. A P-256 point has 65 bytes, whereas an uncompressed P-384 point has 1 +
    // 2 * 48 = 97.
    wrongClass.type = "ecdsa-sha2-nistp384-cert-v01@openssh.com";
    OpenSshEcdsaSha2Nist384Certificate p384;
    expectRefused(p384, wrongClass.sign(issuer, "ssh-ed25519"), "Failed to obtain ECDSA public key instance");
}

TEST(CertificateTypesTest, NamesLevelsPrioritiesAndSelfTests) {
    struct Row {
        std::unique_ptr<SshPublicKey> key;
        const char* algorithm;
        const char* encoding;
        const char* signing;
        SecurityLevel level;
        int priority;
    };
    // Rows own their keys through unique_ptr and can only be moved, so they are pushed one at a
    // time.
    std::vector<Row> rows;
    rows.push_back({std::make_unique<OpenSshRsaCertificate>(), "ssh-rsa-cert-v01@openssh.com",
                    "ssh-rsa-cert-v01@openssh.com", "ssh-rsa", SecurityLevel::WEAK, 1002});
    rows.push_back({std::make_unique<OpenSshRsaSha256Certificate>(), "rsa-sha2-256-cert-v01@openssh.com",
                    "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256", SecurityLevel::STRONG, 2002});
    rows.push_back({std::make_unique<OpenSshRsaSha512Certificate>(), "rsa-sha2-512-cert-v01@openssh.com",
                    "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512", SecurityLevel::STRONG, 2002});
    rows.push_back({std::make_unique<OpenSshEcdsaSha2Nist256Certificate>(), "ecdsa-sha2-nistp256-cert-v01@openssh.com",
                    "ecdsa-sha2-nistp256-cert-v01@openssh.com", "ecdsa-sha2-nistp256", SecurityLevel::STRONG, 2110});
    rows.push_back({std::make_unique<OpenSshEcdsaSha2Nist384Certificate>(), "ecdsa-sha2-nistp384-cert-v01@openssh.com",
                    "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp384", SecurityLevel::STRONG, 2110});
    rows.push_back({std::make_unique<OpenSshEcdsaSha2Nist521Certificate>(), "ecdsa-sha2-nistp521-cert-v01@openssh.com",
                    "ecdsa-sha2-nistp521-cert-v01@openssh.com", "ecdsa-sha2-nistp521", SecurityLevel::STRONG, 2110});
    rows.push_back({std::make_unique<OpenSshEd25519Certificate>(), "ssh-ed25519-cert-v01@openssh.com",
                    "ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", SecurityLevel::PARANOID, 0});
    // None of these objects has been initialised, so the names, level and priority must be
    // available before a key is loaded, and getJCEPublicKey has to answer null.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        EXPECT_EQ(row.key->getAlgorithm(), row.algorithm);
        EXPECT_EQ(row.key->getEncodingAlgorithm(), row.encoding);
        EXPECT_EQ(row.key->getSigningAlgorithm(), row.signing);
        EXPECT_EQ(row.key->getSecurityLevel(), row.level);
        EXPECT_EQ(row.key->getPriority(), row.priority);
        EXPECT_EQ(row.key->test(), "default");
        EXPECT_TRUE(OpenSshCertificate::isCertificateAlgorithm(row.algorithm));
        EXPECT_EQ(row.key->getJCEPublicKey(), nullptr);
    }
    EXPECT_FALSE(OpenSshCertificate::isCertificateAlgorithm("ssh-ed25519"));
    // The certificate suffix with its last letter missing, which shows that the whole suffix is
    // compared and not just a part of it.
    EXPECT_FALSE(OpenSshCertificate::isCertificateAlgorithm("-cert-v01@openssh.co"));
}

}  // namespace
}  // namespace common::ssh::components::jce
