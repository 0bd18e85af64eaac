#pragma once
// Drives the SFTP server in-process: a channel that records what the server sends, a harness
// that starts a subsystem over a temporary root and feeds it framed requests, builders for every
// request, parsers for every reply, and an event listener that copies what it hears.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/events/Event.h"
#include "common/events/EventCodes.h"
#include "common/events/EventListener.h"
#include "common/events/EventServiceImplementation.h"
#include "common/policy/FileSystemPolicy.h"
#include "common/policy/FileSystemPolicyBuilder.h"
#include "common/sftp/SftpFileAttributes.h"
#include "common/sftp/server/SftpSubsystem.h"
#include "common/ssh/Channel.h"
#include "common/ssh/ChannelEventListener.h"
#include "common/ssh/ConnectionAwareTask.h"
#include "common/ssh/ProtocolContext.h"
#include "common/ssh/Subsystem.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/ByteBuffer.h"
#include "platform/Errors.h"
#include "support/FakeConnection.h"
#include "support/SftpRootFileFactory.h"
#include "support/TempDir.h"

namespace common::sftp::server::test {

using Bytes = std::vector<std::uint8_t>;
using common::sftp::SftpFileAttributes;
using common::sftp::SftpFileAttributesBuilder;

// SFTP request types (draft-ietf-secsh-filexfer-02 §3, -13 §4).
namespace fxp {
inline constexpr std::uint8_t INIT = 1;
inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::uint8_t OPEN = 3;
inline constexpr std::uint8_t CLOSE = 4;
inline constexpr std::uint8_t READ = 5;
inline constexpr std::uint8_t WRITE = 6;
inline constexpr std::uint8_t LSTAT = 7;
inline constexpr std::uint8_t FSTAT = 8;
inline constexpr std::uint8_t SETSTAT = 9;
inline constexpr std::uint8_t FSETSTAT = 10;
inline constexpr std::uint8_t OPENDIR = 11;
inline constexpr std::uint8_t READDIR = 12;
inline constexpr std::uint8_t REMOVE = 13;
inline constexpr std::uint8_t MKDIR = 14;
inline constexpr std::uint8_t RMDIR = 15;
inline constexpr std::uint8_t REALPATH = 16;
inline constexpr std::uint8_t STAT = 17;
inline constexpr std::uint8_t RENAME = 18;
inline constexpr std::uint8_t READLINK = 19;
inline constexpr std::uint8_t SYMLINK = 20;
inline constexpr std::uint8_t LINK = 21;
inline constexpr std::uint8_t STATUS = 101;
inline constexpr std::uint8_t HANDLE = 102;
inline constexpr std::uint8_t DATA = 103;
inline constexpr std::uint8_t NAME = 104;
inline constexpr std::uint8_t ATTRS = 105;
inline constexpr std::uint8_t EXTENDED = 200;
inline constexpr std::uint8_t EXTENDED_REPLY = 201;
}  // namespace fxp

inline constexpr auto REPLY_TIMEOUT = std::chrono::seconds(10);

// ---- The channel.

struct ChannelRequest {
    std::string type;
    bool wantReply = false;
    std::optional<Bytes> data;
};

// A session channel that keeps every message the server sends (length prefixes taken off,
// however the data was split), its closes, channel requests and window use. Thread-safe: the
// server writes from its queues while the test reads.
class RecordingChannel : public common::ssh::Channel {
public:
    explicit RecordingChannel(std::shared_ptr<common::ssh::Connection> connection)
        : connection_(std::move(connection)) {}

    State getState() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    std::shared_ptr<common::ssh::Connection> getConnection() const override { return connection_; }
    bool isRemoteEOF() const override {
        std::lock_guard lock(mutex_);
        return remoteEOF_;
    }
    void addEventListener(std::shared_ptr<common::ssh::ChannelEventListener> listener) override {
        if (!listener) return;
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }
    // Closing listeners, then the close itself, then the close listeners; once.
    void close(bool forceClose) override {
        std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::CLOSED || closing_) return;
            closing_ = true;
            listeners = listeners_;
        }
        for (auto& l : listeners)
            l->onChannelClosing(*this);
        {
            std::lock_guard lock(mutex_);
            state_ = State::CLOSED;
            localCloseSent_ = true;
            ++closes_;
            forced_ = forced_ || forceClose;
            changed_.notify_all();
        }
        for (auto& l : listeners)
            l->onChannelClose(*this);
    }
    void consumeWindowSpace(std::uint32_t count) override {
        std::lock_guard lock(mutex_);
        windowConsumed_ += count;
    }
    // Keeps the bytes and splits them into messages. Throws platform::IOException when closed or
    // when the test asked sends to fail.
    void sendChannelDataAndBlock(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        if (state_ == State::CLOSED) throw platform::IOException("The channel is closed");
        if (failSends_) throw platform::IOException("Simulated send failure");
        pending_.insert(pending_.end(), data.begin(), data.end());
        while (pending_.size() >= 4) {
            std::uint32_t length = common::util::ByteArrayReader::readInt(pending_, 0);
            if (pending_.size() < 4 + static_cast<std::size_t>(length)) break;
            replies_.emplace_back(pending_.begin() + 4, pending_.begin() + 4 + length);
            pending_.erase(pending_.begin(), pending_.begin() + 4 + length);
        }
        changed_.notify_all();
    }
    void sendChannelRequest(const std::string& requestType, bool wantReply,
                            const std::optional<std::vector<std::uint8_t>>& data) override {
        std::lock_guard lock(mutex_);
        if (state_ == State::CLOSED) throw platform::IOException("The channel is closed");
        requests_.push_back({requestType, wantReply, data});
        changed_.notify_all();
    }
    bool isLocalCloseSent() const override {
        std::lock_guard lock(mutex_);
        return localCloseSent_;
    }
    std::optional<std::uint32_t> localWindowSpace() const override { return 2097152; }
    std::optional<std::uint32_t> remoteWindowSpace() const override { return 2097152; }

    // ---- For the test.
    // Every whole message sent so far, in order.
    std::vector<Bytes> replies() const {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::size_t replyCount() const {
        std::lock_guard lock(mutex_);
        return replies_.size();
    }
    // Bytes sent that do not yet make a whole message (should stay empty).
    std::size_t pendingBytes() const {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }
    // True once at least `count` messages arrived, false at the timeout.
    bool waitForReplies(std::size_t count, std::chrono::milliseconds timeout = REPLY_TIMEOUT) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return replies_.size() >= count; });
    }
    bool waitForClose(std::chrono::milliseconds timeout = REPLY_TIMEOUT) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return state_ == State::CLOSED; });
    }
    int closeCount() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    bool wasForced() const {
        std::lock_guard lock(mutex_);
        return forced_;
    }
    std::vector<ChannelRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::uint64_t windowConsumed() const {
        std::lock_guard lock(mutex_);
        return windowConsumed_;
    }
    // Makes every later send fail (true) or work again (false).
    void failSends(bool fail) {
        std::lock_guard lock(mutex_);
        failSends_ = fail;
    }
    // The peer's end-of-data, told to the listeners.
    void peerEOF() {
        std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners;
        {
            std::lock_guard lock(mutex_);
            remoteEOF_ = true;
            listeners = listeners_;
        }
        for (auto& l : listeners)
            l->onChannelEOF(*this);
    }

private:
    std::shared_ptr<common::ssh::Connection> connection_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    State state_ = State::OPEN;
    bool closing_ = false;
    bool remoteEOF_ = false;
    bool localCloseSent_ = false;
    bool forced_ = false;
    bool failSends_ = false;
    int closes_ = 0;
    std::uint64_t windowConsumed_ = 0;
    Bytes pending_;
    std::vector<Bytes> replies_;
    std::vector<ChannelRequest> requests_;
    std::vector<std::shared_ptr<common::ssh::ChannelEventListener>> listeners_;
};

// ---- Requests.

// A framed message: uint32 length, then the bytes.
inline Bytes frame(std::span<const std::uint8_t> message) {
    common::util::ByteArrayWriter w(message.size() + 4);
    w.writeInt(static_cast<std::int64_t>(message.size()));
    w.write(message);
    return w.toByteArray();
}

// A frame whose length field says `declaredLength` whatever the body is: for cut-off and
// oversized messages.
inline Bytes rawFrame(std::uint32_t declaredLength, std::span<const std::uint8_t> body) {
    common::util::ByteArrayWriter w(body.size() + 4);
    w.writeInt(declaredLength);
    w.write(body);
    return w.toByteArray();
}

// A framed message of the type followed by exactly these bytes (no id unless they hold one).
inline Bytes rawMessage(std::uint8_t type, std::span<const std::uint8_t> body = {}) {
    Bytes message{type};
    message.insert(message.end(), body.begin(), body.end());
    return frame(message);
}

// A byte pattern in which a misplaced chunk shows: no short period lines up with a copy buffer.
inline std::string bytePattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

inline Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Builds the framed requests of one protocol version, as a client of that version sends them.
class Requests {
public:
    explicit Requests(int version = 3) : version_(version) {}
    int version() const noexcept { return version_; }
    void setVersion(int version) noexcept { version_ = version; }

    // The attributes record with no fields: flags 0 (and type UNKNOWN from version 4).
    Bytes emptyAttributes() const {
        common::util::ByteArrayWriter w;
        w.writeInt(0);
        if (version_ >= 4) w.write(static_cast<std::uint8_t>(SftpFileAttributes::SSH_FILEXFER_TYPE_UNKNOWN));
        return w.toByteArray();
    }
    Bytes attributes(const std::optional<SftpFileAttributes>& attrs) const {
        return attrs ? attrs->toByteArray(version_) : emptyAttributes();
    }

    Bytes init(std::uint32_t clientVersion) const {
        common::util::ByteArrayWriter w;
        w.write(fxp::INIT);
        w.writeInt(clientVersion);
        return frame(w.data());
    }
    // Version 3/4 open: pflags as in draft-02 §6.3.
    Bytes open(std::uint32_t id, std::string_view path, std::uint32_t pflags,
               const std::optional<SftpFileAttributes>& attrs = std::nullopt) const {
        auto w = start(fxp::OPEN, id);
        w.writeString(path);
        w.writeInt(pflags);
        w.write(attributes(attrs));
        return frame(w.data());
    }
    // Version 5/6 open: desired access, then flags with the disposition.
    Bytes openV5(std::uint32_t id, std::string_view path, std::uint32_t desiredAccess, std::uint32_t flags,
                 const std::optional<SftpFileAttributes>& attrs = std::nullopt) const {
        auto w = start(fxp::OPEN, id);
        w.writeString(path);
        w.writeInt(desiredAccess);
        w.writeInt(flags);
        w.write(attributes(attrs));
        return frame(w.data());
    }
    Bytes close(std::uint32_t id, std::span<const std::uint8_t> handle) const {
        return withHandle(fxp::CLOSE, id, handle);
    }
    Bytes read(std::uint32_t id, std::span<const std::uint8_t> handle, std::uint64_t offset,
               std::uint32_t length) const {
        auto w = start(fxp::READ, id);
        w.writeBinaryString(handle);
        w.writeUINT64(static_cast<std::int64_t>(offset));
        w.writeInt(length);
        return frame(w.data());
    }
    Bytes write(std::uint32_t id, std::span<const std::uint8_t> handle, std::uint64_t offset,
                std::span<const std::uint8_t> data) const {
        auto w = start(fxp::WRITE, id);
        w.writeBinaryString(handle);
        w.writeUINT64(static_cast<std::int64_t>(offset));
        w.writeBinaryString(data);
        return frame(w.data());
    }
    // From version 4 STAT, LSTAT and FSTAT carry a flags word of wanted attributes.
    Bytes stat(std::uint32_t id, std::string_view path, std::uint32_t wanted = 0xFFFFFFFF) const {
        return withPathAndFlags(fxp::STAT, id, path, wanted);
    }
    Bytes lstat(std::uint32_t id, std::string_view path, std::uint32_t wanted = 0xFFFFFFFF) const {
        return withPathAndFlags(fxp::LSTAT, id, path, wanted);
    }
    Bytes fstat(std::uint32_t id, std::span<const std::uint8_t> handle, std::uint32_t wanted = 0xFFFFFFFF) const {
        auto w = start(fxp::FSTAT, id);
        w.writeBinaryString(handle);
        if (version_ >= 4) w.writeInt(wanted);
        return frame(w.data());
    }
    Bytes setstat(std::uint32_t id, std::string_view path, const SftpFileAttributes& attrs) const {
        auto w = start(fxp::SETSTAT, id);
        w.writeString(path);
        w.write(attrs.toByteArray(version_));
        return frame(w.data());
    }
    Bytes fsetstat(std::uint32_t id, std::span<const std::uint8_t> handle, const SftpFileAttributes& attrs) const {
        auto w = start(fxp::FSETSTAT, id);
        w.writeBinaryString(handle);
        w.write(attrs.toByteArray(version_));
        return frame(w.data());
    }
    Bytes opendir(std::uint32_t id, std::string_view path) const { return withPath(fxp::OPENDIR, id, path); }
    Bytes readdir(std::uint32_t id, std::span<const std::uint8_t> handle) const {
        return withHandle(fxp::READDIR, id, handle);
    }
    Bytes remove(std::uint32_t id, std::string_view path) const { return withPath(fxp::REMOVE, id, path); }
    Bytes mkdir(std::uint32_t id, std::string_view path,
                const std::optional<SftpFileAttributes>& attrs = std::nullopt) const {
        auto w = start(fxp::MKDIR, id);
        w.writeString(path);
        w.write(attributes(attrs));
        return frame(w.data());
    }
    Bytes rmdir(std::uint32_t id, std::string_view path) const { return withPath(fxp::RMDIR, id, path); }
    // From version 6 a control byte may follow; `control` adds it.
    Bytes realpath(std::uint32_t id, std::string_view path, std::optional<std::uint8_t> control = std::nullopt) const {
        auto w = start(fxp::REALPATH, id);
        w.writeString(path);
        if (control) w.write(*control);
        return frame(w.data());
    }
    // From version 5 a flags word follows the two paths.
    Bytes rename(std::uint32_t id, std::string_view oldPath, std::string_view newPath, std::uint32_t flags = 0) const {
        auto w = start(fxp::RENAME, id);
        w.writeString(oldPath);
        w.writeString(newPath);
        if (version_ >= 5) w.writeInt(flags);
        return frame(w.data());
    }
    Bytes readlink(std::uint32_t id, std::string_view path) const { return withPath(fxp::READLINK, id, path); }
    // First string the target, second the link (the order OpenSSH's client sends).
    // Version 3 in OpenSSH's order (target, link), later versions in the drafts' (link, target).
    Bytes symlink(std::uint32_t id, std::string_view target, std::string_view link) const {
        auto w = start(fxp::SYMLINK, id);
        w.writeString(version_ >= 4 ? link : target);
        w.writeString(version_ >= 4 ? target : link);
        return frame(w.data());
    }
    Bytes extended(std::uint32_t id, std::string_view name, std::span<const std::uint8_t> data = {}) const {
        auto w = start(fxp::EXTENDED, id);
        w.writeString(name);
        w.write(data);
        return frame(w.data());
    }
    // A request of any type with the id and these bytes after it.
    Bytes withId(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> rest = {}) const {
        auto w = start(type, id);
        w.write(rest);
        return frame(w.data());
    }

private:
    static common::util::ByteArrayWriter start(std::uint8_t type, std::uint32_t id) {
        common::util::ByteArrayWriter w(64);
        w.write(type);
        w.writeInt(id);
        return w;
    }
    Bytes withPath(std::uint8_t type, std::uint32_t id, std::string_view path) const {
        auto w = start(type, id);
        w.writeString(path);
        return frame(w.data());
    }
    Bytes withPathAndFlags(std::uint8_t type, std::uint32_t id, std::string_view path, std::uint32_t flags) const {
        auto w = start(type, id);
        w.writeString(path);
        if (version_ >= 4) w.writeInt(flags);
        return frame(w.data());
    }
    Bytes withHandle(std::uint8_t type, std::uint32_t id, std::span<const std::uint8_t> handle) const {
        auto w = start(type, id);
        w.writeBinaryString(handle);
        return frame(w.data());
    }

    int version_;
};

// ---- Replies. Each parser takes one message (type byte first) and fails the test (throws
// std::runtime_error) when the type is not the one expected.

inline int replyType(const Bytes& message) {
    return message.empty() ? -1 : message[0];
}

inline void expectType(const Bytes& message, std::uint8_t type) {
    if (replyType(message) != type)
        throw std::runtime_error("expected reply type " + std::to_string(type) + ", got " +
                                 std::to_string(replyType(message)));
}

struct Status {
    std::uint32_t id = 0;
    std::int32_t code = -1;
    std::string message;
    std::string language;
};
// Below version 3 the status has no message and language.
inline Status parseStatus(const Bytes& message, int version = 3) {
    expectType(message, fxp::STATUS);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(message).subspan(1));
    Status s;
    s.id = r.readInt();
    s.code = static_cast<std::int32_t>(r.readInt());
    if (version >= 3 && r.available() > 0) {
        s.message = r.readString();
        if (r.available() > 0) s.language = r.readString();
    }
    return s;
}

struct Handle {
    std::uint32_t id = 0;
    Bytes handle;
};
inline Handle parseHandle(const Bytes& message) {
    expectType(message, fxp::HANDLE);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(message).subspan(1));
    Handle h;
    h.id = r.readInt();
    h.handle = r.readBinaryString();
    return h;
}

struct Data {
    std::uint32_t id = 0;
    Bytes data;
};
inline Data parseData(const Bytes& message) {
    expectType(message, fxp::DATA);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(message).subspan(1));
    Data d;
    d.id = r.readInt();
    d.data = r.readBinaryString();
    return d;
}

struct NameEntry {
    std::string name;
    std::string longname;  // empty from version 4
    SftpFileAttributes attributes;
};
struct Name {
    std::uint32_t id = 0;
    std::vector<NameEntry> entries;
};
inline Name parseName(const Bytes& message, int version = 3) {
    expectType(message, fxp::NAME);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(message).subspan(1));
    Name n;
    n.id = r.readInt();
    std::uint32_t count = r.readInt();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Names as the bytes the server sent, so a test sees exactly what a client gets.
        auto raw = [&] {
            auto bytes = r.readBinaryStringView();
            return std::string(bytes.begin(), bytes.end());
        };
        std::string name = raw();
        std::string longname = version < 4 ? raw() : std::string();
        auto attrs = SftpFileAttributesBuilder::of(r, version, "UTF-8").build();
        n.entries.push_back({std::move(name), std::move(longname), std::move(attrs)});
    }
    return n;
}

struct Attrs {
    std::uint32_t id = 0;
    std::optional<SftpFileAttributes> attributes;
};
inline Attrs parseAttrs(const Bytes& message, int version = 3) {
    expectType(message, fxp::ATTRS);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(message).subspan(1));
    Attrs a;
    a.id = r.readInt();
    a.attributes = SftpFileAttributesBuilder::of(r, version, "UTF-8").build();
    return a;
}

struct VersionReply {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, Bytes>> extensions;  // in order sent
    const Bytes* extension(std::string_view name) const {
        for (const auto& [n, d] : extensions)
            if (n == name) return &d;
        return nullptr;
    }
};
inline VersionReply parseVersion(const Bytes& message) {
    expectType(message, fxp::VERSION);
    common::util::ByteArrayReader r(std::span<const std::uint8_t>(message).subspan(1));
    VersionReply v;
    v.version = r.readInt();
    while (r.available() > 0) {
        std::string name = r.readString();
        v.extensions.emplace_back(std::move(name), r.readBinaryString());
    }
    return v;
}

// ---- Events.

struct RecordedEvent {
    std::int32_t code = 0;
    bool success = false;
    std::map<std::string, std::any, std::less<>> attributes;  // every named attribute present

    bool has(std::string_view name) const { return attributes.find(name) != attributes.end(); }
    template <typename T>
    const T* get(std::string_view name) const {
        auto it = attributes.find(name);
        return it == attributes.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    // "FILE_NAME" and the like, stored as text.
    std::string text(std::string_view name) const {
        const auto* s = get<std::string>(name);
        return s ? *s : std::string();
    }
};

// Copies every event of the process-wide event service while it lives (registered in the
// constructor, removed in the destructor). `veto`, when set, runs inside the listener and may
// throw (an SftpStatusEventException vetoes). Thread-safe.
class RecordingListener {
public:
    RecordingListener() : impl_(std::make_shared<Impl>()) {
        common::events::EventServiceImplementation::getInstance().addListener(impl_);
    }
    ~RecordingListener() { common::events::EventServiceImplementation::getInstance().removeListener(impl_); }
    RecordingListener(const RecordingListener&) = delete;
    RecordingListener& operator=(const RecordingListener&) = delete;

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(impl_->mutex);
        return impl_->events;
    }
    // The events with that code, in order.
    std::vector<RecordedEvent> withCode(std::int32_t code) const {
        std::vector<RecordedEvent> out;
        for (auto& e : events())
            if (e.code == code) out.push_back(e);
        return out;
    }
    std::vector<std::int32_t> codes() const {
        std::vector<std::int32_t> out;
        for (auto& e : events())
            out.push_back(e.code);
        return out;
    }
    bool waitForCode(std::int32_t code, std::chrono::milliseconds timeout = REPLY_TIMEOUT) const {
        std::unique_lock lock(impl_->mutex);
        return impl_->changed.wait_for(lock, timeout, [&] {
            for (auto& e : impl_->events)
                if (e.code == code) return true;
            return false;
        });
    }
    void clear() {
        std::lock_guard lock(impl_->mutex);
        impl_->events.clear();
    }
    // Runs for each event after it was recorded; may throw a veto.
    void setVeto(std::function<void(const common::events::Event&)> veto) {
        std::lock_guard lock(impl_->mutex);
        impl_->veto = std::move(veto);
    }

private:
    struct Impl : common::events::EventListener {
        void processEvent(const common::events::Event& event) override {
            RecordedEvent copy;
            copy.code = event.getCode();
            copy.success = event.getState();
            for (const auto& attribute : common::events::EventCodes::attributes())
                if (event.hasAttribute(attribute.key))
                    copy.attributes.emplace(std::string(attribute.key), event.getAttribute(attribute.key));
            std::function<void(const common::events::Event&)> v;
            {
                std::lock_guard lock(mutex);
                events.push_back(std::move(copy));
                v = veto;
                changed.notify_all();
            }
            if (v) v(event);
        }
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<RecordedEvent> events;
        std::function<void(const common::events::Event&)> veto;
    };
    std::shared_ptr<Impl> impl_;
};

// ---- The harness.

struct HarnessOptions {
    // The version the client's INIT asks for; none: no INIT is sent.
    std::optional<std::uint32_t> clientVersion = 3;
    bool sandbox = true;
    // Extra policy settings (ceiling version, limits, quota, ...) on top of the file factory.
    std::function<void(common::policy::FileSystemPolicyBuilder&)> configure = {};
    // No file factory at all (init must refuse).
    bool withoutFileFactory = false;
    // Left false, init() is called by the constructor; true leaves it to the test.
    bool deferInit = false;
};

// One SFTP subsystem on a recording channel over a temporary root, started and (unless told
// otherwise) past INIT. send() feeds framed bytes as channel data and returns the messages that
// came back for them.
class ServerHarness {
public:
    explicit ServerHarness(HarnessOptions options = {})
        : options_(std::move(options)),
          connection_(std::make_shared<test_support::FakeConnection>(&context_)),
          channel_(std::make_shared<RecordingChannel>(connection_)),
          subsystem_(std::make_shared<SftpSubsystem>()),
          requests_(static_cast<int>(options_.clientVersion.value_or(3))) {
        auto builder = common::policy::FileSystemPolicy::create();
        if (!options_.withoutFileFactory)
            builder.withFileFactory(test_support::rootFileFactory(root_.path(), options_.sandbox));
        if (options_.configure) options_.configure(builder);
        policy_ = builder.build();
        context_.setPolicy(policy_);
        if (!options_.deferInit) start();
    }
    ~ServerHarness() {
        try {
            channel_->close(false);
            drain();
        } catch (...) {
            ADD_FAILURE() << "the harness could not stop its subsystem";
        }
    }
    ServerHarness(const ServerHarness&) = delete;
    ServerHarness& operator=(const ServerHarness&) = delete;

    // init() on the channel, then INIT at the client version and the VERSION reply.
    void start() {
        subsystem_->init(channel_, context_);
        if (!options_.clientVersion) return;
        auto replies = send(requests_.init(*options_.clientVersion));
        if (replies.empty()) throw std::runtime_error("no VERSION reply");
        version_ = parseVersion(replies.front());
        requests_.setVersion(static_cast<int>(version_.version));
    }

    // Feeds the bytes as one piece of channel data and waits for `expected` new messages.
    // Returns what arrived by then (fewer at the timeout: the test then fails on its own check).
    std::vector<Bytes> send(const Bytes& bytes, std::size_t expected = 1,
                            std::chrono::milliseconds timeout = REPLY_TIMEOUT) {
        std::size_t before = channel_->replyCount();
        feed(bytes);
        channel_->waitForReplies(before + expected, timeout);
        drain();
        auto all = channel_->replies();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    // The single reply to one request; fails the test when there is not exactly one.
    Bytes sendOne(const Bytes& bytes) {
        auto replies = send(bytes);
        EXPECT_EQ(replies.size(), 1u) << "expected exactly one reply";
        return replies.empty() ? Bytes() : replies.front();
    }
    Status sendForStatus(const Bytes& bytes) { return parseStatus(sendOne(bytes), version()); }

    // Feeds bytes without waiting for a reply.
    void feed(const Bytes& bytes) {
        common::util::ByteBuffer data(bytes.size());
        data.put(bytes);
        data.flip();
        subsystem_->processMessage(data);
    }
    // Waits until the connection's incoming queue (and the operation queue of the queued mode)
    // has run everything queued before this call.
    void drain() {
        for (int queue : {common::ssh::Subsystem::incomingQueue(), SftpSubsystem::sftpQueue()}) {
            auto done = std::make_shared<std::promise<void>>();
            auto future = done->get_future();
            connection_->addTask(queue,
                                 std::make_shared<common::ssh::LambdaTask>(connection_, [done] { done->set_value(); }));
            if (future.wait_for(REPLY_TIMEOUT) != std::future_status::ready)
                throw std::runtime_error("the server's queue did not drain");
        }
    }

    // A fresh request id.
    std::uint32_t nextId() noexcept { return nextId_++; }
    // Opens a path and returns the handle (fails the test on any other reply).
    // `pflags` are version 3 flags; from version 5 they are sent as desired access and disposition.
    Bytes openHandle(std::string_view path, std::uint32_t pflags) {
        Bytes request;
        if (version() >= 5) {
            const std::uint32_t access = ((pflags & 0x01) ? 0x1u : 0u) | ((pflags & 0x02) ? 0x2u : 0u);
            const bool create = pflags & 0x08, truncate = pflags & 0x10, exclusive = pflags & 0x20;
            const std::uint32_t disposition = create ? (exclusive ? 0u : truncate ? 1u : 3u) : truncate ? 4u : 2u;
            request = requests_.openV5(nextId(), path, access, disposition);
        } else {
            request = requests_.open(nextId(), path, pflags);
        }
        auto reply = sendOne(request);
        if (replyType(reply) != fxp::HANDLE) {
            ADD_FAILURE() << "open of " << path << " answered type " << replyType(reply);
            return {};
        }
        return parseHandle(reply).handle;
    }

    int version() const noexcept { return static_cast<int>(version_.version); }
    const VersionReply& versionReply() const noexcept { return version_; }
    const std::filesystem::path& root() const noexcept { return root_.path(); }
    Requests& requests() noexcept { return requests_; }
    RecordingChannel& channel() noexcept { return *channel_; }
    const std::shared_ptr<RecordingChannel>& sharedChannel() const noexcept { return channel_; }
    SftpSubsystem& subsystem() noexcept { return *subsystem_; }
    const std::shared_ptr<SftpSubsystem>& sharedSubsystem() const noexcept { return subsystem_; }
    test_support::FakeConnection& connection() noexcept { return *connection_; }
    common::ssh::ProtocolContext& context() noexcept { return context_; }
    common::policy::FileSystemPolicy& policy() noexcept { return *policy_; }

private:
    HarnessOptions options_;
    test_support::TempDir root_{"sftp-server-test"};
    common::ssh::ProtocolContext context_;
    std::shared_ptr<common::policy::FileSystemPolicy> policy_;
    std::shared_ptr<test_support::FakeConnection> connection_;
    std::shared_ptr<RecordingChannel> channel_;
    std::shared_ptr<SftpSubsystem> subsystem_;
    Requests requests_;
    VersionReply version_;
    std::uint32_t nextId_ = 1;
};

}  // namespace common::sftp::server::test
