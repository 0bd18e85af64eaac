#pragma once
// Drives transports over real loopback sockets from the test thread, without selector threads:
// the test pumps the socket connections' write and read events itself, so every step is
// deterministic. Tasks the transports queue (service messages, cleanup) still run on the
// executor.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/util/ByteBufferPool.h"
#include "platform/Socket.h"

namespace brenlow::ssh::test {

inline std::shared_ptr<common::util::ByteBufferPool> harnessPool() {
    static auto pool = std::make_shared<common::util::ByteBufferPool>(0x11000);
    return pool;
}

// A socket connection for `transport` on `channel`, made non-blocking and not registered.
inline std::shared_ptr<brenlow::nio::SocketConnection> attach(const std::shared_ptr<TransportProtocol>& transport,
                                                              std::shared_ptr<platform::SocketChannel> channel) {
    channel->configureBlocking(false);
    auto socket = std::make_shared<brenlow::nio::SocketConnection>();
    socket->initialize(transport, harnessPool(), std::move(channel));
    return socket;
}

// Runs each socket's write then read event until `done` holds or the time is up.
inline bool pumpUntil(std::initializer_list<std::shared_ptr<brenlow::nio::SocketConnection>> sockets,
                      const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        for (const auto& socket : sockets) {
            if (socket->isClosed()) continue;
            socket->processWriteEvent();
            socket->processReadEvent();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A client and a server transport joined over a loopback pair.
template <typename Client, typename Server>
struct TransportPair {
    std::shared_ptr<Client> client;
    std::shared_ptr<Server> server;
    std::shared_ptr<brenlow::nio::SocketConnection> clientSocket;
    std::shared_ptr<brenlow::nio::SocketConnection> serverSocket;

    TransportPair(std::shared_ptr<Client> c, std::shared_ptr<Server> s) : client(std::move(c)), server(std::move(s)) {
        auto [a, b] = platform::SocketChannel::openLoopbackPair();
        clientSocket = attach(client, a);
        serverSocket = attach(server, b);
    }
    ~TransportPair() {
        clientSocket->closeConnection(true);
        serverSocket->closeConnection(true);
    }
    void start() {
        client->onSocketConnect(clientSocket);
        server->onSocketConnect(serverSocket);
    }
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test::pumpUntil({clientSocket, serverSocket}, done, timeout);
    }
    bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        start();
        return pumpUntil(
            [&] {
                return client->getState() == SshTransport::CONNECTED && server->getState() == SshTransport::CONNECTED;
            },
            timeout);
    }
};

}  // namespace brenlow::ssh::test
