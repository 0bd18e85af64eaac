#pragma once
// A concrete subsystem for tests: fixed channel sizes, the hooks' calls recorded, and the close
// notices counted.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brenlow/ssh/PacketPool.h"
#include "client/SessionChannelNG.h"
#include "client/sftp/AbstractSubsystem.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Packet.h"

namespace client::sftp::test {

struct Sizes {
    std::int32_t packet = 32768;
    std::uint32_t window = 262144;
    std::uint32_t minimum = 65536;
};

class TestSubsystem : public AbstractSubsystem {
public:
    TestSubsystem(std::shared_ptr<brenlow::ssh::Connection> con, Sizes sizes = {}, std::int64_t timeoutMillis = 5000)
        : AbstractSubsystem(std::move(con)), sizes_(sizes) {
        setTimeout(timeoutMillis);
        openSession();
    }
    ~TestSubsystem() override { detachFromSession(); }

    std::vector<std::string> hookCalls() {
        std::lock_guard lock(mutex_);
        return hookCalls_;
    }
    std::atomic<int> closeNotices{0};

    void onCloseSession(SessionChannelNG& session) override {
        ++closeNotices;
        AbstractSubsystem::onCloseSession(session);
    }

protected:
    std::int32_t getMaximumPacketSize() override {
        record("packet");
        return sizes_.packet;
    }
    UnsignedInteger32 getMaximumWindowSize() override {
        record("maximumWindow");
        return UnsignedInteger32(sizes_.window);
    }
    UnsignedInteger32 getMinimumWindowSize() override {
        record("minimumWindow");
        return UnsignedInteger32(sizes_.minimum);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        hookCalls_.push_back(std::move(call));
    }

    const Sizes sizes_;
    std::mutex mutex_;
    std::vector<std::string> hookCalls_;
};

// A packet holding `body` after its length placeholder, drawn from the subsystem's pool.
inline std::shared_ptr<common::util::Packet> packetOf(const std::vector<std::uint8_t>& body) {
    auto packet = AbstractSubsystem::getPacketPool().getPacket();
    packet->write(body);
    return packet;
}

// `n` bytes whose every byte names the frame (`tag`) and whose first four hold `n`, so a frame
// cut short, merged with another or spliced with another's bytes is seen.
inline std::vector<std::uint8_t> taggedBody(std::uint8_t tag, std::size_t n) {
    std::vector<std::uint8_t> body(n, tag);
    for (std::size_t i = 0; i < 4 && i < n; ++i)
        body[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return body;
}

inline bool isWholeTaggedBody(const std::vector<std::uint8_t>& body) {
    if (body.size() < 5) return false;
    const std::size_t n = static_cast<std::size_t>(body[0]) << 24 | static_cast<std::size_t>(body[1]) << 16 |
                          static_cast<std::size_t>(body[2]) << 8 | body[3];
    if (n != body.size()) return false;
    for (std::size_t i = 5; i < n; ++i)
        if (body[i] != body[4]) return false;
    return true;
}

// Reads exactly n bytes from the server's end into `out`; false at end of stream.
inline bool readExactly(brenlow::ssh::ChannelNG::ChannelInputStream& in, std::vector<std::uint8_t>& out,
                        std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        const auto got = in.read(out, static_cast<std::int32_t>(done), static_cast<std::int32_t>(n - done));
        if (got < 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace client::sftp::test
