// Wire encoding, Base64 and bcrypt_pbkdf against the plain operations underneath them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/util/BCryptKDF.h"
#include "common/util/Base64.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/ByteArrayWriter.h"
#include "common/util/Packet.h"

using namespace common::util;

namespace {

// Fills the buffer from the index alone, so each run works on the same bytes. Values wrap at 256:
// index 8 gives 255 and index 9 gives 286, stored as 30. Because 31 is odd, 256 consecutive bytes
// hold each byte value exactly once.
std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

// A channel-data message: type, channel id, data string, built into a reused packet.
void BM_PacketChannelData(benchmark::State& state) {
    auto data = payload(static_cast<std::size_t>(state.range(0)));
    Packet packet;
    for (auto _ : state) {
        packet.reset();
        packet.write(94);
        packet.writeInt(7);
        packet.writeBinaryString(data);
        packet.finish();
        benchmark::DoNotOptimize(packet.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_PacketChannelData)->Arg(256)->Arg(32768);

// The floor for the same message: three copies into a reused buffer.
void BM_RawChannelData(benchmark::State& state) {
    auto data = payload(static_cast<std::size_t>(state.range(0)));
    // The fields end at 13 + data.size(), so 16 extra bytes leave three spare. The first four
    // bytes stay untouched.
    std::vector<std::uint8_t> buffer(data.size() + 16);
    for (auto _ : state) {
        buffer[4] = 94;
        std::uint32_t id = 7, len = static_cast<std::uint32_t>(data.size());
        // Integers are copied in host byte order with no swap, so this measures copying cost and
        // not a valid message on a little-endian machine.
        std::memcpy(&buffer[5], &id, 4);
        std::memcpy(&buffer[9], &len, 4);
        std::memcpy(&buffer[13], data.data(), data.size());
        benchmark::DoNotOptimize(buffer.data());
        // Makes the compiler treat the buffer as read, so it cannot drop copies that the next pass
        // overwrites.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_RawChannelData)->Arg(256)->Arg(32768);

void BM_ReadMessage(benchmark::State& state) {
    auto data = payload(static_cast<std::size_t>(state.range(0)));
    // Built once before the timed loop. The reads below must follow the same order: int, string,
    // binary string.
    ByteArrayWriter writer;
    writer.writeInt(7);
    writer.writeString("exit-status");
    writer.writeBinaryString(data);
    auto message = writer.toByteArray();
    for (auto _ : state) {
        // A new reader each pass starts again at the first field, so its construction is part of
        // the measured cost.
        ByteArrayReader reader(message);
        benchmark::DoNotOptimize(reader.readInt());
        benchmark::DoNotOptimize(reader.readString());
        benchmark::DoNotOptimize(reader.readBinaryString());
    }
    // Counts the whole encoded message, including the id and the name, where the channel-data runs
    // count only the data.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_ReadMessage)->Arg(256)->Arg(32768);

void BM_Base64Encode(benchmark::State& state) {
    auto data = payload(4096);
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::encodeBytes(data, true));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_OpenSslBase64Encode(benchmark::State& state) {
    auto data = payload(4096);
    // Four characters for each started group of three bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes: 4096 bytes make 1366 groups, so 5464 + 1.
    std::vector<unsigned char> out(4 * ((data.size() + 2) / 3) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_OpenSslBase64Encode);

void BM_Base64Decode(benchmark::State& state) {
    auto text = Base64::encodeBytes(payload(4096), true);
    for (auto _ : state)
        benchmark::DoNotOptimize(Base64::decode(text));
    // Throughput here is in encoded characters, while the encoding runs count the 4096 raw bytes.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode);

// The key-file derivation at the rounds ssh-keygen uses by default: 16 rounds, 48 bytes.
void BM_BcryptPbkdf16Rounds(benchmark::State& state) {
    std::string password = "correct horse battery staple";
    std::vector<std::uint8_t> salt(16, 0x5a);
    for (auto _ : state) {
        // The braces pass the password as a pointer and a length, so the string has to outlive the
        // call.
        benchmark::DoNotOptimize(BCryptKDF::bcrypt_pbkdf(
            {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, salt, 48, 16));
    }
}
BENCHMARK(BM_BcryptPbkdf16Rounds)->Unit(benchmark::kMillisecond);

}  // namespace
