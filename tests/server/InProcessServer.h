#pragma once
// Our server on a loopback port of this process, for our client to log in to: a STRONG context
// with an Ed25519 host key, its default mechanism factory at hand, and a listener that records
// what the connection-state listeners are told.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/Connection.h"
#include "client/HostKeyVerification.h"
#include "client/SshClient.h"
#include "client/SshClientContext.h"
#include "common/publickey/SshKeyPairGenerator.h"
#include "common/ssh/components/SecurityLevel.h"
#include "platform/Resolver.h"
#include "server/DefaultAuthenticationMechanismFactory.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/ServerConnectionStateListener.h"
#include "server/SshServerAcceptor.h"
#include "server/SshServerContext.h"

namespace server::test {

// Accepts the password "secret" for any user name.
class OnePassword : public PasswordAuthenticationProvider {
public:
    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view, std::string_view password) override {
        return password == "secret" ? Verdict::ACCEPTED : Verdict::REFUSED;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view, std::string_view, std::string_view) override {
        return false;
    }
};

// What the listeners heard, in order: "connected user=<name or ->", and so on.
class RecordingStateListener : public ServerConnectionStateListener {
public:
    void connected(brenlow::ssh::Connection& connection) override { record("connected", connection); }
    void connectionServiceStarted(brenlow::ssh::Connection& connection) override { record("started", connection); }
    void disconnected(brenlow::ssh::Connection& connection) override { record("disconnected", connection); }

    // Waits up to `millis` for `count` records.
    std::vector<std::string> await(std::size_t count, int millis = 10000) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(millis), [&] { return records_.size() >= count; });
        return records_;
    }

private:
    void record(const char* what, brenlow::ssh::Connection& connection) {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(std::string(what) + " user=" + connection.getUsername().value_or("-"));
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> records_;
};

// Trusts exactly one host key.
class OneHostKey : public client::HostKeyVerification {
public:
    explicit OneHostKey(std::shared_ptr<common::ssh::components::SshPublicKey> key) : key_(std::move(key)) {}
    bool acceptHostKey(const std::string&, const common::ssh::components::SshPublicKey& key) override {
        return key.getEncoded() == key_->getEncoded();
    }

private:
    std::shared_ptr<common::ssh::components::SshPublicKey> key_;
};

class InProcessServer {
public:
    InProcessServer()
        : context_(std::make_shared<SshServerContext>(brenlow::nio::SshEngine::getDefaultInstance(),
                                                      common::ssh::components::SecurityLevel::STRONG)),
          listener_(std::make_shared<RecordingStateListener>()) {
        context_->addHostKey(hostKey());
        context_->addStateListener(listener_);
        acceptor_ = std::make_shared<SshServerAcceptor>(*context_);
    }
    ~InProcessServer() {
        if (port_ != 0) acceptor_->close();
    }

    SshServerContext& context() { return *context_; }
    DefaultAuthenticationMechanismFactory& factory() {
        return dynamic_cast<DefaultAuthenticationMechanismFactory&>(*context_->getAuthenticationMechanismFactory());
    }
    RecordingStateListener& listener() { return *listener_; }
    // Listens on first use: the factory and the context are set up before anything can connect,
    // since connections read them without a lock.
    int port() {
        if (port_ == 0)
            port_ =
                acceptor_->listen(platform::InetSocketAddress{*platform::InetAddress::parseLiteral("127.0.0.1"), 0});
        return port_;
    }
    // Our client aimed at this server, trusting its host key only.
    client::SshClient::SshClientBuilder client(const std::string& user) {
        auto builder = client::SshClient::SshClientBuilder::create();
        builder.withTarget("127.0.0.1", port())
            .withUsername(user)
            .withOnConfiguration([](client::SshClientContext& context) {
                context.setHostKeyVerification(std::make_shared<OneHostKey>(hostKey().getPublicKey()));
            });
        return builder;
    }

private:
    static const common::ssh::components::SshKeyPair& hostKey() {
        static const auto pair = common::publickey::SshKeyPairGenerator::generateKeyPair("ed25519", 0);
        return pair;
    }
    std::shared_ptr<SshServerContext> context_;
    std::shared_ptr<RecordingStateListener> listener_;
    std::shared_ptr<SshServerAcceptor> acceptor_;
    int port_ = 0;
};

}  // namespace server::test
