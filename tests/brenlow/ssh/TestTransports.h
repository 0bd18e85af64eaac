#pragma once
// Client and server transports for tests: the role hooks the SSH client and server will supply,
// with the test curve25519 key exchanges, a connection manager handed in by the test and a record
// of the transport messages the role saw.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "brenlow/nio/ConnectRequestFuture.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/Connection.h"
#include "brenlow/ssh/ConnectionManager.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshKeyExchange.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/ssh/components/SshKeyPair.h"

namespace brenlow::ssh::test {

// What both roles share: the connection manager and the message record.
template <bool ServerRole>
class TestTransport : public TransportProtocol {
public:
    TestTransport(SshContext& context, ConnectionManager& manager,
                  std::shared_ptr<brenlow::nio::ConnectRequestFuture> future = nullptr,
                  const platform::Clock& clock = platform::systemClock())
        : TransportProtocol(context, std::move(future), clock), manager_(manager) {}

    std::string getName() override { return ServerRole ? "transport-server" : "transport-client"; }
    bool isServerMode() override { return ServerRole; }

    // Messages the role hook was offered, payload with its number first.
    std::vector<std::vector<std::uint8_t>> transportMessages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // Decides what processTransportMessage answers; by default every message is left to the
    // service (false), except SERVICE_REQUEST/SERVICE_ACCEPT, which are taken.
    std::function<bool(std::int32_t, std::span<const std::uint8_t>)> transportMessageHandler;
    // Called once the key exchange completed (after the base).
    std::function<void()> onComplete;
    std::vector<std::string> negotiationStrings() {
        std::lock_guard lock(mutex_);
        return negotiationStrings_;
    }

    // The server's host key; unused by the client.
    common::ssh::components::SshKeyPair hostKey;
    bool admit = true;

    using TransportProtocol::getLocalKexInit;
    using TransportProtocol::getRemoteKexInit;
    using TransportProtocol::setActiveService;

protected:
    bool canConnect(brenlow::nio::SocketConnection&) override { return admit; }
    void disconnected() override {}
    std::string getExtensionNegotiationString() override { return ServerRole ? "ext-info-s" : "ext-info-c"; }
    bool isExtensionNegotiationSupported() override { return !ServerRole; }

    void initializeKeyExchange(SshKeyExchange& keyExchange, bool firstPacketFollows, bool useFirstPacket) override {
        auto local = getLocalKexInit();
        auto remote = getRemoteKexInit();
        if (ServerRole) {
            setHostKey(hostKey.getPublicKey());
            keyExchange.init(*this, getRemoteIdentification(), getLocalIdentification(), remote, local,
                             hostKey.getPrivateKey(), hostKey.getPublicKey(), firstPacketFollows, useFirstPacket);
        } else {
            keyExchange.init(*this, getLocalIdentification(), getRemoteIdentification(), local, remote, nullptr,
                             nullptr, firstPacketFollows, useFirstPacket);
        }
    }
    void onConnected() override {
        setConnection(
            manager_.registerTransport(std::static_pointer_cast<SshTransport>(shared_from_this()), getContext()));
    }
    void onDisconnected() override { manager_.unregisterTransport(*this); }
    void onNewKeysReceived() override {
        if (ServerRole)
            generateNewKeysServerIn();
        else
            generateNewKeysClientIn();
    }
    void onNewKeysSent() override {
        if (ServerRole)
            generateNewKeysServerOut();
        else
            generateNewKeysClientOut();
    }
    void processNegotiationString(const std::string& line) override {
        std::lock_guard lock(mutex_);
        negotiationStrings_.push_back(line);
    }
    bool processTransportMessage(std::int32_t messageId, std::span<const std::uint8_t> payload) override {
        {
            std::lock_guard lock(mutex_);
            messages_.emplace_back(payload.begin(), payload.end());
        }
        if (transportMessageHandler) return transportMessageHandler(messageId, payload);
        return messageId == 5 || messageId == 6;
    }
    std::string selectNegotiatedComponent(std::string_view list1, std::string_view list2) override {
        // The client's own order decides on both sides.
        return ServerRole ? TransportProtocol::selectNegotiatedComponent(list1, list2)
                          : TransportProtocol::selectNegotiatedComponent(list2, list1);
    }
    void completeKeyExchange(SshKeyExchange& keyExchange) override {
        TransportProtocol::completeKeyExchange(keyExchange);
        if (getState() != CONNECTED) return;
        auto future = getConnectFuture();
        if (future && !future->isDone()) future->done(true);
        if (onComplete) onComplete();
    }

private:
    ConnectionManager& manager_;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> messages_;
    std::vector<std::string> negotiationStrings_;
};

using TestClientTransport = TestTransport<false>;
using TestServerTransport = TestTransport<true>;

}  // namespace brenlow::ssh::test
