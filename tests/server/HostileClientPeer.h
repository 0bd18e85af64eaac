#pragma once
// Hostile clients against our server. `ServeProcess` runs ssh-serve on a free loopback port.
// `runScriptedClient` drives tests/scripts/hostile_client.py, which completes a real key exchange
// (paramiko's) and then sends any payloads the test builds, encrypted by the negotiated keys, and
// reports everything the server sent back: every message with its id and payload, the
// disconnect's reason and text, and whether the socket closed. `PlainPeer` plays a client in the
// clear, for what happens before the first NEWKEYS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/Thread.h"
#include "server/ServerKeysSupport.h"
#include "support/SocketReads.h"
#include "support/SshdPeer.h"
#include "support/TempDir.h"

namespace server::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t MSG_DISCONNECT = 1;
inline constexpr std::uint8_t MSG_IGNORE = 2;
inline constexpr std::uint8_t MSG_UNIMPLEMENTED = 3;
inline constexpr std::uint8_t MSG_DEBUG = 4;
inline constexpr std::uint8_t MSG_SERVICE_REQUEST = 5;
inline constexpr std::uint8_t MSG_SERVICE_ACCEPT = 6;
inline constexpr std::uint8_t MSG_EXT_INFO = 7;
inline constexpr std::uint8_t MSG_KEXINIT = 20;
inline constexpr std::uint8_t MSG_USERAUTH_REQUEST = 50;
inline constexpr std::uint8_t MSG_USERAUTH_FAILURE = 51;
inline constexpr std::uint8_t MSG_USERAUTH_SUCCESS = 52;
inline constexpr std::uint8_t MSG_USERAUTH_INFO_REQUEST = 60;
inline constexpr std::uint8_t MSG_USERAUTH_INFO_RESPONSE = 61;
inline constexpr std::uint8_t MSG_GLOBAL_REQUEST = 80;
inline constexpr std::uint8_t MSG_REQUEST_SUCCESS = 81;
inline constexpr std::uint8_t MSG_CHANNEL_OPEN = 90;
inline constexpr std::uint8_t MSG_CHANNEL_OPEN_CONFIRMATION = 91;
inline constexpr std::uint8_t MSG_CHANNEL_OPEN_FAILURE = 92;

// ---- Payloads a client sends.

inline Bytes serviceRequest(std::string_view name) {
    common::util::ByteArrayWriter w;
    w.write(MSG_SERVICE_REQUEST);
    w.writeString(name);
    return w.toByteArray();
}

// Method-specific data is appended as given, so it may be missing or cut short.
inline Bytes userauthRequest(std::string_view user, std::string_view service, std::string_view method,
                             const Bytes& data = {}) {
    common::util::ByteArrayWriter w;
    w.write(MSG_USERAUTH_REQUEST);
    w.writeString(user);
    w.writeString(service);
    w.writeString(method);
    w.write(data);
    return w.toByteArray();
}

inline Bytes passwordData(std::string_view password) {
    common::util::ByteArrayWriter w;
    w.writeBoolean(false);
    w.writeString(password);
    return w.toByteArray();
}

// Language tag and submethods, both empty.
inline Bytes keyboardInteractiveData() {
    common::util::ByteArrayWriter w;
    w.writeString("");
    w.writeString("");
    return w.toByteArray();
}

inline Bytes infoResponse(const std::vector<std::string>& answers) {
    common::util::ByteArrayWriter w;
    w.write(MSG_USERAUTH_INFO_RESPONSE);
    w.writeInt(static_cast<std::int64_t>(answers.size()));
    for (const auto& answer : answers)
        w.writeString(answer);
    return w.toByteArray();
}

inline Bytes channelOpenSession(std::uint32_t senderChannel = 0) {
    common::util::ByteArrayWriter w;
    w.write(MSG_CHANNEL_OPEN);
    w.writeString("session");
    w.writeInt(senderChannel);
    w.writeInt(2097152);
    w.writeInt(32768);
    return w.toByteArray();
}

inline Bytes globalRequest(std::string_view name, bool wantReply = true) {
    common::util::ByteArrayWriter w;
    w.write(MSG_GLOBAL_REQUEST);
    w.writeString(name);
    w.writeBoolean(wantReply);
    return w.toByteArray();
}

inline Bytes ignoreMessage() {
    common::util::ByteArrayWriter w;
    w.write(MSG_IGNORE);
    w.writeString("padding");
    return w.toByteArray();
}

inline Bytes debugMessage() {
    common::util::ByteArrayWriter w;
    w.write(MSG_DEBUG);
    w.writeBoolean(false);
    w.writeString("hello");
    w.writeString("");
    return w.toByteArray();
}

// ---- Steps of the scripted client.

inline std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (auto b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

inline Bytes fromHex(std::string_view text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return bytes;
}

inline std::string sendStep(const Bytes& payload) {
    return "send:" + toHex(payload);
}
inline std::string awaitStep(std::uint8_t id) {
    return "await:" + std::to_string(id);
}
inline std::string sleepStep(int millis) {
    return "sleep:" + std::to_string(millis);
}

struct ServerMessage {
    std::uint8_t id;
    Bytes rest;  // the payload after the id
};

struct ScriptOutcome {
    bool kexDone = false;
    std::vector<ServerMessage> messages;  // after the key exchange, EXT_INFO included
    std::optional<std::uint32_t> reason;  // of SSH_MSG_DISCONNECT
    std::string description;
    bool closed = false;
    std::vector<int> timeouts;  // awaits not met
    std::string log;            // the script's whole output, for failure messages

    std::size_t count(std::uint8_t id) const {
        std::size_t n = 0;
        for (const auto& m : messages)
            n += m.id == id;
        return n;
    }
    // Ids in order of arrival, EXT_INFO left out.
    std::vector<int> ids() const {
        std::vector<int> out;
        for (const auto& m : messages)
            if (m.id != MSG_EXT_INFO) out.push_back(m.id);
        return out;
    }
    std::vector<ServerMessage> all(std::uint8_t id) const {
        std::vector<ServerMessage> out;
        for (const auto& m : messages)
            if (m.id == id) out.push_back(m);
        return out;
    }
    const ServerMessage* first(std::uint8_t id) const {
        for (const auto& m : messages)
            if (m.id == id) return &m;
        return nullptr;
    }
};

struct ScriptOptions {
    bool strict = false;        // offer strict key exchange and reset the sequence numbers
    bool resetSequence = true;  // with strict: reset at NEWKEYS as required
    double lingerSeconds = 3;   // how long to wait for the close after the last step
};

inline ScriptOutcome parseScriptOutput(std::string text) {
    ScriptOutcome outcome;
    outcome.log = std::move(text);
    std::istringstream lines(outcome.log);
    for (std::string line; std::getline(lines, line);) {
        if (line == "kex: done") {
            outcome.kexDone = true;
        } else if (line.starts_with("recv: ")) {
            const auto space = line.find(' ', 6);
            outcome.messages.push_back({static_cast<std::uint8_t>(std::stoi(line.substr(6, space - 6))),
                                        fromHex(space == std::string::npos ? "" : line.substr(space + 1))});
        } else if (line.starts_with("disconnect: ")) {
            const auto space = line.find(' ', 12);
            outcome.reason = static_cast<std::uint32_t>(std::stoul(line.substr(12, space - 12)));
            outcome.description = space == std::string::npos ? "" : line.substr(space + 1);
        } else if (line.starts_with("timeout: ")) {
            outcome.timeouts.push_back(std::stoi(line.substr(9)));
        } else if (line == "closed") {
            outcome.closed = true;
        }
    }
    return outcome;
}

inline std::string scriptedClientCommand(int port, const std::vector<std::string>& steps,
                                         const ScriptOptions& options) {
    std::string command = "/usr/bin/python3 " +
                          test_support::shellQuote(std::string(TOLVANE_TEST_SCRIPTS) + "/hostile_client.py") + " " +
                          std::to_string(port);
    if (options.strict) command += " --strict";
    if (options.strict && !options.resetSequence) command += " --no-reset";
    command += " --linger " + std::to_string(options.lingerSeconds);
    for (const auto& step : steps)
        command += " " + step;
    return command;
}

inline ScriptOutcome runScriptedClient(int port, const std::vector<std::string>& steps,
                                       const ScriptOptions& options = {}) {
    return parseScriptOutput(test::commandOutput(scriptedClientCommand(port, steps, options) + " 2>&1"));
}

// `count` scripted clients at once, each with the same steps; their outcomes in order.
inline std::vector<ScriptOutcome> runScriptedClients(int port, int count, const std::vector<std::string>& steps,
                                                     const ScriptOptions& options = {}) {
    test_support::TempDir outputs("tolvane-hostile-clients");
    std::string command;
    for (int i = 0; i < count; ++i)
        command += scriptedClientCommand(port, steps, options) + " >" +
                   test_support::shellQuote((outputs.path() / std::to_string(i)).string()) + " 2>&1 & ";
    test::commandOutput(command + "wait");
    std::vector<ScriptOutcome> outcomes;
    for (int i = 0; i < count; ++i)
        outcomes.push_back(parseScriptOutput(test_support::readTextFile(outputs.path() / std::to_string(i))));
    return outcomes;
}

// The method names of an SSH_MSG_USERAUTH_FAILURE and its partial-success flag.
inline std::pair<std::string, bool> parseFailure(const ServerMessage& failure) {
    common::util::ByteArrayReader r(failure.rest);
    std::string names = r.readString();
    return {names, r.readBoolean()};
}

// The sequence number an SSH_MSG_UNIMPLEMENTED names.
inline std::uint32_t unimplementedSequence(const ServerMessage& message) {
    common::util::ByteArrayReader r(message.rest);
    return static_cast<std::uint32_t>(r.readInt());
}

// ---- ssh-serve on 127.0.0.1.

class ServeProcess {
public:
    // `hostKeys` are ssh-keygen types, one key each; `arguments` go to ssh-serve as written.
    ServeProcess(const std::vector<std::string>& hostKeys, const std::string& arguments) {
        std::string command = std::string(TOLVANE_SSH_SERVE) + " --port 0";
        for (std::size_t i = 0; i < hostKeys.size(); ++i) {
            const std::string name = "host_" + std::to_string(i);
            keys_.generate(name, hostKeys[i]);
            command += " --host-key " + test_support::shellQuote((keys_ / name).string());
        }
        process_ = std::make_unique<test_support::PeerProcess>("ssh-serve", command + " " + arguments, keys_.dir());
        port_ = test_support::announcedPort(*process_);
    }

    int port() const { return port_; }
    long pid() const { return process_->pid(); }
    bool running() const { return process_->running(); }
    std::string log() const { return process_->log(); }
    SshKeygen& keys() { return keys_; }

private:
    SshKeygen keys_;
    std::unique_ptr<test_support::PeerProcess> process_;
    int port_ = 0;
};

// ---- A client in the clear.

inline std::uint32_t readUint32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

class PlainPeer {
public:
    explicit PlainPeer(int port, int readTimeoutMillis = 10000)
        : socket_(platform::SocketChannel::open("127.0.0.1", port, 5000)) {
        socket_->setReadTimeout(readTimeoutMillis);
    }

    platform::SocketChannel& socket() { return *socket_; }

    void sendText(std::string_view text) { socket_->write(test_support::bytesOf(text)); }

    // Reads the server's identification line and sends ours.
    std::string exchangeIdentification() {
        std::string line;
        while (line.empty() || line.back() != '\n') {
            const std::string c = test_support::readExactly(*socket_, 1);
            if (c.empty()) throw std::runtime_error("closed before the identification line");
            line += c;
        }
        sendText("SSH-2.0-HostileClient\r\n");
        return line;
    }

    // One packet in the clear; the padding makes the whole a multiple of 8.
    void sendPacket(const Bytes& payload) {
        const std::size_t padding = 8 - (payload.size() + 5) % 8 + 8;
        const auto length = static_cast<std::uint32_t>(payload.size() + padding + 1);
        std::string packet{char(length >> 24), char(length >> 16), char(length >> 8), char(length), char(padding)};
        packet.append(payload.begin(), payload.end());
        packet += std::string(padding, '\0');
        sendText(packet);
    }

    // The next packet's payload; none when the server closed (or reset) the connection. A read
    // time-out is a failure: the connection was left open.
    std::optional<Bytes> readPacket() {
        try {
            const std::string header = test_support::readExactly(*socket_, 5);
            if (header.size() < 5) return std::nullopt;
            const std::string rest = test_support::readExactly(*socket_, readUint32(header, 0) - 1);
            const std::size_t padding = std::uint8_t(header[4]);
            if (rest.size() < padding) return std::nullopt;
            return Bytes(rest.begin(), rest.end() - static_cast<std::ptrdiff_t>(padding));
        } catch (const platform::SocketTimeoutException&) {
            throw std::runtime_error("the server left the connection open");
        } catch (const platform::IOException&) {
            return std::nullopt;
        }
    }

    // True when the server closes the connection (end of stream or reset) before the time-out.
    bool closedByServer() {
        std::vector<std::uint8_t> buffer(4096);
        try {
            for (;;)
                if (socket_->read(buffer) == platform::SocketChannel::END_OF_STREAM) return true;
        } catch (const platform::SocketTimeoutException&) {
            return false;
        } catch (const platform::IOException&) {
            return true;
        }
    }

private:
    std::shared_ptr<platform::SocketChannel> socket_;
};

// A KEXINIT a real client could send: curve25519 and Ed25519, AES-CTR with HMAC-SHA-256;
// `strict` adds the client's strict key-exchange marker.
inline Bytes clientKexInit(bool strict) {
    common::util::ByteArrayWriter w;
    w.write(MSG_KEXINIT);
    for (int i = 0; i < 16; ++i)
        w.write(static_cast<std::uint8_t>(i));
    w.writeString(strict ? "curve25519-sha256,kex-strict-c-v00@openssh.com" : "curve25519-sha256");
    w.writeString("ssh-ed25519");
    for (int i = 0; i < 2; ++i)
        w.writeString("aes128-ctr");
    for (int i = 0; i < 2; ++i)
        w.writeString("hmac-sha2-256");
    for (int i = 0; i < 2; ++i)
        w.writeString("none");
    w.writeString("");
    w.writeString("");
    w.writeBoolean(false);
    w.writeInt(0);
    return w.toByteArray();
}

struct Disconnect {
    std::uint32_t reason;
    std::string description;
};

inline Disconnect parseDisconnect(const Bytes& payload) {
    common::util::ByteArrayReader r(payload);
    if (r.read() != MSG_DISCONNECT) throw std::runtime_error("not an SSH_MSG_DISCONNECT");
    Disconnect d;
    d.reason = static_cast<std::uint32_t>(r.readInt());
    d.description = r.readString();
    return d;
}

}  // namespace server::test
