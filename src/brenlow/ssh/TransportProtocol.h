#pragma once
// The SSH transport layer of one TCP connection, in either role: identification exchange, the
// binary packet protocol, key-exchange negotiation with strict key exchange, key derivation and
// rekeying, message dispatch, extension negotiation and disconnects. The client and server
// transports derive from it and supply the role's hooks.
//
// Threads: onSocketConnect and idle run on the socket's selector thread; reads, writes and write
// completions run as tasks of the socket connection's ordered queue, one at a time; postMessage,
// disconnect, kill and the accessors may be called from any thread. Service messages are handed
// to the active service on the ordered queue "TransportProtocol.activeService.in".
//
// Locks, in order: the socket connection's lock -> a key exchange's lock -> incomingKeysLock_ ->
// kexLock_ -> encoderMutex_ (the encoder alone; the write step frames channel data holding it
// without kexLock_) and kexLock_ -> the KeyExchangeState's own lock; kexFieldsMutex_ -> the KeyExchangeState's lock.
// lock_ guards the close and the identification flag and is taken alone, as are fieldsMutex_
// (nothing is called or destroyed under it) and reasonMutex_. wantsToWrite takes none: the
// selector thread asks it.
//
// Ownership: created by the context's createEngine and held by its SocketConnection and its
// Connection; it holds the socket connection and the connection weakly.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/nio/ProtocolEngine.h"
#include "brenlow/ssh/KeyExchangeState.h"
#include "brenlow/ssh/PacketDecoder.h"
#include "brenlow/ssh/PacketEncoder.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshTransport.h"
#include "common/ssh/ExecutorOperationSupport.h"
#include "common/ssh/IdleStateListener.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/SecretBytes.h"
#include "platform/Clock.h"

namespace brenlow::nio {
class ConnectRequestFuture;
class SocketConnection;
}  // namespace brenlow::nio
namespace common::config {
class AdaptiveConfiguration;
}
namespace common::ssh::compression {
class SshCompression;
}
namespace common::events {
class Event;
}
namespace common::policy {
class SignaturePolicy;
}

namespace brenlow::ssh {

class AuthenticatedFuture;
class Connection;
class IgnoreMessage;
class Service;
class SshContext;
class SshKeyExchange;
class SshMessage;

class TransportProtocol : public common::ssh::ExecutorOperationSupport,
                          public brenlow::nio::ProtocolEngine,
                          public common::ssh::IdleStateListener,
                          public SshTransport,
                          public std::enable_shared_from_this<TransportProtocol> {
public:
    static constexpr std::string_view charsetEncoding = "UTF-8";
    // Characters of one identification or preamble line before its line feed.
    static constexpr std::size_t MAX_IDENTIFICATION_LINE = 8192;
    // Lines the peer may send before its identification line (RFC 4253 section 4.2 allows
    // some; OpenSSH stops after as many).
    static constexpr std::size_t MAX_PREAMBLE_LINES = 1024;
    static constexpr std::string_view IMPLICIT_MAC = "<implicit>";
    static constexpr std::string_view STRICT_KEX_CLIENT = "kex-strict-c-v00@openssh.com";
    static constexpr std::string_view STRICT_KEX_SERVER = "kex-strict-s-v00@openssh.com";

    // The queue on which service messages reach the active service, one at a time and in order.
    static int activeServiceQueue();
    // Held while a closed transport's queues are cleaned up, and by the server's admission check.
    static std::mutex& cleanupLock();
    // The text in the named character set; an unknown set throws platform::IllegalStateException
    // "System does not support <name>".
    static std::vector<std::uint8_t> getBytes(std::string_view value, std::string_view charsetName);

    // `connectFuture` may be null (a server-side socket nobody waits on). The clock drives the
    // idle time-outs and keep-alives; it must outlive the transport.
    TransportProtocol(SshContext& context, std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture,
                      const platform::Clock& clock = platform::systemClock());
    ~TransportProtocol() override;
    TransportProtocol(const TransportProtocol&) = delete;
    TransportProtocol& operator=(const TransportProtocol&) = delete;

    // ProtocolEngine.
    void onSocketConnect(const std::shared_ptr<brenlow::nio::SocketConnection>& connection) override;
    bool onSocketRead(common::util::ByteBuffer& buffer) override;
    std::shared_ptr<brenlow::nio::SocketWriteCallback> onSocketWrite(common::util::ByteBuffer& buffer) override;
    void onSocketClose() override;
    void onSocketFailure(std::exception_ptr failure) noexcept override;
    // Lock-free: answers from atomics, since the selector thread asks.
    bool wantsToWrite() override;
    bool isConnected() override;
    std::shared_ptr<common::ssh::Connection> getConnection() override;
    void addTask(int queueId, std::shared_ptr<common::ssh::ConnectionAwareTask> task) override;

    // IdleStateListener: time-outs and keep-alive; true stops the registry calling.
    bool idle() override;

    // SshTransport.
    SshContext& getContext() override { return context_; }
    std::shared_ptr<Connection> getSshConnection() override;
    std::string getUUID() const override { return uuid_; }
    std::string getRemoteIdentification() override;
    std::string getLocalIdentification() override;
    platform::InetSocketAddress getRemoteAddress() override;
    platform::InetSocketAddress getLocalAddress() override;
    std::int32_t getState() const override { return transportState_.load(); }
    bool isDisconnectStarted() const override { return disconnectStarted_.load() != 0; }
    std::vector<std::uint8_t> getSessionIdentifier() override;
    std::shared_ptr<common::ssh::components::SshPublicKey> getHostKey() override;
    void postMessage(std::shared_ptr<SshMessage> message) override;
    void postMessage(std::shared_ptr<SshMessage> message, bool keyExchangeMessage) override;
    void postMessageUnflushed(std::shared_ptr<SshMessage> message) override;
    void flush() override;
    // A read event's packets wake their channels' readers once, at its end.
    void onSocketReadsBegin() override;
    void onSocketReadsEnd() noexcept override;
    bool runNowIfIdle(int queueId, const std::function<void()>& work) override;
    void sendNewKeys() override;
    void disconnect(std::int32_t reason, std::optional<std::string> description) override;
    void kill() override;
    void kill(const std::string& reason) override;
    void enablePostAuthCompression() override;
    std::shared_ptr<AuthenticatedFuture> getAuthenticatedFuture() override { return authenticatedFuture_; }
    std::shared_ptr<common::ssh::AbstractRequestFuture> getDisconnectFuture() override { return disconnectFuture_; }
    // The first of: a failure of this side, the description of our own disconnect, the peer's
    // DISCONNECT, the peer closing the socket. Set before the connect future and the disconnect
    // future complete.
    std::exception_ptr getDisconnectReason() const override;

    // Identification exchange: each read while negotiating.
    void negotiateProtocol(common::util::ByteBuffer& buffer);
    // Queues our identification line, once.
    void sendLocalIdentification();
    // Restarts the idle clock.
    void resetIdleState();

    // Reads as many packets as the buffer holds and dispatches each; true when a failure queued
    // a disconnect.
    bool processBinaryPackets(common::util::ByteBuffer& buffer);
    // Whether the named cipher of that direction carries its own MAC.
    bool usesIntegratedMac(const std::string& cipherName, bool clientToServer);

    // Queues our KEXINIT unless one is outstanding; resets the rekey counters either way.
    void sendKeyExchangeInit();
    // Processes the peer's KEXINIT. Throws platform::IOException.
    void performKeyExchange(std::span<const std::uint8_t> payload);
    // The negotiated name of one algorithm kind: the first of list1 that list2 holds. Throws
    // platform::IOException. The client swaps the lists so that its own order decides.
    virtual std::string selectNegotiatedComponent(std::string_view list1, std::string_view list2);
    // Applies the "Isolate" configuration to the context's factories.
    void checkAlgorithms();

    // The dispatcher: one payload with its packet's sequence number.
    void processMessage(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo);
    // Ends the running key exchange once both NEWKEYS have passed, else does nothing.
    virtual void completeKeyExchange(SshKeyExchange& keyExchange);

    // Key material of the running exchange for one of the letters 'A' to 'F', wiped when the
    // holder goes.
    common::util::SecretBytes makeSshKey(char letter, std::size_t length);

    // What the exchange negotiated; empty before.
    std::string getKeyExchangeAlgorithm();
    std::string getPublicKeyAlgorithm();
    std::string getCipherCS();
    std::string getCipherSC();
    std::string getMacCS();
    std::string getMacSC();
    std::string getCompressionCS();
    std::string getCompressionSC();
    bool isStrictKex() const noexcept { return strictKex_.load(); }
    bool peerSupportsExtInfo() const noexcept { return peerSupportsExtInfo_.load(); }
    bool isFirstKexComplete() const noexcept { return firstKexComplete_.load(); }
    // The component of the running (or last) exchange; null before the first.
    std::shared_ptr<SshKeyExchange> getKeyExchange();
    KeyExchangeState& getKeyExchangeState() noexcept { return keyExchangeState_; }
    // The signature algorithms this connection may use: the server's "server-sig-algs" when it
    // sent them, else the context's policy.
    std::shared_ptr<common::policy::SignaturePolicy> getSignaturePolicy();
    std::shared_ptr<Service> getActiveService();
    std::shared_ptr<brenlow::nio::SocketConnection> getSocketConnection();
    std::shared_ptr<brenlow::nio::ConnectRequestFuture> getConnectFuture() const { return connectFuture_; }
    const platform::Clock& getClock() const noexcept { return clock_; }

protected:
    // Role hooks.
    virtual bool canConnect(brenlow::nio::SocketConnection& connection) = 0;
    virtual bool canSendKeyExchangeInit() { return true; }
    // After cleanup, from the disconnected-event task.
    virtual void disconnected() = 0;
    virtual std::string getExtensionNegotiationString() = 0;
    // Must call the component's init with the role's arguments.
    virtual void initializeKeyExchange(SshKeyExchange& keyExchange, bool firstPacketFollows, bool useFirstPacket) = 0;
    virtual bool isExtensionNegotiationSupported() = 0;
    virtual void keyExchangeInitialized() {}
    // True while the role waits for the peer to ask for its first service. The authentication
    // time-out then still holds after the first key exchange: with no service running there is
    // nothing else to end a peer that keys the connection and says no more.
    virtual bool isAwaitingService() { return false; }
    // Registers the transport with the role's connection manager and stores the connection with
    // setConnection. Runs on the selector thread.
    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onKeyExchangeComplete() {}
    virtual void onKeyExchangeInit() {}
    // Call the role's generateNewKeys*In / *Out.
    virtual void onNewKeysReceived() = 0;
    virtual void onNewKeysSent() = 0;
    // A line the peer sent before its identification line, trimmed.
    virtual void processNegotiationString(const std::string& line) {}
    // Messages that are neither the transport's own nor key-exchange messages; true when handled.
    virtual bool processTransportMessage(std::int32_t messageId, std::span<const std::uint8_t> payload) = 0;

    void setConnection(const std::shared_ptr<Connection>& connection);
    void setActiveService(std::shared_ptr<Service> service);
    void setHostKey(std::shared_ptr<common::ssh::components::SshPublicKey> hostKey);
    // This side's and the peer's KEXINIT payloads of the running exchange; empty between.
    std::vector<std::uint8_t> getLocalKexInit();
    std::vector<std::uint8_t> getRemoteKexInit();

    // The four new-keys operations of the two roles.
    void generateNewKeysClientIn();
    void generateNewKeysClientOut();
    void generateNewKeysServerIn();
    void generateNewKeysServerOut();

private:
    class MessageWriteCallback;
    friend class MessageWriteCallback;
    friend class LocalIdentificationMessage;
    friend class NewKeysMessage;
    friend class DisconnectMessage;
    friend class IgnoreMessage;

    struct WrittenMessage {
        std::shared_ptr<SshMessage> message;
        std::uint64_t sequenceNo;
        std::size_t endOffset;  // in pending_
        bool endsBatch;         // nothing may be encoded after it before its messageSent ran
    };
    struct Direction;

    bool startBinaryProtocol();
    // The peer's address as numeric text for log lines; "unknown" before the socket connected.
    std::string remoteHostText();
    // Closes the socket with (or without) close processing.
    void closeSocket(bool closeProtocolEngine);
    void fireEvent(common::events::Event& event);
    // Takes the next message that may be written now, or null. Under kexLock_.
    std::shared_ptr<SshMessage> takeMessage();
    // Whether the byte or packet counts call for a re-key now.
    bool rekeyLimitReached(std::uint64_t bytes, std::uint64_t packets) const;
    // Recomputes the lock-free answer of wantsToWrite. Under kexLock_.
    void updateWantsWrite();
    void flagWrite();
    // Queues the message; true when the caller must flag the write (nothing was waiting before).
    bool queueMessage(std::shared_ptr<SshMessage> message, bool keyExchangeMessage);
    // A trace dump of a payload either way; user-authentication and channel data show only
    // their number and length.
    void tracePayload(std::span<const std::uint8_t> payload, bool spaced);
    void processDisconnect(std::span<const std::uint8_t> payload);
    bool checkStrictKex();
    void processExtensionInfo(std::span<const std::uint8_t> payload);
    void processNewKeys();
    // Holds the peer's KEXINIT that came after its NEWKEYS but before ours was written; false
    // when one is already held or the exchange is not at that point.
    bool deferKexInit(std::span<const std::uint8_t> payload, std::uint64_t sequenceNo);
    // Processes a held KEXINIT once our side of the exchange is complete. Not under a key
    // exchange's lock; on the socket's ordered queue.
    void processDeferredKexInit();
    // What the packet loop does with a failure: record it, disconnect with a protocol error.
    void packetLoopFailure(std::exception_ptr failure);
    void generateNewKeys(bool incoming, bool clientToServer, bool clientRole);
    void failKeyInstallation(std::exception_ptr failure);
    void handleReadFailure(std::exception_ptr failure);
    void queueServiceMessage(std::int32_t messageId, std::span<const std::uint8_t> payload, std::uint64_t sequenceNo);
    // `owner`, when set, holds `payload`'s bytes and may be kept by the service.
    void processServiceMessage(const std::shared_ptr<Service>& service, std::int32_t messageId,
                               std::span<const std::uint8_t> payload,
                               const std::shared_ptr<const std::vector<std::uint8_t>>& owner, std::uint64_t sequenceNo);
    std::shared_ptr<common::ssh::ConnectionAwareTask> connectionTask(std::function<void()> work);
    void kexInitFailed(std::exception_ptr failure);
    // Keeps the first reason only; later ones are consequences of it.
    void recordDisconnectReason(std::exception_ptr reason);
    void recordDisconnectReason(const std::string& text);

    SshContext& context_;
    const platform::Clock& clock_;
    const std::shared_ptr<brenlow::nio::ConnectRequestFuture> connectFuture_;
    const std::string uuid_;
    const std::int64_t started_;  // wall-clock millis

    std::mutex lock_;  // the close, the identification-queued flag
    bool closed_ = false;
    bool localIdentificationQueued_ = false;

    std::mutex fieldsMutex_;  // guards the shared pointers and texts below
    std::weak_ptr<brenlow::nio::SocketConnection> socketConnection_;
    std::weak_ptr<Connection> connection_;
    std::shared_ptr<Service> activeService_;
    std::shared_ptr<common::ssh::components::SshPublicKey> hostKey_;
    std::optional<platform::InetSocketAddress> remoteAddress_;
    std::optional<platform::InetSocketAddress> localAddress_;
    std::string localIdentification_ = "SSH-2.0-";
    std::vector<std::uint8_t> sessionIdentifier_;
    std::shared_ptr<common::policy::SignaturePolicy> signaturePolicy_;

    std::mutex remoteIdentificationMutex_;
    std::string remoteIdentification_;
    std::size_t preambleLines_ = 0;  // on the reading task only

    mutable std::mutex reasonMutex_;  // taken alone
    std::exception_ptr disconnectReason_;

    std::atomic<std::int32_t> transportState_{NEGOTIATING_PROTOCOL};
    std::atomic<std::int64_t> disconnectStarted_{0};  // wall-clock millis; 0 = none
    std::atomic<bool> firstKexComplete_{false};
    std::atomic<bool> localIdentificationSent_{false};
    std::atomic<bool> binaryProtocolStarted_{false};
    std::atomic<bool> strictKex_{false};
    std::atomic<bool> peerSupportsExtInfo_{false};
    // Set when a step of the key exchange itself threw, so the disconnect names that reason.
    std::atomic<bool> keyExchangeFailed_{false};
    // Sets the flag when the scope it guards is left by an exception.
    class KeyExchangeFailureMark {
    public:
        explicit KeyExchangeFailureMark(std::atomic<bool>& failed) noexcept
            : failed_(failed), exceptions_(std::uncaught_exceptions()) {}
        ~KeyExchangeFailureMark() {
            if (std::uncaught_exceptions() > exceptions_) failed_.store(true);
        }
        KeyExchangeFailureMark(const KeyExchangeFailureMark&) = delete;
        KeyExchangeFailureMark& operator=(const KeyExchangeFailureMark&) = delete;

    private:
        std::atomic<bool>& failed_;
        const int exceptions_;
    };
    std::atomic<bool> firstNewKeysReceived_{false};
    std::atomic<bool> authenticated_{false};  // set by enablePostAuthCompression: the user is authenticated
    std::atomic<bool> wantsWrite_{false};
    std::atomic<bool> keysFailed_{false};  // a direction could not switch: the exchange never completes

    std::shared_ptr<common::ssh::AbstractRequestFuture> disconnectFuture_;
    std::shared_ptr<AuthenticatedFuture> authenticatedFuture_;
    std::shared_ptr<IgnoreMessage> keepAliveMessage_;
    std::shared_ptr<SshMessage> localIdentificationMessage_;
    common::config::AdaptiveConfiguration& configuration_;

    // Idle clock, monotonic millis; touched by the selector thread and by posting threads.
    std::atomic<std::int64_t> lastActivity_;
    std::atomic<std::int64_t> lastServiceIdleCheck_;
    std::atomic<std::int64_t> lastKeepAlive_{0};

    // Outgoing side, under kexLock_.
    std::recursive_mutex kexLock_;
    std::deque<std::shared_ptr<SshMessage>> outgoingQueue_;
    std::deque<std::shared_ptr<SshMessage>> kexQueue_;
    std::size_t disconnectsQueued_ = 0;  // DisconnectMessages in outgoingQueue_
    std::uint64_t outgoingSequence_ = 0;
    std::uint64_t outgoingBytesSinceKex_ = 0;
    std::uint64_t outgoingPacketsSinceKex_ = 0;
    // The encoder's algorithms change under encoderMutex_ (taken inside kexLock_ by a key change)
    // and it encodes under it, so channel data can be framed while kexLock_ is free.
    std::mutex encoderMutex_;
    PacketEncoder encoder_;
    std::unique_ptr<common::ssh::compression::SshCompression> deferredOutgoingCompression_;
    // The write step's own: its tasks run one at a time under the socket connection's lock.
    common::util::ByteArrayWriter payloadWriter_;
    // Encoded bytes not yet handed to the socket (a packet larger than the engine's buffer spans
    // several write steps), and the messages whose last byte lies in them: the write step's own
    // too; pendingOutput_ (under kexLock_) tells the rest whether any bytes wait.
    std::vector<std::uint8_t> pending_;
    std::size_t pendingOffset_ = 0;
    std::deque<WrittenMessage> pendingMessages_;
    bool pendingOutput_ = false;

    // Incoming side: the decoder under incomingKeysLock_; the counters only on the reading task,
    // except the resets at our KEXINIT.
    std::recursive_mutex incomingKeysLock_;
    PacketDecoder decoder_;
    std::unique_ptr<common::ssh::compression::SshCompression> deferredIncomingCompression_;
    std::uint64_t incomingSequence_ = 0;
    std::uint64_t currentIncomingSequence_ = 0;  // of the packet being dispatched
    int packetsSinceFirstNewKeys_ = 0;           // counted up to 2
    std::atomic<std::uint64_t> incomingBytesSinceKex_{0};
    std::atomic<std::uint64_t> incomingPacketsSinceKex_{0};

    // Key exchange.
    KeyExchangeState keyExchangeState_;
    std::mutex kexFieldsMutex_;  // the payloads, the component and the names below
    std::vector<std::uint8_t> localKexInit_;
    std::vector<std::uint8_t> remoteKexInit_;
    std::shared_ptr<SshKeyExchange> keyExchange_;
    std::optional<std::vector<std::uint8_t>> deferredKexInit_;
    std::uint64_t deferredKexInitSequence_ = 0;
    std::string keyExchangeAlgorithm_, publicKeyAlgorithm_, cipherCS_, cipherSC_, macCS_, macSC_, compressionCS_,
        compressionSC_;
};

}  // namespace brenlow::ssh
