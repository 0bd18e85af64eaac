// Our client manages the keys of ssh-serve --manage-keys over the "publickey" subsystem: lists,
// adds and removes keys in both layouts, and a key added logs in at once while a key removed no
// longer does. Also: --manage-keys without a key file is refused at start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ClientTestSupport.h"
#include "client/SessionChannelNG.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/publickey/SshPublicKeyFileFactory.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Files.h"
#include "server/InteropSupport.h"

namespace server {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::util::ByteArrayReader;
using common::util::ByteArrayWriter;
using interop::InteropServer;

constexpr std::int64_t WAIT_MILLIS = 30000;

// One session running the public-key subsystem: sends requests and reads the framed replies.
class KeyManagementClient {
public:
    KeyManagementClient(client::SshClient& ssh, const std::string& subsystem) {
        session_ = ssh.openSessionChannel(WAIT_MILLIS);
        if (!session_) throw std::runtime_error("no session");
        auto started = session_->startSubsystem(subsystem);
        started->waitFor(WAIT_MILLIS);
        if (!started->isSuccess()) throw std::runtime_error("the subsystem was refused");
    }
    ~KeyManagementClient() { session_->close(); }

    void send(const ByteArrayWriter& message) {
        ByteArrayWriter framed;
        framed.writeInt(static_cast<std::int64_t>(message.size()));
        framed.write(message.data());
        session_->getOutputStream()->write(framed.data());
    }
    // The next reply, or none once the channel has ended.
    std::optional<Bytes> receive() {
        Bytes length(4);
        if (!readFully(length)) return std::nullopt;
        Bytes message(ByteArrayReader::readInt(length, 0));
        if (!readFully(message)) return std::nullopt;
        return message;
    }
    // Replies up to and including the first that is a whole status of the layout.
    std::vector<Bytes> receiveThroughStatus(bool rfc) {
        std::vector<Bytes> replies;
        while (auto reply = receive()) {
            replies.push_back(*reply);
            if (isStatus(*reply, rfc)) break;
        }
        return replies;
    }

private:
    static bool isStatus(const Bytes& reply, bool rfc) {
        try {
            ByteArrayReader r(reply);
            if (r.readString() != "status") return false;
            r.readInt();
            r.readString();
            if (rfc) r.readString();
            return r.available() == 0;
        } catch (const std::exception&) {
            return false;  // a key entry that happens to start with the word
        }
    }

    bool readFully(Bytes& into) {
        std::size_t got = 0;
        while (got < into.size()) {
            const auto n = session_->getInputStream()->read(std::span(into).subspan(got));
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::shared_ptr<client::SessionChannelNG> session_;
};

struct Status {
    std::uint32_t code;
    std::string description;
};

Status statusOf(const Bytes& reply, bool rfc) {
    ByteArrayReader r(reply);
    EXPECT_EQ(r.readString(), "status");
    Status status{r.readInt(), r.readString()};
    if (rfc) {
        EXPECT_EQ(r.readString(), "");
    }
    EXPECT_EQ(r.available(), 0u);
    return status;
}

Bytes blobOf(const InteropServer& server, const std::string& pub) {
    return common::publickey::SshPublicKeyFileFactory::parse(platform::readFile(server.path(pub)))
        ->toPublicKey()
        ->getEncoded();
}

class KeyManagementInteropTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<InteropServer>();
        server->start("--manage-keys");
    }
    static void TearDownTestSuite() { server.reset(); }

    static std::unique_ptr<client::SshClient> connect(const std::string& key) {
        return client::SshClient::SshClientBuilder::create()
            .withTarget("127.0.0.1", server->port())
            .withUsername(server->userName())
            .withPrivateKeyFile(server->path(key))
            .withOnConfiguration([](client::SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<client::test::AcceptingHostKeys>());
            })
            .build();
    }
    static bool logsIn(const std::string& key) {
        try {
            auto ssh = connect(key);
            const bool authenticated = ssh->isAuthenticated();
            ssh->close();
            return authenticated;
        } catch (const std::exception&) {
            return false;
        }
    }

    static std::unique_ptr<InteropServer> server;
};

std::unique_ptr<InteropServer> KeyManagementInteropTest::server;

TEST_F(KeyManagementInteropTest, Rfc4819ClientListsAndAddsAKeyThatThenLogsIn) {
    ASSERT_FALSE(logsIn("id_stranger"));
    auto ssh = connect("id_ed25519");
    KeyManagementClient keys(*ssh, "publickey");

    ByteArrayWriter version;
    version.writeString("version");
    version.writeInt(2);
    keys.send(version);
    auto reply = keys.receive();
    ASSERT_TRUE(reply);
    ByteArrayReader versionReply(*reply);
    EXPECT_EQ(versionReply.readString(), "version");
    EXPECT_EQ(versionReply.readInt(), 2u);

    ByteArrayWriter list;
    list.writeString("list");
    keys.send(list);
    auto listed = keys.receiveThroughStatus(true);
    ASSERT_EQ(listed.size(), 4u) << server->log();
    std::vector<std::string> algorithms;
    for (std::size_t i = 0; i < 3; ++i) {
        ByteArrayReader entry(listed[i]);
        EXPECT_EQ(entry.readString(), "publickey");
        algorithms.push_back(entry.readString());
    }
    EXPECT_EQ(algorithms, (std::vector<std::string>{"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"}));
    EXPECT_EQ(statusOf(listed[3], true).code, 0u);

    ByteArrayWriter add;
    add.writeString("add");
    add.writeString("ssh-ed25519");
    add.writeBinaryString(blobOf(*server, "id_stranger.pub"));
    add.writeBoolean(false);
    add.writeInt(1);
    add.writeString("comment");
    add.writeString("added over the subsystem");
    add.writeBoolean(false);
    keys.send(add);
    reply = keys.receive();
    ASSERT_TRUE(reply);
    const Status added = statusOf(*reply, true);
    EXPECT_EQ(added.code, 0u);
    EXPECT_EQ(added.description, "Public key created.");
    EXPECT_NE(server->log().find("Added ssh-ed25519 key"), std::string::npos);

    // Present now: without overwrite the RFC's "already present".
    keys.send(add);
    reply = keys.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(statusOf(*reply, true).code, 6u);

    EXPECT_TRUE(logsIn("id_stranger"));
    const auto text = platform::readFile(server->path("authorized_keys"));
    EXPECT_NE(std::string(text.begin(), text.end()).find(" added over the subsystem\n"), std::string::npos);
}

TEST_F(KeyManagementInteropTest, OwnLayoutClientRemovesAKeyThatThenNoLongerLogsIn) {
    ASSERT_TRUE(logsIn("id_ecdsa"));
    auto ssh = connect("id_ed25519");
    KeyManagementClient keys(*ssh, "publickey@vandyke.com");

    ByteArrayWriter remove;
    remove.writeString("remove");
    remove.writeString("ecdsa-sha2-nistp256");
    remove.writeBinaryString(blobOf(*server, "id_ecdsa.pub"));
    keys.send(remove);
    auto reply = keys.receive();
    ASSERT_TRUE(reply);
    const Status removed = statusOf(*reply, false);
    EXPECT_EQ(removed.code, 0u);
    EXPECT_EQ(removed.description, "Public key removed.");
    EXPECT_FALSE(logsIn("id_ecdsa"));

    // Removing it again: the file no longer holds it.
    keys.send(remove);
    reply = keys.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(statusOf(*reply, false).code, 4u);

    // The own layout's listing: comment, options, the key's text.
    ByteArrayWriter list;
    list.writeString("list");
    keys.send(list);
    auto listed = keys.receiveThroughStatus(false);
    ASSERT_GE(listed.size(), 2u);
    for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
        ByteArrayReader entry(listed[i]);
        entry.readString();
        EXPECT_EQ(entry.readString(), "");
        const Bytes keyText = entry.readBinaryString();
        EXPECT_NE(common::publickey::SshPublicKeyFileFactory::parse(keyText)->toPublicKey()->getEncoded(),
                  blobOf(*server, "id_ecdsa.pub"));
    }
    EXPECT_EQ(statusOf(listed.back(), false).description, "OK");
    EXPECT_TRUE(logsIn("id_ed25519"));
}

TEST(KeyManagementStartupTest, ManageKeysWithoutAKeyFileIsRefused) {
    InteropServer keys;
    const std::string command = std::string(TOLVANE_SSH_SERVE) + " --port 0 --host-key " + keys.quoted("host_ed25519") +
                                " --password x --manage-keys > " + keys.quoted("serve.log") + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    const auto log = platform::readFile(keys.path("serve.log"));
    EXPECT_NE(std::string(log.begin(), log.end()).find("--manage-keys needs --authorized-keys"), std::string::npos);
}

}  // namespace
}  // namespace server
