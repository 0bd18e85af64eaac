#pragma once
// The far end of one transport, played by the test. The transport sits on one end of a loopback
// pair and is driven with the harness (attach, write and read events pumped from the test
// thread); the test holds the other end as a blocking socket and writes raw bytes to it:
// identification lines and binary packets. It reads back what the transport sent the same way.
//
// The peer can also run the test curve25519 exchange itself, in the role opposite the
// transport's, and keys its own packet codec from it at each NEWKEYS it sends or reads, so a
// script can put any message before, between or after the two NEWKEYS of the first exchange or
// of a re-key. Its negotiation is computed from the two KEXINITs as they crossed the wire.
//
// Everything runs on the test thread: waiting for a packet pumps the transport in between.
// Helpers that find the transport misbehaving throw std::runtime_error, which fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "TestCurve25519KeyExchange.h"
#include "TransportFixture.h"
#include "TransportHarness.h"
#include "brenlow/nio/SocketConnection.h"
#include "brenlow/ssh/KexInitPayload.h"
#include "brenlow/ssh/NameList.h"
#include "brenlow/ssh/PacketDecoder.h"
#include "brenlow/ssh/PacketEncoder.h"
#include "brenlow/ssh/SshContext.h"
#include "brenlow/ssh/SshKeyDerivation.h"
#include "brenlow/ssh/SshMessage.h"
#include "brenlow/ssh/TransportProtocol.h"
#include "common/events/Event.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/Digest.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/SshPrivateKey.h"
#include "common/ssh/components/SshPublicKey.h"
#include "common/ssh/compression/SshCompression.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "support/FakeSshTransport.h"

namespace brenlow::ssh::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t MSG_DISCONNECT = 1;
inline constexpr std::uint8_t MSG_IGNORE = 2;
inline constexpr std::uint8_t MSG_UNIMPLEMENTED = 3;
inline constexpr std::uint8_t MSG_EXT_INFO = 7;
inline constexpr std::uint8_t MSG_KEXINIT = 20;
inline constexpr std::uint8_t MSG_NEWKEYS = 21;
inline constexpr std::uint8_t MSG_KEX_ECDH_INIT = 30;
inline constexpr std::uint8_t MSG_KEX_ECDH_REPLY = 31;

inline Bytes textBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// ---- Payloads the peer sends and reads.

inline Bytes disconnectPayload(std::uint32_t reason, std::string_view description) {
    common::util::ByteArrayWriter w;
    w.write(MSG_DISCONNECT);
    w.writeInt(reason);
    w.writeString(description);
    w.writeString("");
    return w.toByteArray();
}

inline Bytes ignorePayload(std::span<const std::uint8_t> data = {}) {
    common::util::ByteArrayWriter w;
    w.write(MSG_IGNORE);
    w.writeBinaryString(data);
    return w.toByteArray();
}

inline Bytes unimplementedPayload(std::uint32_t sequenceNo) {
    common::util::ByteArrayWriter w;
    w.write(MSG_UNIMPLEMENTED);
    w.writeInt(sequenceNo);
    return w.toByteArray();
}

// `count` is written as given, so it may claim more pairs than follow.
inline Bytes extInfoPayload(std::uint32_t count, const std::vector<std::pair<std::string, std::string>>& pairs) {
    common::util::ByteArrayWriter w;
    w.write(MSG_EXT_INFO);
    w.writeInt(count);
    for (const auto& [name, value] : pairs) {
        w.writeString(name);
        w.writeString(value);
    }
    return w.toByteArray();
}

struct DisconnectFields {
    std::uint32_t reason = 0;
    std::string description;
};

inline DisconnectFields parseDisconnect(std::span<const std::uint8_t> payload) {
    common::util::ByteArrayReader r(payload);
    if (r.read() != MSG_DISCONNECT) throw std::runtime_error("not an SSH_MSG_DISCONNECT");
    DisconnectFields fields;
    fields.reason = r.readInt();
    fields.description = r.readString("UTF-8");
    r.readString();  // language tag
    return fields;
}

// The fields of a KEXINIT the peer sends; the strict marker, when wanted, is added by the peer.
struct PeerKexInit {
    std::string keyExchanges = "curve25519-sha256";
    std::string hostKeys = "ssh-ed25519";
    std::string ciphersCS = "aes128-ctr";
    std::string ciphersSC = "aes128-ctr";
    std::string macsCS = "hmac-sha2-256";
    std::string macsSC = "hmac-sha2-256";
    std::string compressionsCS = "none";
    std::string compressionsSC = "none";
    std::uint8_t firstKexPacketFollows = 0;

    Bytes build(std::string_view marker = {}) const {
        common::util::ByteArrayWriter w;
        w.write(MSG_KEXINIT);
        for (int i = 0; i < 16; ++i)
            w.write(static_cast<std::uint8_t>(0xA0 + i));
        std::string kex = keyExchanges;
        if (!marker.empty()) kex += "," + std::string(marker);
        for (const std::string& list :
             {kex, hostKeys, ciphersCS, ciphersSC, macsCS, macsSC, compressionsCS, compressionsSC})
            w.writeString(list);
        w.writeString("");
        w.writeString("");
        w.write(firstKexPacketFollows);
        w.writeInt(0);
        return w.toByteArray();
    }
};

// The SshTransport the peer's own key-exchange component talks to: it only keeps the payloads
// the component posts, for the peer to send when the script says so.
class PeerMessages : public FakeSshTransport {
public:
    using FakeSshTransport::FakeSshTransport;
    void postMessage(std::shared_ptr<SshMessage> message) override { capture(*message); }
    void postMessage(std::shared_ptr<SshMessage> message, bool) override { capture(*message); }
    void sendNewKeys() override { posted_.push_back({MSG_NEWKEYS}); }
    std::vector<Bytes> take() { return std::exchange(posted_, {}); }

private:
    void capture(SshMessage& message) {
        common::util::ByteArrayWriter w;
        message.writeMessageIntoBuffer(w);
        posted_.push_back(w.toByteArray());
    }
    std::vector<Bytes> posted_;
};

// Keeps the events whose source is one transport, from whichever thread fires them; listens for
// its own lifetime.
class EventRecorder : public common::events::EventListener {
public:
    explicit EventRecorder(const TransportProtocol* source) : source_(source) {}

    void processEvent(const common::events::Event& event) override {
        auto source = event.getSourceAs<std::shared_ptr<TransportProtocol>>();
        if (!source || source->get() != source_) return;
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<common::events::Event> events(std::int32_t code) {
        std::lock_guard lock(mutex_);
        std::vector<common::events::Event> out;
        for (const auto& e : events_)
            if (e.getCode() == code) out.push_back(e);
        return out;
    }
    std::size_t count(std::int32_t code) { return events(code).size(); }
    std::vector<std::int32_t> codes() {
        std::lock_guard lock(mutex_);
        std::vector<std::int32_t> out;
        for (const auto& e : events_)
            out.push_back(e.getCode());
        return out;
    }

private:
    const TransportProtocol* source_;
    std::mutex mutex_;
    std::vector<common::events::Event> events_;
};

class ScopedEventRecorder {
public:
    explicit ScopedEventRecorder(const TransportProtocol* source) : recorder_(std::make_shared<EventRecorder>(source)) {
        common::events::EventServiceImplementation::getInstance().addListener(recorder_);
    }
    ~ScopedEventRecorder() { common::events::EventServiceImplementation::getInstance().removeListener(recorder_); }
    ScopedEventRecorder(const ScopedEventRecorder&) = delete;
    ScopedEventRecorder& operator=(const ScopedEventRecorder&) = delete;
    EventRecorder* operator->() const { return recorder_.get(); }

private:
    std::shared_ptr<EventRecorder> recorder_;
};

// For what the executor does (events, service messages, cleanup): polls without pumping.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class RawPeer {
public:
    static constexpr std::chrono::milliseconds TIMEOUT{5000};
    // Long enough for a transport pumped in a loop to have answered, if it was going to.
    static constexpr std::chrono::milliseconds QUIET{60};
    static constexpr std::string_view IDENTIFICATION = "SSH-2.0-RawPeer";

    // `peerContext` supplies the ciphers, MACs and compressions the peer keys itself with; the
    // peer plays the server when the transport is a client, and the client otherwise.
    RawPeer(std::shared_ptr<TransportProtocol> transport, SshContext& peerContext)
        : transport_(std::move(transport)),
          context_(peerContext),
          peerIsServer_(!transport_->isServerMode()),
          encoder_(common::ssh::components::ComponentManager::getInstance().getRND()),
          decoder_(MAXIMUM_PACKET) {
        auto [ours, theirs] = platform::SocketChannel::openLoopbackPair();
        channel_ = ours;
        socket_ = attach(transport_, theirs);
    }
    ~RawPeer() {
        try {
            socket_->closeConnection(true);
        } catch (...) {
            // The transport's own close failure has been reported by the test that caused it.
        }
        try {
            channel_->close();
        } catch (...) {
            // Closing a socket the other end already reset can fail; nothing is left to release.
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    const std::shared_ptr<brenlow::nio::SocketConnection>& socket() const { return socket_; }
    bool peerIsServer() const noexcept { return peerIsServer_; }
    bool strictKex() const noexcept { return strictKex_; }
    std::uint32_t outgoingSequence() const noexcept { return outSeq_; }
    std::uint32_t incomingSequence() const noexcept { return inSeq_; }
    // The sequence number of the packet readPacket returned last.
    std::uint32_t lastIncomingSequence() const noexcept { return inSeq_ - 1; }
    const Bytes& sessionId() const noexcept { return sessionId_; }
    const Bytes& transportKexInit() const noexcept { return transportKexInit_; }
    const std::string& transportIdentification() const noexcept { return transportIdentification_; }
    bool endOfStream() const noexcept { return eof_; }
    std::string ownStrictMarker() const {
        return std::string(peerIsServer_ ? TransportProtocol::STRICT_KEX_SERVER : TransportProtocol::STRICT_KEX_CLIENT);
    }

    // The engine's connect step; the transport queues its identification line.
    void connect() {
        connected_ = true;
        transport_->onSocketConnect(socket_);
    }

    // One write event, then one read event, unless the transport's socket is closed.
    void pumpOnce() {
        if (socket_->isClosed()) return;
        socket_->processWriteEvent();
        socket_->processReadEvent();
    }
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = TIMEOUT) {
        return test::pumpUntil({socket_}, done, timeout);
    }
    void pumpFor(std::chrono::milliseconds duration) {
        auto end = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < end) {
            pumpOnce();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // ---- Raw bytes.

    void send(std::span<const std::uint8_t> bytes) { channel_->writeFully(bytes); }
    // Hangs up this end, as a server that closes the TCP connection does.
    void closeOwnEnd() { channel_->close(); }
    void sendText(std::string_view text) { send(textBytes(text)); }

    // The transport's next line, without its CR LF.
    std::string readLine(std::chrono::milliseconds timeout = TIMEOUT) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            in_.flip();
            auto unread = in_.array().subspan(in_.position(), in_.remaining());
            auto lf = std::find(unread.begin(), unread.end(), std::uint8_t('\n'));
            if (lf != unread.end()) {
                std::string line(unread.begin(), lf);
                in_.position(in_.position() + line.size() + 1);
                in_.compact();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            in_.compact();
            if (eof_ || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("The transport sent no line");
            pumpAndRead();
        }
    }

    // ---- Packets, framed and keyed as this side's keys stand.

    // One packet; a NEWKEYS of a running exchange switches this side's outgoing keys after it.
    Bytes encodePacket(std::span<const std::uint8_t> payload) {
        Bytes out;
        encoder_.encode(payload, outSeq_++, out);
        if (payload.size() == 1 && payload[0] == MSG_NEWKEYS && outgoingSwitchPending_) {
            outgoingSwitchPending_ = false;
            switchKeys(true);
        }
        return out;
    }
    void sendPacket(std::span<const std::uint8_t> payload) { send(encodePacket(payload)); }
    // Several packets in one write, so the transport reads them together.
    void sendPackets(const std::vector<Bytes>& payloads) {
        Bytes all;
        for (const auto& p : payloads) {
            auto packet = encodePacket(p);
            all.insert(all.end(), packet.begin(), packet.end());
        }
        send(all);
    }

    // The transport's next packet; none when the time runs out or its end closed first. A
    // NEWKEYS of a running exchange switches this side's incoming keys after it.
    std::optional<Bytes> readPacket(std::chrono::milliseconds timeout = TIMEOUT) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            in_.flip();
            bool complete = false;
            while (!complete && decoder_.canProgress(in_.remaining()))
                complete = decoder_.decodeStep(in_, inSeq_, MAXIMUM_PACKET);
            in_.compact();
            if (complete) {
                ++inSeq_;
                auto view = decoder_.payload();
                Bytes payload(view.begin(), view.end());
                if (payload.size() == 1 && payload[0] == MSG_NEWKEYS && incomingSwitchPending_) {
                    incomingSwitchPending_ = false;
                    switchKeys(false);
                }
                return payload;
            }
            if (eof_ || std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pumpAndRead();
        }
    }
    // Reads until a packet of that number, dropping the others; none as readPacket.
    std::optional<Bytes> readPacketOf(std::uint8_t number, std::chrono::milliseconds timeout = TIMEOUT) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto packet = readPacket(std::max(left, std::chrono::milliseconds(0)));
            if (!packet) return std::nullopt;
            if (!packet->empty() && (*packet)[0] == number) return packet;
        }
    }
    Bytes expectPacket(std::uint8_t number) {
        auto packet = readPacket();
        if (!packet) throw std::runtime_error("The transport sent no packet; wanted " + std::to_string(number));
        if (packet->empty() || (*packet)[0] != number)
            throw std::runtime_error("The transport sent message " +
                                     std::to_string(packet->empty() ? -1 : (*packet)[0]) + "; wanted " +
                                     std::to_string(number));
        return *packet;
    }
    // The transport's DISCONNECT, skipping anything before it.
    DisconnectFields expectDisconnect(std::chrono::milliseconds timeout = TIMEOUT) {
        auto packet = readPacketOf(MSG_DISCONNECT, timeout);
        if (!packet) throw std::runtime_error("The transport sent no SSH_MSG_DISCONNECT");
        return parseDisconnect(*packet);
    }
    // True when the transport closed its end with nothing more sent.
    bool closedWithoutMore(std::chrono::milliseconds timeout = TIMEOUT) {
        auto packet = readPacket(timeout);
        if (packet)
            throw std::runtime_error("The transport sent message " + std::to_string((*packet)[0]) + " before closing");
        return eof_;
    }

    // ---- The handshake, step by step.

    void exchangeIdentification(std::string_view line = IDENTIFICATION) {
        if (!connected_) connect();
        peerIdentification_ = line;
        sendText(std::string(line) + "\r\n");
        transportIdentification_ = readLine();
    }
    // The transport's KEXINIT must be its next packet; it is kept for this exchange.
    Bytes readKexInit() {
        transportKexInit_ = expectPacket(MSG_KEXINIT);
        return transportKexInit_;
    }
    void sendKexInit(const PeerKexInit& fields = {}, bool strict = true) { send(kexInitPacket(fields, strict)); }
    // The KEXINIT packet sendKexInit would send, for a script that sends it together with others.
    Bytes kexInitPacket(const PeerKexInit& fields = {}, bool strict = true) {
        peerKexInit_ = fields.build(strict ? ownStrictMarker() : std::string());
        return encodePacket(peerKexInit_);
    }
    // Makes this side's component for the exchange both KEXINITs now describe and works out what
    // they negotiate. As the client, the component's SSH_MSG_KEX_ECDH_INIT waits in posted().
    void beginKeyExchange() {
        kex_.reset();
        messages_ = std::make_unique<PeerMessages>(context_);
        auto transportFields = KexInitPayload::parse(transportKexInit_);
        auto peerFields = KexInitPayload::parse(peerKexInit_);
        const auto& client = peerIsServer_ ? transportFields : peerFields;
        const auto& server = peerIsServer_ ? peerFields : transportFields;
        if (!exchangeRan_) {
            std::string transportMarker(peerIsServer_ ? TransportProtocol::STRICT_KEX_CLIENT
                                                      : TransportProtocol::STRICT_KEX_SERVER);
            strictKex_ = peerFields.keyExchanges.find(ownStrictMarker()) != std::string::npos &&
                         transportFields.keyExchanges.find(transportMarker) != std::string::npos;
            exchangeRan_ = true;
        }
        cipherCS_ = negotiated(client.ciphersCS, server.ciphersCS);
        cipherSC_ = negotiated(client.ciphersSC, server.ciphersSC);
        macCS_ = negotiated(client.macsCS, server.macsCS);
        macSC_ = negotiated(client.macsSC, server.macsSC);
        compressionCS_ = negotiated(client.compressionsCS, server.compressionsCS);
        compressionSC_ = negotiated(client.compressionsSC, server.compressionsSC);
        if (peerIsServer_) {
            auto server = std::make_unique<TestCurve25519KeyExchangeServer>();
            server->init(*messages_, transportIdentification_, peerIdentification_, transportKexInit_, peerKexInit_,
                         signingKey_ ? signingKey_ : testHostKey().getPrivateKey(),
                         hostKey_ ? hostKey_ : testHostKey().getPublicKey(), false, false);
            kex_ = std::move(server);
        } else {
            auto client = std::make_unique<TestCurve25519KeyExchangeClient>();
            client->init(*messages_, peerIdentification_, transportIdentification_, peerKexInit_, transportKexInit_,
                         nullptr, nullptr, false, false);
            kex_ = std::move(client);
        }
        outgoingSwitchPending_ = true;
        incomingSwitchPending_ = true;
    }
    // As the server: the key H is signed with and the key sent as K_S, each testHostKey()'s
    // when null. They may differ, so a test can play a server that signs with the wrong key or
    // sends a blob no one can decode. Takes effect at the next beginKeyExchange.
    void setHostKeys(std::shared_ptr<common::ssh::components::SshPrivateKey> signingKey,
                     std::shared_ptr<common::ssh::components::SshPublicKey> hostKey) {
        signingKey_ = std::move(signingKey);
        hostKey_ = std::move(hostKey);
    }
    // What this side's component posted since the last call.
    std::vector<Bytes> posted() { return messages_->take(); }
    // Gives the transport's algorithm message to this side's component.
    void processAlgorithmMessage(std::span<const std::uint8_t> payload) {
        if (!kex_->processMessage(payload)) throw std::runtime_error("The peer's key exchange refused the message");
    }
    // After both KEXINITs: the algorithm messages and both NEWKEYS, until the transport is
    // connected again.
    void completeKeyExchange() {
        beginKeyExchange();
        if (peerIsServer_) {
            processAlgorithmMessage(expectPacket(MSG_KEX_ECDH_INIT));
            sendPackets(posted());  // the reply and NEWKEYS
        } else {
            sendPackets(posted());  // SSH_MSG_KEX_ECDH_INIT
            processAlgorithmMessage(expectPacket(MSG_KEX_ECDH_REPLY));
            sendPackets(posted());  // NEWKEYS
        }
        expectPacket(MSG_NEWKEYS);
        if (!pumpUntil([&] { return transport_->getState() == SshTransport::CONNECTED; }))
            throw std::runtime_error("The transport did not complete the key exchange");
    }
    // Identification, both KEXINITs and the exchange.
    void handshake(const PeerKexInit& fields = {}, bool strict = true) {
        exchangeIdentification();
        readKexInit();
        sendKexInit(fields, strict);
        completeKeyExchange();
    }
    // A re-key this side starts; without `strict` the marker is left out this time.
    void rekey(const PeerKexInit& fields = {}, bool strict = true) {
        sendKexInit(fields, strict);
        readKexInit();
        completeKeyExchange();
    }

    // Authentication has succeeded: compression that waits for it starts in both directions.
    void enableDelayedCompression() {
        compressionAuthenticated_ = true;
        if (deferredOutgoing_) encoder_.setCompression(std::move(deferredOutgoing_));
        if (deferredIncoming_) decoder_.setCompression(std::move(deferredIncoming_));
    }

private:
    static constexpr std::uint32_t MAXIMUM_PACKET = 131072;

    static std::string negotiated(const std::string& client, const std::string& server) {
        try {
            return firstCommonName(client, server).value_or("");
        } catch (const std::exception&) {
            return "";  // a malformed or empty list: that kind is not needed or the test expects a failure
        }
    }

    void pumpAndRead() {
        pumpOnce();
        if (!channel_->awaitReadable(1)) return;
        auto space = in_.array().subspan(in_.position(), in_.remaining());
        std::ptrdiff_t count = 0;
        try {
            count = channel_->read(space);
        } catch (const platform::IOException&) {
            count = platform::SocketChannel::END_OF_STREAM;  // reset by the transport: it is gone
        }
        if (count == platform::SocketChannel::END_OF_STREAM)
            eof_ = true;
        else
            in_.position(in_.position() + static_cast<std::size_t>(count));
    }

    Bytes derive(char letter, std::size_t length) {
        auto digests = common::ssh::components::ComponentManager::getInstance().supportedDigests();
        auto digest = digests.getInstance(kex_->getHashAlgorithm());
        auto secret = kex_->getSecret();
        auto key =
            SshKeyDerivation::deriveSshKey(*digest, secret.span(), kex_->getExchangeHash(), letter, sessionId_, length);
        return Bytes(key.span().begin(), key.span().end());
    }

    void switchKeys(bool outgoing) {
        if (!kex_ || kex_->getExchangeHash().empty()) return;  // NEWKEYS sent out of turn: nothing to key
        if (sessionId_.empty()) sessionId_ = kex_->getExchangeHash();
        const bool cs = outgoing != peerIsServer_;
        auto cipher = (cs ? context_.supportedCiphersCS() : context_.supportedCiphersSC())
                          .getInstance(cs ? cipherCS_ : cipherSC_);
        auto iv = derive(cs ? 'A' : 'B', cipher->getBlockSize());
        auto key = derive(cs ? 'C' : 'D', cipher->getKeyLength());
        cipher->init(outgoing ? common::ssh::components::SshCipher::ENCRYPT_MODE
                              : common::ssh::components::SshCipher::DECRYPT_MODE,
                     iv, key);
        std::unique_ptr<common::ssh::components::SshHmac> mac;
        if (!cipher->isMAC()) {
            mac = (cs ? context_.supportedMacsCS() : context_.supportedMacsSC()).getInstance(cs ? macCS_ : macSC_);
            mac->init(derive(cs ? 'E' : 'F', mac->getMacSize()));
        }
        std::unique_ptr<common::ssh::compression::SshCompression> compression;
        const std::string& compressionName = cs ? compressionCS_ : compressionSC_;
        if (!compressionName.empty() && compressionName != "none") {
            compression = (cs ? context_.supportedCompressionsCS() : context_.supportedCompressionsSC())
                              .getInstance(compressionName);
            compression->init(outgoing ? common::ssh::compression::SshCompression::COMPRESSOR
                                       : common::ssh::compression::SshCompression::DECOMPRESSOR,
                              6);
        }
        bool defer = compression && compression->isDelayedUntilAuthenticated() && !compressionAuthenticated_;
        if (outgoing) {
            encoder_.setCipher(std::move(cipher));
            encoder_.setMac(std::move(mac));
            deferredOutgoing_ = defer ? std::move(compression) : nullptr;
            encoder_.setCompression(defer ? nullptr : std::move(compression));
            if (strictKex_) outSeq_ = 0;
        } else {
            decoder_.setCipher(std::move(cipher));
            decoder_.setMac(std::move(mac));
            deferredIncoming_ = defer ? std::move(compression) : nullptr;
            decoder_.setCompression(defer ? nullptr : std::move(compression));
            if (strictKex_) inSeq_ = 0;
        }
    }

    std::shared_ptr<TransportProtocol> transport_;
    SshContext& context_;
    const bool peerIsServer_;
    std::shared_ptr<platform::SocketChannel> channel_;
    std::shared_ptr<brenlow::nio::SocketConnection> socket_;
    bool connected_ = false;
    bool eof_ = false;
    common::util::ByteBuffer in_{0x40000};

    PacketEncoder encoder_;
    PacketDecoder decoder_;
    std::uint32_t outSeq_ = 0;
    std::uint32_t inSeq_ = 0;

    std::string peerIdentification_{IDENTIFICATION};
    std::string transportIdentification_;
    Bytes transportKexInit_;
    Bytes peerKexInit_;
    bool exchangeRan_ = false;
    bool strictKex_ = false;
    std::unique_ptr<PeerMessages> messages_;  // outlives kex_, which holds it
    std::unique_ptr<TestCurve25519KeyExchange> kex_;
    std::shared_ptr<common::ssh::components::SshPrivateKey> signingKey_;
    std::shared_ptr<common::ssh::components::SshPublicKey> hostKey_;
    Bytes sessionId_;
    bool outgoingSwitchPending_ = false;
    bool incomingSwitchPending_ = false;
    std::string cipherCS_, cipherSC_, macCS_, macSC_, compressionCS_, compressionSC_;
    bool compressionAuthenticated_ = false;
    std::unique_ptr<common::ssh::compression::SshCompression> deferredOutgoing_;
    std::unique_ptr<common::ssh::compression::SshCompression> deferredIncoming_;
};

// Contexts, managers and a manual clock for tests that play a raw peer; waits at the end for
// the executor to finish the transports' cleanup, which still uses the managers.
class RawPeerTest : public ::testing::Test {
protected:
    void TearDown() override {
        waitFor(
            [&] {
                return world.clientManager.getNumberOfConnections() == 0 &&
                       world.serverManager.getNumberOfConnections() == 0;
            },
            std::chrono::seconds(10));
    }

    // A client transport on the manual clock, and a peer that plays the server.
    std::shared_ptr<TestClientTransport> newClient(
        std::shared_ptr<brenlow::nio::ConnectRequestFuture> future = nullptr) {
        return world.newClient(std::move(future), clock);
    }
    std::shared_ptr<TestServerTransport> newServer() { return world.newServer(clock); }
    std::unique_ptr<RawPeer> peerOf(const std::shared_ptr<TestClientTransport>& client) {
        return std::make_unique<RawPeer>(client, world.serverContext);
    }
    std::unique_ptr<RawPeer> peerOf(const std::shared_ptr<TestServerTransport>& server) {
        return std::make_unique<RawPeer>(server, world.clientContext);
    }
    // A peer that has computed its reply to the client's ECDH_INIT, with the reply and its
    // NEWKEYS posted but not yet sent.
    std::unique_ptr<RawPeer> peerReadyToReply(const std::shared_ptr<TestClientTransport>& client) {
        auto peer = peerOf(client);
        peer->exchangeIdentification();
        peer->readKexInit();
        peer->sendKexInit();
        peer->beginKeyExchange();
        peer->processAlgorithmMessage(peer->expectPacket(MSG_KEX_ECDH_INIT));
        return peer;
    }

    // Declared first so it outlives every transport: cleanup tasks still read it.
    platform::ManualClock clock;
    TransportWorld world;
};

}  // namespace brenlow::ssh::test
