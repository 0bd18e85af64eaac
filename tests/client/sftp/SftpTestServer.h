#pragma once
// An SFTP server played by the test over the in-memory connection harness: the test reads each
// request the client sends and writes the reply it wants, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SubsystemTestSupport.h"
#include "client/ClientHarness.h"
#include "client/sftp/SftpChannel.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"

namespace client::sftp::test {

using brenlow::ssh::ChannelNG;
using client::test::harness::Bytes;
using client::test::harness::ClientHarness;
using client::test::harness::eventually;
using common::util::ByteArrayWriter;

inline Bytes framed(const Bytes& body) {
    ByteArrayWriter w;
    w.writeBinaryString(body);
    return w.toByteArray();
}

inline Bytes build(const std::function<void(ByteArrayWriter&)>& f) {
    ByteArrayWriter w;
    f(w);
    return w.toByteArray();
}

inline Bytes version(std::uint32_t v, const std::vector<std::pair<std::string, Bytes>>& extensions = {}) {
    return build([&](ByteArrayWriter& w) {
        w.write(2);
        w.writeInt(v);
        for (const auto& [name, data] : extensions) {
            w.writeString(name);
            w.writeBinaryString(data);
        }
    });
}

inline Bytes status(std::uint32_t id, std::uint32_t code, std::optional<std::string> message = std::string("msg")) {
    return build([&](ByteArrayWriter& w) {
        w.write(101);
        w.writeInt(id);
        w.writeInt(code);
        if (message) {
            w.writeString(*message);
            w.writeString("");
        }
    });
}

// The channel over a harness whose server end the test drives.
struct Fixture {
    Fixture() : h(true, 32768, 1 << 20) {}

    // Constructs the channel while answering INIT with `versionReply`. The failure, if any.
    std::exception_ptr start(const Bytes& versionReply) {
        return startWith(versionReply, [&] { channel = std::make_shared<SftpChannel>(h.client.connection, 5000); });
    }
    // The same, with `make` building whatever owns the channel (it runs on another thread).
    std::exception_ptr startWith(const Bytes& versionReply, std::function<void()> make) {
        auto made = std::async(std::launch::async, std::move(make));
        EXPECT_TRUE(eventually([&] { return h.serverChannel(0) != nullptr; }));
        server = h.serverChannel(0);
        in = server->getInputStream();
        init = request();
        server->sendChannelDataAndBlock(framed(versionReply));
        try {
            made.get();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    void startOk(const Bytes& versionReply) { ASSERT_EQ(start(versionReply), nullptr); }

    // The next request the client sent (without its length), or nothing at end of stream.
    Bytes request() {
        Bytes prefix, body;
        if (!readExactly(*in, prefix, 4)) return {};
        const std::size_t n = common::util::ByteArrayReader::readInt(prefix, 0);
        if (!readExactly(*in, body, n)) return {};
        return body;
    }
    void reply(const Bytes& body) { server->sendChannelDataAndBlock(framed(body)); }
    static std::uint32_t idOf(const Bytes& request) { return common::util::ByteArrayReader::readInt(request, 1); }

    ClientHarness h;
    std::shared_ptr<client::test::harness::ServerSession> server;
    std::shared_ptr<ChannelNG::ChannelInputStream> in;
    Bytes init;
    std::shared_ptr<SftpChannel> channel;
};

template <typename E, typename F>
E failureOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "no failure";
    throw std::runtime_error("no failure");
}

}  // namespace client::sftp::test
