// The public-key and keyboard-interactive methods of ssh-serve, driven message by message by a
// paramiko-based client (tests/scripts/userauth_client.py) so that every case can send what a
// well-behaved client would not: too many queries, bad signatures, too many answers, requests
// cut short. Each case is one connection; the script prints one line per server reply and how
// the connection ended, and the whole transcript is compared.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/Errors.h"
#include "platform/Thread.h"
#include "server/ServerKeysSupport.h"
#include "support/ShellPeers.h"
#include "support/SshdPeer.h"

namespace server {
namespace {

using test_support::PeerProcess;

const std::string METHODS = "failure keyboard-interactive,password,publickey 0\n";
const std::string FAILED = METHODS + "open\n";
const std::string LOGGED_IN = "success\nopen\n";

std::string repeat(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return text;
}

// One ssh-serve per case, so that no case inherits the failures another has flagged against
// 127.0.0.1: "pw" logs in any user over password and keyboard-interactive, the keys "user",
// "ecdsa" and "rsa" are authorised, and user certificates of "ca" for the principal "me" log in
// through the certificate provider. The keys are made once for the suite.
class SshServeUserAuthTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keys_ = std::make_unique<test::SshKeygen>();
        keys_->generate("host", "ed25519");
        keys_->generate("user", "ed25519");
        keys_->generate("ecdsa", "ecdsa -b 256");
        keys_->generate("rsa", "rsa -b 2048");
        keys_->generate("stranger", "ed25519");
        keys_->generate("ca", "ed25519");
        keys_->generate("certified", "ed25519");
        keys_->generate("rsacertified", "rsa -b 2048");
        keys_->mustRun("cat user.pub ecdsa.pub rsa.pub | tee authorized_keys");
        keys_->mustRun("ssh-keygen -q -s ca -I certified -n me certified.pub");
        keys_->mustRun("ssh-keygen -q -s ca -I rsacertified -n me rsacertified.pub");
    }
    static void TearDownTestSuite() { keys_.reset(); }

    void SetUp() override {
        const std::string command = std::string(TOLVANE_SSH_SERVE) + " --debug --port 0 --host-key " +
                                    (*keys_ / "host").string() + " --password pw --authorized-keys " +
                                    (*keys_ / "authorized_keys").string() + " --user-ca " +
                                    (*keys_ / "ca.pub").string();
        process_ = std::make_unique<PeerProcess>("ssh-serve", command, keys_->dir());
        port_ = test_support::announcedPort(*process_);
    }
    void TearDown() override { process_.reset(); }

    // The transcript of one connection; key names in `arguments` are files of the scratch
    // directory.
    std::string run(const std::string& user, const std::string& arguments) {
        const std::string script = std::string(TOLVANE_TEST_SCRIPTS) + "/userauth_client.py";
        return test::commandOutput("cd " + test_support::shellQuote(keys_->dir().string()) + " && /usr/bin/python3 " +
                                   test_support::shellQuote(script) + " " + std::to_string(port_) + " " + user + " " +
                                   arguments + " 2>&1");
    }

    static std::unique_ptr<test::SshKeygen> keys_;
    std::unique_ptr<PeerProcess> process_;
    int port_ = 0;
};

std::unique_ptr<test::SshKeygen> SshServeUserAuthTest::keys_;

const std::string INFO_FIRST = "info_request password|Enter password for me|Password:\n";
const std::string INFO_AGAIN = "info_request password|Sorry, try again|Password:\n";

struct Exchange {
    const char* name;
    const char* user;
    std::string arguments;
    std::string transcript;
};

class UserAuthExchangeTest : public SshServeUserAuthTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(UserAuthExchangeTest, AnswersAsExpected) {
    EXPECT_EQ(run(GetParam().user, GetParam().arguments), GetParam().transcript);
}

// Debug logging is on, and still no answer of the dialogue reaches the log.
TEST_F(SshServeUserAuthTest, AnswersNeverReachTheLog) {
    EXPECT_EQ(run("me", "kbi '' '' Hunter2-one Hunter2-two Hunter2-three"),
              INFO_FIRST + INFO_AGAIN + INFO_AGAIN + FAILED);
    const std::string log = process_->log();
    EXPECT_NE(log.find("Received SSH_MSG_USERAUTH_INFO_RESPONSE"), std::string::npos) << log;
    EXPECT_EQ(log.find("Hunter2"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    PublicKey, UserAuthExchangeTest,
    ::testing::Values(
        Exchange{"Ed25519", "me", "signed user ssh-ed25519", LOGGED_IN},
        Exchange{"EcdsaP256", "me", "signed ecdsa ecdsa-sha2-nistp256", LOGGED_IN},
        Exchange{"RsaSha256", "me", "signed rsa rsa-sha2-256", LOGGED_IN},
        Exchange{"RsaSha512", "me", "signed rsa rsa-sha2-512", LOGGED_IN},
        // Any non-zero flag byte is the signed form.
        Exchange{"FlagByteTwoIsSigned", "me", "signed user ssh-ed25519 2", LOGGED_IN},
        Exchange{"Ed25519Certificate", "me", "signed certified ssh-ed25519-cert-v01@openssh.com", LOGGED_IN},
        Exchange{"RsaSha256Certificate", "me", "signed rsacertified rsa-sha2-256-cert-v01@openssh.com", LOGGED_IN},
        Exchange{"RsaSha512Certificate", "me", "signed rsacertified rsa-sha2-512-cert-v01@openssh.com", LOGGED_IN},
        // The certificate names "me" only; its plain key is in no authorized_keys.
        Exchange{"CertificateForAnotherPrincipal", "you", "signed certified ssh-ed25519-cert-v01@openssh.com", FAILED},
        Exchange{"CertifiedKeyWithoutItsCertificate", "me", "signed certified ssh-ed25519", FAILED},
        Exchange{"UnauthorisedKey", "me", "signed stranger ssh-ed25519", FAILED},
        // Ten queries are answered, PK_OK or not; the eleventh ends the connection. Refused
        // queries are not counted as failed attempts, or the tenth would have ended it.
        Exchange{
            "ElevenQueries", "me", "query user ssh-ed25519 11",
            repeat("pk_ok ssh-ed25519\n", 10) + "disconnect: 14 Too many publickey verification attempts were made.\n"},
        Exchange{"ElevenRefusedQueries", "me", "query stranger ssh-ed25519 11",
                 repeat(METHODS, 10) + "disconnect: 14 Too many publickey verification attempts were made.\n"},
        // Bad signatures are counted: the tenth reaches the policy's maximum.
        Exchange{"BadSignaturesAreCounted", "me", "badsig user ssh-ed25519 10",
                 repeat(METHODS, 9) + "disconnect: 11 Too many bad authentication attempts!\n"},
        // The server checks the signature over "ssh-connection", whatever the client signed.
        Exchange{"SignedForAnotherService", "me", "service user ssh-ed25519 ssh-other", FAILED},
        // "ssh-rsa" (SHA-1) is not offered by a STRONG context: refused though the blob decodes.
        Exchange{"UnsupportedAlgorithm", "me", "unsupported rsa ssh-rsa", FAILED},
        Exchange{"UnknownAlgorithm", "me", "unsupported user ssh-dss", FAILED},
        Exchange{"BlobThatIsNoKey", "me", "badblob ssh-ed25519", "disconnect: 11 Failed to read encoded key data\n"},
        Exchange{"NoRequestData", "me", "nodata publickey",
                 "disconnect: 2 The publickey request has no signature flag\n"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    KeyboardInteractive, UserAuthExchangeTest,
    ::testing::Values(
        // The language tag and submethods change nothing.
        Exchange{"RightPassword", "me", "kbi en-US pam pw", INFO_FIRST + LOGGED_IN},
        Exchange{"RightAtTheSecondPrompt", "me", "kbi '' '' wrong pw", INFO_FIRST + INFO_AGAIN + LOGGED_IN},
        // The third answer is not examined: the dialogue ends there.
        Exchange{"WrongThrice", "me", "kbi '' '' a b pw", INFO_FIRST + INFO_AGAIN + INFO_AGAIN + FAILED},
        // No answers at all fail the attempt, not the connection.
        Exchange{"NoAnswers", "me", "kbi '' '' -", INFO_FIRST + FAILED},
        Exchange{"MostAnswers", "me", "kbicount 128 1", INFO_FIRST + INFO_AGAIN + "open\n"},
        Exchange{"TooManyAnswers", "me", "kbicount 129 1",
                 INFO_FIRST + "disconnect: 2 Keyboard-interactive response count exceeds maximum 128\n"},
        Exchange{"LongestAnswer", "me", "kbicount 1 65536", INFO_FIRST + INFO_AGAIN + "open\n"},
        Exchange{"TooLongAnswer", "me", "kbicount 1 65537",
                 INFO_FIRST + "disconnect: 2 Keyboard-interactive answer exceeds maximum length 65536\n"},
        Exchange{"NoRequestData", "me", "nodata keyboard-interactive",
                 "disconnect: 2 The keyboard-interactive request has no language tag\n"},
        // paramiko's own keyboard-interactive client.
        Exchange{"ParamikoRightPassword", "me", "interactive pw",
                 "prompt password|Enter password for me|Password:\nauthenticated\n"},
        Exchange{"ParamikoWrongPassword", "me", "interactive nope",
                 "prompt password|Enter password for me|Password:\nprompt password|Sorry, try again|Password:\n"
                 "prompt password|Sorry, try again|Password:\nrefused\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace server
