// Throughput of channel data through two connection services joined in memory: no socket and
// no ciphers, so what is measured is the channel layer itself (windows, the cache, the queues
// and the tasks that hand data between them). One channel shows the cost of a single stream;
// sixteen at once, each with its own writer and reader thread, show how well the connection's
// queues share out between channels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "ConnectionHarness.h"

namespace {

using namespace brenlow::ssh;
using namespace brenlow::ssh::test::harness;

constexpr std::size_t BYTES_PER_CHANNEL = 8u << 20;  // per channel per iteration
constexpr std::size_t WRITE_SIZE = 100000;           // what the writer hands the stream at a time
constexpr std::uint32_t WINDOW = 1024000;
constexpr std::int32_t PACKET = 32768;
constexpr std::uint32_t MINIMUM = 131072;

struct Pair {
    std::shared_ptr<HarnessChannel> ours;
    std::shared_ptr<HarnessChannel> theirs;
};

// Opens `count` channels from side a; answers the pairs, or none when an open failed.
std::vector<Pair> openPairs(ConnectionHarness& h, int count) {
    auto mutex = std::make_shared<std::mutex>();
    auto made = std::make_shared<std::vector<std::shared_ptr<HarnessChannel>>>();
    h.b.protocol->setFactory([mutex, made](std::string_view type, std::shared_ptr<Connection>) {
        auto channel = std::make_shared<HarnessChannel>(std::string(type), PACKET, WINDOW, MINIMUM);
        std::lock_guard lock(*mutex);
        made->push_back(channel);
        return channel;
    });
    std::vector<std::shared_ptr<HarnessChannel>> ours;
    for (int i = 0; i < count; ++i) {
        auto channel = std::make_shared<HarnessChannel>("session", PACKET, WINDOW, MINIMUM);
        h.a.connection->openChannel(channel);
        ours.push_back(channel);
    }
    for (auto& channel : ours) {
        if (!channel->getOpenFuture()->waitFor(10000).isSuccess()) return {};
    }
    const bool allOpen = eventually([&] {
        std::lock_guard lock(*mutex);
        if (made->size() != ours.size()) return false;
        return std::all_of(made->begin(), made->end(), [](auto& c) { return c->isOpen(); });
    });
    if (!allOpen) return {};
    std::vector<Pair> pairs;
    std::lock_guard lock(*mutex);
    for (auto& channel : ours) {
        auto peer = std::find_if(made->begin(), made->end(),
                                 [&](auto& c) { return c->getRemoteId() == channel->getLocalId(); });
        if (peer == made->end()) return {};
        pairs.push_back({channel, *peer});
    }
    return pairs;
}

void writeAll(HarnessChannel& channel, const std::vector<std::uint8_t>& data) {
    auto out = channel.getOutputStream();
    for (std::size_t off = 0; off < data.size(); off += WRITE_SIZE) {
        const auto n = static_cast<std::int32_t>(std::min(WRITE_SIZE, data.size() - off));
        out->write(data, static_cast<std::int32_t>(off), n);
    }
}

// Reads exactly `total` bytes; answers how many arrived before the stream ended.
std::size_t readExactly(HarnessChannel& channel, std::size_t total) {
    auto in = channel.getInputStream();
    std::vector<std::uint8_t> buf(32768);
    std::size_t got = 0;
    while (got < total) {
        const auto want = static_cast<std::int32_t>(std::min(buf.size(), total - got));
        const auto n = in->read(buf, 0, want);
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

void BM_ChannelThroughput(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    ConnectionHarness h;
    auto pairs = openPairs(h, channels);
    if (pairs.empty()) {
        state.SkipWithError("channels did not open");
        return;
    }
    const std::vector<std::uint8_t> data(BYTES_PER_CHANNEL, 0x5A);
    std::int64_t moved = 0;
    for (auto _ : state) {
        std::vector<std::future<void>> writers;
        std::vector<std::future<std::size_t>> readers;
        for (auto& p : pairs) {
            readers.push_back(std::async(std::launch::async, readExactly, std::ref(*p.theirs), data.size()));
            writers.push_back(std::async(std::launch::async, writeAll, std::ref(*p.ours), std::cref(data)));
        }
        bool complete = true;
        for (auto& reader : readers) {
            if (reader.wait_for(std::chrono::seconds(120)) != std::future_status::ready || reader.get() != data.size())
                complete = false;
        }
        for (auto& writer : writers) {
            try {
                writer.get();
            } catch (const std::exception&) {
                complete = false;
            }
        }
        if (!complete) {
            state.SkipWithError("data did not arrive");
            break;
        }
        moved += static_cast<std::int64_t>(data.size()) * channels;
    }
    state.SetBytesProcessed(moved);
    for (auto& p : pairs)
        p.ours->close(true);
    eventually([&] {
        return std::all_of(pairs.begin(), pairs.end(), [](auto& p) {
            return p.ours->count("onChannelFree") > 0 && p.theirs->count("onChannelFree") > 0;
        });
    });
}

BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(16)->ArgName("channels")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
