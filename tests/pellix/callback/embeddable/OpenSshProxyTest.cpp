// OpenSSH's ssh as the proxy: its ProxyCommand (socat) listens and accepts the node's outbound
// connection, ssh logs in with the cloud key and forwards a local port to the trusted endpoint
// with -L. With UpdateHostKeys=yes it learns the node's pending host key from the announcement;
// once the pending key is activated the node offers it, ssh accepts it as known, and the link
// that comes up makes it the node's permanent key.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pellix/callback/embeddable/CallbackLinkTest.h"

namespace pellix::callback::embeddable::test {
namespace {

using test_support::shellQuote;

class OpenSshProxyTest : public CallbackLinkTest {
protected:
    // ssh with a ProxyCommand that takes the node's connection on `proxyPort`, forwarding each
    // local port of `forwards` ("L:host:port") with -L.
    std::unique_ptr<test_support::PeerProcess> ssh(const std::string& name, int proxyPort,
                                                   const std::vector<std::string>& forwards) {
        std::string command =
            "HOME=" + shellQuote(dir_.path().string()) +
            " exec timeout -k 5 120 /usr/bin/ssh -v -F /dev/null -o BatchMode=yes" +
            " -o StrictHostKeyChecking=yes -o UpdateHostKeys=yes -o UserKnownHostsFile=" +
            shellQuote((dir_ / "known_hosts").string()) +
            " -o GlobalKnownHostsFile=/dev/null -o HostKeyAlias=node -o IdentityAgent=none" +
            " -o IdentitiesOnly=yes -o PreferredAuthentications=publickey -i " +
            shellQuote(cloud_.privateKey.string()) + " -o " +
            shellQuote("ProxyCommand=socat - TCP-LISTEN:" + std::to_string(proxyPort) + ",bind=127.0.0.1,reuseaddr");
        for (const auto& forward : forwards)
            command += " -L " + forward;
        command += " -o ExitOnForwardFailure=yes -N proxy@node";
        return std::make_unique<test_support::PeerProcess>(name, command, dir_.path());
    }

    struct Link {
        std::unique_ptr<test_support::PeerProcess> proxy;
        std::unique_ptr<EmbeddableCallbackClient> client;
        // The proxy's port, then one local port for each forward target.
        std::vector<int> ports;
    };

    // ssh as the proxy, with a -L port for each target ("host:port"), and the node's client
    // dialling it. The ports are free only when chosen: when another program binds one first,
    // socat or ssh ends on its failed bind (each -L binds 127.0.0.1 alone, so that ssh does not
    // make do with ::1), and both start again on other ports. Answers once
    // ssh listens on every forwarded port itself.
    Link startLink(const std::string& name, std::shared_ptr<PersistentHostIdentity> identity,
                   const std::vector<std::string>& targets) {
        const auto holdsAll = [](const test_support::PeerProcess& process, const std::vector<int>& ports) {
            for (int port : ports)
                if (!process.holdsListener(port)) return false;
            return true;
        };
        const auto awaitListeners = [&](const test_support::PeerProcess& process, const std::vector<int>& ports) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (process.running() && !holdsAll(process, ports) && std::chrono::steady_clock::now() < deadline)
                platform::Thread::sleepFor(50);
            return process.running() && holdsAll(process, ports);
        };
        std::string failures;
        for (int attempt = 0; attempt < 5; ++attempt) {
            Link link;
            link.ports = test_support::freePorts(targets.size() + 1);
            std::vector<std::string> forwards;
            for (std::size_t i = 0; i < targets.size(); ++i)
                forwards.push_back("127.0.0.1:" + std::to_string(link.ports[i + 1]) + ":" + targets[i]);
            link.proxy = ssh(name, link.ports[0], forwards);
            if (awaitListeners(*link.proxy, {link.ports[0]})) {
                link.client = std::make_unique<EmbeddableCallbackClient>(identity, endpointTarget(), fastTiming());
                link.client->start(NODE_ID, "127.0.0.1", link.ports[0], cloud_.publicLine, MEMO);
                if (awaitListeners(*link.proxy, {link.ports.begin() + 1, link.ports.end()})) return link;
            }
            failures += link.proxy->log();
            link.proxy->stop();
            if (link.client) link.client->close();
        }
        throw platform::IOException(name + " did not listen on ports of its own:\n" + failures);
    }

    // The body curl gets from the port, or empty when it gets nothing; waits up to `timeout`.
    std::string fetch(int port, std::chrono::seconds timeout) {
        const auto out = dir_ / "curl.out";
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            std::filesystem::remove(out);
            if (test_support::runShell("curl -s --max-time 10 -o " + shellQuote(out.string()) +
                                       " http://127.0.0.1:" + std::to_string(port) + "/mcp") == 0)
                return test_support::readTextFile(out);
            platform::Thread::sleepFor(100);
        } while (std::chrono::steady_clock::now() < deadline);
        return {};
    }
};

TEST_F(OpenSshProxyTest, SshForwardsToTheEndpointAndLearnsThePendingHostKey) {
    const auto keyPath = dir_ / "callback-host-key";
    const KeyFiles pending = makeKey(dir_.path(), "callback-host-key.pending");
    test_support::writeTextFile(dir_ / "known_hosts", "node " + identity_->hostPublicKey() + "\n");

    {
        auto identity = PersistentHostIdentity::load(keyPath);
        ASSERT_TRUE(identity->pendingHostKeyPair());
        ASSERT_FALSE(identity->pendingActivated());
        const std::string endpoint = std::to_string(endpoint_.port());
        Link link = startLink("ssh-first", identity, {"127.0.0.1:" + endpoint, "127.0.0.2:" + endpoint});
        auto& proxy = link.proxy;
        const int forwarded = link.ports[1], refused = link.ports[2];

        EXPECT_EQ(fetch(forwarded, 60s), "endpoint /mcp") << proxy->log();
        EXPECT_EQ(fetch(refused, 1s), "");
        EXPECT_TRUE(
            test_support::awaitText([&] { return proxy->log(); }, "Direct-tcpip destination is not trusted", 10s))
            << proxy->log();
        const auto learned = [&] { return test_support::readTextFile(dir_ / "known_hosts"); };
        EXPECT_TRUE(test_support::awaitText(learned, withoutComment(pending.publicLine), 30s))
            << learned() << proxy->log();
        // Announced but not activated: the node still proves itself with its primary key.
        EXPECT_EQ(PersistentHostIdentity::load(keyPath)->hostPublicKey(), identity->hostPublicKey());
        proxy->stop();
        link.client->close();
    }

    // Activated: the node offers the pending key in place of the primary, and the link that comes
    // up makes it permanent. ssh now trusts the pending key alone, so only a node that proves
    // itself with it gets through.
    test_support::writeTextFile(dir_ / "known_hosts", "node " + withoutComment(pending.publicLine) + "\n");
    test_support::writeTextFile(dir_ / "callback-host-key.pending-active", "");
    auto identity = PersistentHostIdentity::load(keyPath);
    ASSERT_TRUE(identity->pendingActivated());
    Link link = startLink("ssh-second", identity, {"127.0.0.1:" + std::to_string(endpoint_.port())});
    auto& proxy = link.proxy;
    EXPECT_EQ(fetch(link.ports[1], 60s), "endpoint /mcp") << proxy->log();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::filesystem::exists(dir_ / "callback-host-key.pending") && std::chrono::steady_clock::now() < deadline)
        platform::Thread::sleepFor(20);
    const auto rotated = PersistentHostIdentity::load(keyPath);
    EXPECT_EQ(withoutComment(rotated->hostPublicKey()), withoutComment(pending.publicLine));
    EXPECT_FALSE(rotated->pendingHostKeyPair());
    EXPECT_FALSE(rotated->pendingActivated());
    proxy->stop();
    link.client->close();
}

}  // namespace
}  // namespace pellix::callback::embeddable::test
