#pragma once
// Transports served by a real SshEngine: a socket connection registered with one of its
// transfer threads, so selector threads and the executor drive the transport the way they do in
// production, plus a counter of completed key exchanges.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TransportFixture.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/nio/SshEngine.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/ssh/Connection.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "support/CbcCiphers.h"

namespace brenlow::ssh::test {

// Makes `channel` non-blocking, binds it to `transport` and hands it to a transfer thread of the
// engine, which then calls onSocketConnect.
inline std::shared_ptr<brenlow::nio::SocketConnection> registerWithEngine(
    brenlow::nio::SshEngine& engine, const std::shared_ptr<TransportProtocol>& transport,
    std::shared_ptr<platform::SocketChannel> channel) {
    channel->configureBlocking(false);
    auto socket = std::make_shared<brenlow::nio::SocketConnection>();
    socket->initialize(transport, engine, channel);
    engine.registerHandler(socket, channel);
    return socket;
}

using test_support::enableCbcCiphers;

// Counts the key exchanges that completed on the connections of the context it is set on
// (SshContext::setConnectionListener).
class KexCompletionCounter : public common::events::EventListener {
public:
    void processEvent(const common::events::Event& event) override {
        if (event.getCode() == common::events::EventCodes::EVENT_KEY_EXCHANGE_COMPLETE) ++completed_;
    }
    int completed() const noexcept { return completed_.load(); }

private:
    std::atomic<int> completed_{0};
};

// SSH_MSG_SERVICE_REQUEST for "ssh-userauth".
inline std::vector<std::uint8_t> serviceRequestPayload() {
    common::util::ByteArrayWriter writer(32);
    writer.write(static_cast<std::uint8_t>(5));
    writer.writeString(std::string("ssh-userauth"));
    return writer.toByteArray();
}

// SSH_MSG_IGNORE carrying `data`.
inline std::vector<std::uint8_t> ignorePayload(const std::string& data) {
    common::util::ByteArrayWriter writer(16 + data.size());
    writer.write(static_cast<std::uint8_t>(2));
    writer.writeString(data);
    return writer.toByteArray();
}

// Posts SERVICE_REQUEST for "ssh-userauth" and waits for the SERVICE_ACCEPT that names it; false
// when the connection ends first or the time runs out. Needs the test transport's message record.
template <typename Transport>
bool serviceAccepted(Transport& transport, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    transport.postMessage(std::make_shared<RawMessage>(serviceRequestPayload()));
    bool accepted = false;
    waitUntil(
        [&] {
            for (const auto& m : transport.transportMessages())
                if (!m.empty() && m[0] == 6) {
                    common::util::ByteArrayReader reader(m);
                    reader.skip(1);
                    accepted = reader.readString() == "ssh-userauth";
                    return true;
                }
            return transport.getState() == SshTransport::DISCONNECTED;
        },
        timeout);
    return accepted;
}

// Ends the connection (a disconnect, else the socket) and waits until its manager let it go and
// the last task queued for it (which holds it) is done, so no task outlives the test's manager.
template <typename Transport, typename Manager>
void finishConnection(Transport& transport, brenlow::nio::SocketConnection& socket, Manager& manager) {
    std::weak_ptr<common::ssh::Connection> connection = transport.getConnection();
    if (transport.getState() != SshTransport::DISCONNECTED)
        transport.disconnect(SshTransport::BY_APPLICATION, std::string("Test finished"));
    transport.getDisconnectFuture()->waitFor(std::chrono::seconds(10));
    if (!transport.getDisconnectFuture()->isDone()) socket.closeConnection(true);
    waitUntil([&] { return manager.getNumberOfConnections() == 0; }, std::chrono::seconds(10));
    waitUntil([&] { return connection.expired(); }, std::chrono::seconds(10));
}

}  // namespace brenlow::ssh::test
