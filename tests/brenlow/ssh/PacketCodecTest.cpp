#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "brenlow/ssh/PacketDecoder.h"
#include "brenlow/ssh/PacketEncoder.h"
#include "brenlow/ssh/PacketLengthExceededException.h"
#include "brenlow/ssh/PacketTestSupport.h"
#include "common/ssh/components/SecureRandom.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/jce/ChaCha20Poly1305.h"
#include "common/ssh/compression/SshCompression.h"
#include "common/util/ByteBuffer.h"
#include "common/util/UnsignedInteger64.h"
#include "platform/Errors.h"

namespace brenlow::ssh {
namespace {

using namespace packettest;
using common::ssh::components::SshCipher;
using common::ssh::compression::SshCompression;
using common::util::ByteBuffer;

constexpr std::uint32_t kMaximum = 131328;

// One direction's algorithms; an empty name means none.
struct Suite {
    std::string cipher;
    std::string mac;
    std::string compression;
};

std::string describe(const Suite& s) {
    return (s.cipher.empty() ? "plain" : s.cipher) + " / " + (s.mac.empty() ? "no mac" : s.mac) + " / " +
           (s.compression.empty() ? "no compression" : s.compression);
}

const Suite kPlain{"", "", ""};
const Suite kCtrHmac{"aes128-ctr", "hmac-sha2-256", ""};
const Suite kCbcHmac96{"aes128-cbc", "hmac-sha1-96", ""};
const Suite kCtrEtm{"aes128-ctr", "hmac-sha2-256-etm@openssh.com", ""};
const Suite kUmacEtm{"aes256-ctr", "umac-64-etm@openssh.com", ""};
const Suite kGcm{"aes256-gcm@openssh.com", "", ""};
const Suite kChaCha{"chacha20-poly1305@openssh.com", "", ""};

// The formats with their usual companions, for the tests that need one of each.
const std::vector<Suite> kFormats{kPlain, kCtrHmac, kCbcHmac96, kCtrEtm, kUmacEtm, kGcm, kChaCha};

// Key material shared by both ends of a link; every component takes the leading bytes it needs.
struct Keys {
    Bytes iv, key, macKey;
    Keys() {
        std::mt19937 rng(7);
        iv = randomBytes(64, rng);
        key = randomBytes(64, rng);
        macKey = randomBytes(64, rng);
    }
};

void keyEncoder(PacketEncoder& encoder, const Suite& s, const Keys& k = Keys()) {
    encoder.setCipher(s.cipher.empty() ? nullptr : makeCipher(s.cipher, SshCipher::ENCRYPT_MODE, k.iv, k.key));
    encoder.setMac(s.mac.empty() ? nullptr : makeMac(s.mac, k.macKey));
    encoder.setCompression(s.compression.empty() ? nullptr
                                                 : makeCompression(s.compression, SshCompression::COMPRESSOR));
}

void keyDecoder(PacketDecoder& decoder, const Suite& s, const Keys& k = Keys()) {
    decoder.setCipher(s.cipher.empty() ? nullptr : makeCipher(s.cipher, SshCipher::DECRYPT_MODE, k.iv, k.key));
    decoder.setMac(s.mac.empty() ? nullptr : makeMac(s.mac, k.macKey));
    decoder.setCompression(s.compression.empty() ? nullptr
                                                 : makeCompression(s.compression, SshCompression::DECOMPRESSOR));
}

// Plays the socket connection: each read is presented after the bytes the previous read left
// unread, and decode steps run while they can progress, as the transport's read loop runs them.
class Reader {
public:
    explicit Reader(PacketDecoder& decoder, std::uint32_t sequence = 0, std::uint32_t maximum = kMaximum)
        : decoder_(decoder), sequence_(sequence), maximum_(maximum) {}

    // The payloads completed by this read, in order.
    std::vector<Bytes> read(std::span<const std::uint8_t> chunk) {
        pending_.insert(pending_.end(), chunk.begin(), chunk.end());
        ByteBuffer buffer(pending_.size());
        buffer.put(pending_);
        buffer.flip();
        std::vector<Bytes> payloads;
        while (decoder_.canProgress(buffer.remaining())) {
            const std::size_t before = buffer.remaining();
            if (decoder_.decodeStep(buffer, sequence_, maximum_)) {
                auto payload = decoder_.payload();
                payloads.emplace_back(payload.begin(), payload.end());
                ++sequence_;
            } else if (buffer.remaining() == before) {
                ADD_FAILURE() << "a decode step that could progress took nothing";
                break;
            }
        }
        pending_.assign(buffer.array().begin() + static_cast<std::ptrdiff_t>(buffer.position()),
                        buffer.array().begin() + static_cast<std::ptrdiff_t>(buffer.limit()));
        return payloads;
    }
    std::size_t unread() const { return pending_.size(); }

private:
    PacketDecoder& decoder_;
    std::uint32_t sequence_;
    std::uint32_t maximum_;
    Bytes pending_;
};

Bytes encodeOne(PacketEncoder& encoder, const Bytes& payload, std::uint32_t sequence) {
    Bytes out;
    encoder.encode(payload, sequence, out);
    return out;
}

// Runs one decode step over `wire` on a fresh buffer and returns the failure it raised.
std::exception_ptr decodeFailure(PacketDecoder& decoder, const Bytes& wire, std::uint32_t sequence = 0,
                                 std::uint32_t maximum = kMaximum) {
    ByteBuffer buffer(wire.size());
    buffer.put(wire);
    buffer.flip();
    try {
        while (decoder.canProgress(buffer.remaining()))
            if (decoder.decodeStep(buffer, sequence, maximum)) return nullptr;
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::string failureText(const std::exception_ptr& failure) {
    if (!failure) return "(no failure)";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips

// Every registered cipher with every registered MAC (integrated-MAC ciphers alone), before keys
// too, with and without zlib: many packets of many sizes in one read come out whole and in order,
// across the sequence number wrap, each aligned to its format with 4 to block + 3 bytes of padding.
TEST(PacketCodecTest, RoundTripsEveryCipherAndMacWithAndWithoutCompression) {
    std::vector<Suite> suites{kPlain};
    const auto macs = manager().supportedHMacsCS().toArray();
    for (const auto& cipher : ciphers().toArray()) {
        if (ciphers().getInstance(cipher)->isMAC()) {
            suites.push_back({cipher, "", ""});
            continue;
        }
        suites.push_back({cipher, "", ""});
        for (const auto& mac : macs)
            suites.push_back({cipher, mac, ""});
    }
    ASSERT_GT(suites.size(), 300u);

    std::mt19937 rng(11);
    const std::vector<std::size_t> sizes{0, 1, 2, 7, 8, 15, 16, 17, 31, 255, 1000, 4096, 32771};
    std::vector<Bytes> payloads;
    for (auto n : sizes)
        payloads.push_back(randomBytes(n, rng));
    payloads.push_back(Bytes(20000, 'a'));  // one that compresses

    for (const std::string compression : {"", "zlib"}) {
        for (auto suite : suites) {
            suite.compression = compression;
            SCOPED_TRACE(describe(suite));
            PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
            PacketDecoder decoder(kMaximum);
            keyEncoder(encoder, suite);
            keyDecoder(decoder, suite);
            const std::uint32_t firstSequence = 0xfffffff9u;

            Bytes wire;
            std::uint32_t sequence = firstSequence;
            for (const auto& payload : payloads) {
                const std::size_t before = wire.size();
                const std::size_t written = encoder.encode(payload, sequence++, wire);
                ASSERT_EQ(written, wire.size() - before);
                ASSERT_LE(written, encoder.maximumPacketSize(payload.size()));
                if (!compression.empty()) continue;
                // Without compression the padding follows from the sizes alone.
                const SshCipher* cipher = encoder.getCipher();
                const bool integrated = cipher && cipher->isMAC();
                const bool chacha = cipher && cipher->getAlgorithm() == "chacha20-poly1305@openssh.com";
                const std::size_t block = chacha || !cipher ? 8 : std::max<std::size_t>(8, cipher->getBlockSize());
                const std::size_t trailer =
                    integrated ? cipher->getMacLength() : (encoder.getMac() ? encoder.getMac()->getMacLength() : 0);
                const std::size_t packetLength = written - 4 - trailer;
                const std::size_t padding = packetLength - 1 - payload.size();
                EXPECT_GE(padding, 4u) << payload.size();
                EXPECT_LE(padding, block + 3) << payload.size();
                const bool etm = !integrated && encoder.getMac() && encoder.getMac()->isETM();
                const std::size_t aligned = (!integrated && !etm) ? packetLength + 4 : packetLength;
                EXPECT_EQ(aligned % block, 0u) << payload.size();
            }

            Reader reader(decoder, firstSequence);
            const auto received = reader.read(wire);
            ASSERT_EQ(received.size(), payloads.size());
            for (std::size_t i = 0; i < payloads.size(); ++i)
                EXPECT_TRUE(received[i] == payloads[i]) << "packet " << i;
            EXPECT_EQ(reader.unread(), 0u);
            EXPECT_TRUE(decoder.isExpectingNewPacket());
        }
    }
}

// New keys land between two packets of the same read: the first packet is read with the old
// components, the next with the new, and no byte is lost at the switch.
TEST(PacketCodecTest, SwitchesComponentsBetweenTwoPacketsOfOneRead) {
    const std::vector<std::pair<Suite, Suite>> switches{
        {kPlain, kCtrHmac}, {kCtrHmac, kChaCha}, {kChaCha, kCtrEtm}, {kCtrEtm, kGcm}, {kGcm, kPlain}};
    for (const auto& [from, to] : switches) {
        SCOPED_TRACE(describe(from) + " -> " + describe(to));
        PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
        PacketDecoder decoder(kMaximum);
        keyEncoder(encoder, from);
        keyDecoder(decoder, from);
        const Bytes newKeys{21};
        const Bytes next{94, 0, 0, 0, 1, 2, 3};
        Bytes wire;
        encoder.encode(newKeys, 3, wire);
        keyEncoder(encoder, to);
        encoder.encode(next, 4, wire);

        ByteBuffer buffer(wire.size());
        buffer.put(wire);
        buffer.flip();
        bool complete = false;
        while (!complete && decoder.canProgress(buffer.remaining()))
            complete = decoder.decodeStep(buffer, 3, kMaximum);
        ASSERT_TRUE(complete);
        EXPECT_TRUE(std::ranges::equal(decoder.payload(), newKeys));
        keyDecoder(decoder, to);
        complete = false;
        while (!complete && decoder.canProgress(buffer.remaining()))
            complete = decoder.decodeStep(buffer, 4, kMaximum);
        ASSERT_TRUE(complete);
        EXPECT_TRUE(std::ranges::equal(decoder.payload(), next));
        EXPECT_FALSE(buffer.hasRemaining());
    }
}

// ---------------------------------------------------------------------------------------------
// Reassembly

// Two packets split once at every byte boundary, MAC or tag included: each packet is dispatched
// once, the first as soon as its last byte is in.
TEST(PacketCodecTest, ReassemblesPacketsSplitAtEveryByteBoundary) {
    std::mt19937 rng(5);
    const Bytes first = randomBytes(37, rng);
    const Bytes second = randomBytes(5, rng);
    for (const auto& suite : kFormats) {
        SCOPED_TRACE(describe(suite));
        std::size_t firstSize = 0;
        std::size_t total = 0;
        {
            PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
            keyEncoder(encoder, suite);
            Bytes wire;
            firstSize = encoder.encode(first, 0, wire);
            total = firstSize + encoder.encode(second, 1, wire);
        }
        for (std::size_t split = 1; split < total; ++split) {
            SCOPED_TRACE("split at " + std::to_string(split));
            PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
            PacketDecoder decoder(kMaximum);
            keyEncoder(encoder, suite);
            keyDecoder(decoder, suite);
            Bytes wire;
            encoder.encode(first, 0, wire);
            encoder.encode(second, 1, wire);
            ASSERT_EQ(wire.size(), total);
            Reader reader(decoder);
            auto early = reader.read(std::span(wire).first(split));
            auto late = reader.read(std::span(wire).subspan(split));
            ASSERT_EQ(early.size(), split >= firstSize ? 1u : 0u);
            early.insert(early.end(), late.begin(), late.end());
            ASSERT_EQ(early.size(), 2u);
            EXPECT_TRUE(early[0] == first);
            EXPECT_TRUE(early[1] == second);
            EXPECT_EQ(reader.unread(), 0u);
        }
    }
}

// Fed one byte per read, each packet completes exactly with its last byte.
TEST(PacketCodecTest, CompletesEachPacketWithItsLastByteWhenFedByteByByte) {
    std::mt19937 rng(9);
    const std::vector<Bytes> payloads{randomBytes(1, rng), randomBytes(100, rng), randomBytes(16, rng)};
    for (const auto& suite : kFormats) {
        SCOPED_TRACE(describe(suite));
        PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
        PacketDecoder decoder(kMaximum);
        keyEncoder(encoder, suite);
        keyDecoder(decoder, suite);
        Bytes wire;
        std::vector<std::size_t> ends;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            encoder.encode(payloads[i], static_cast<std::uint32_t>(i), wire);
            ends.push_back(wire.size());
        }
        Reader reader(decoder);
        std::vector<std::size_t> completedAt;
        std::vector<Bytes> received;
        for (std::size_t i = 0; i < wire.size(); ++i) {
            for (auto& p : reader.read(std::span(wire).subspan(i, 1))) {
                completedAt.push_back(i + 1);
                received.push_back(std::move(p));
            }
        }
        EXPECT_EQ(completedAt, ends);
        EXPECT_EQ(received, payloads);
    }
}

// Between packets exactly one block's worth of unread bytes waits untouched; one more byte
// starts the packet.
TEST(PacketCodecTest, LeavesExactlyOneBlockUnreadBetweenPackets) {
    struct Case {
        Suite suite;
        std::size_t block;
    };
    for (const auto& [suite, block] :
         {Case{kPlain, 8}, Case{kCtrHmac, 16}, Case{kCtrEtm, 16}, Case{kGcm, 16}, Case{kChaCha, 8}}) {
        SCOPED_TRACE(describe(suite));
        PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
        PacketDecoder decoder(kMaximum);
        keyEncoder(encoder, suite);
        keyDecoder(decoder, suite);
        EXPECT_EQ(decoder.getCipherLength(), block);
        EXPECT_FALSE(decoder.canProgress(block));
        EXPECT_TRUE(decoder.canProgress(block + 1));
        const Bytes payload{2, 'h', 'e', 'l', 'l', 'o'};
        const Bytes wire = encodeOne(encoder, payload, 0);

        Reader reader(decoder);
        EXPECT_TRUE(reader.read(std::span(wire).first(block)).empty());
        EXPECT_EQ(reader.unread(), block);
        EXPECT_TRUE(decoder.isExpectingNewPacket());
        EXPECT_TRUE(reader.read(std::span(wire).subspan(block, 1)).empty());
        EXPECT_FALSE(decoder.isExpectingNewPacket());
        EXPECT_EQ(reader.unread(), 0u);
        EXPECT_EQ(decoder.getOffset() + decoder.getBytesNeeded(), wire.size());
        const auto received = reader.read(std::span(wire).subspan(block + 1));
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0], payload);
    }
}

// ---------------------------------------------------------------------------------------------
// Length checks

// The bytes a peer sends to announce `length` in the suite's format: one block for the original
// format (encrypted when its cipher encrypts the length), the encrypted length for chacha, the
// clear length otherwise; followed by enough zeros that a decode step runs.
Bytes announce(const Suite& suite, std::uint32_t length, std::uint32_t sequence) {
    const Keys keys;
    Bytes head{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    if (suite.cipher == kChaCha.cipher) {
        common::ssh::components::jce::ChaCha20Poly1305 chacha;
        chacha.init(SshCipher::ENCRYPT_MODE, keys.iv, keys.key);
        const auto encrypted = chacha.writePacketLength(static_cast<std::int32_t>(length),
                                                        common::util::UnsignedInteger64::fromUint64(sequence));
        head.assign(encrypted.begin(), encrypted.end());
    } else if (!suite.cipher.empty() && suite.mac.find("-etm@") == std::string::npos) {
        auto cipher = makeCipher(suite.cipher, SshCipher::ENCRYPT_MODE, keys.iv, keys.key);
        if (!cipher->isMAC()) {
            head.resize(cipher->getBlockSize());
            cipher->transform(head);
        }
    }
    head.resize(64);
    return head;
}

// Announced lengths below 1, beyond the 32-bit range with the length field, or above the maximum
// fail at once in every format, before any further byte is waited for.
TEST(PacketCodecTest, RefusesAnnouncedLengthsOutOfRangeInEveryFormat) {
    struct Case {
        std::uint32_t length;
        const char* what;
        const char* description;  // of the disconnect; null when none is sent
    };
    const std::vector<Case> cases{
        {0, "Client sent invalid message length of 0!", nullptr},
        {0xffffffffu, "Client sent invalid message length of -1!", nullptr},
        {0x80000000u, "Client sent invalid message length of -2147483648!", nullptr},
        {131325, "Disconnected", "Incoming packet length 131325 exceeds maximum supported length of 131328"},
        {0x7ffffffbu, "Disconnected", "Incoming packet length 2147483643 exceeds maximum supported length of 131328"},
        {0x7ffffffcu, "Disconnected", "Incoming packet length 2147483644 is too small"},
        {0x7fffffffu, "Disconnected", "Incoming packet length 2147483647 is too small"},
    };
    for (const auto& suite : kFormats) {
        for (const auto& c : cases) {
            SCOPED_TRACE(describe(suite) + ", length " + std::to_string(c.length));
            PacketDecoder decoder(kMaximum);
            keyDecoder(decoder, suite);
            const auto failure = decodeFailure(decoder, announce(suite, c.length, 5), 5);
            ASSERT_TRUE(failure);
            EXPECT_EQ(failureText(failure), c.what);
            try {
                std::rethrow_exception(failure);
            } catch (const PacketLengthExceededException& e) {
                ASSERT_NE(c.description, nullptr);
                EXPECT_EQ(e.getDisconnectDescription(), c.description);
            } catch (const platform::IOException&) {
                EXPECT_EQ(c.description, nullptr);
            } catch (...) {
                ADD_FAILURE() << "not an I/O failure";
            }
        }
    }
}

// With the default limit the largest packet it allows (packet_length 131324) is read whole.
TEST(PacketCodecTest, AcceptsAPacketOfExactlyTheMaximumLength) {
    PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
    PacketDecoder decoder(kMaximum);
    std::mt19937 rng(3);
    // 4 + 1 + n + 4 bytes of padding is exactly 131328, a multiple of 8.
    const Bytes payload = randomBytes(131319, rng);
    const Bytes wire = encodeOne(encoder, payload, 0);
    ASSERT_EQ(wire.size(), 131328u);
    Reader reader(decoder);
    const auto received = reader.read(wire);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0] == payload);
}

// The limit in force is the lower of the caller's setting and the decoder's own buffer: a setting
// raised after the decoder was made cannot let a packet past the end of its buffer.
TEST(PacketCodecTest, CapsTheLimitAtTheDecodersOwnBuffer) {
    struct Case {
        std::uint32_t decoderMaximum, setting, length;
        const char* description;
    };
    for (const auto& c :
         {Case{1000, 200000, 997, "Incoming packet length 997 exceeds maximum supported length of 1000"},
          Case{kMaximum, 1000, 997, "Incoming packet length 997 exceeds maximum supported length of 1000"},
          Case{1000, 200000, 996, nullptr}}) {
        SCOPED_TRACE(std::to_string(c.decoderMaximum) + " " + std::to_string(c.setting));
        PacketDecoder decoder(c.decoderMaximum);
        const auto failure = decodeFailure(decoder, announce(kPlain, c.length, 0), 0, c.setting);
        if (c.description == nullptr) {
            EXPECT_FALSE(failure) << failureText(failure);
            continue;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const PacketLengthExceededException& e) {
            EXPECT_EQ(e.getDisconnectDescription(), c.description);
        } catch (...) {
            ADD_FAILURE() << failureText(failure);
        }
    }
}

// A packet shorter than the block already read for its length is refused, not waited on.
TEST(PacketCodecTest, RefusesALengthShorterThanTheFirstBlock) {
    struct Case {
        Suite suite;
        std::uint32_t length;
        bool refused;
    };
    for (const auto& c : {Case{kPlain, 3, true}, Case{kPlain, 4, false}, Case{kCtrHmac, 11, true},
                          Case{kCtrHmac, 12, false}, Case{kGcm, 11, true}, Case{kGcm, 16, false}}) {
        SCOPED_TRACE(describe(c.suite) + ", length " + std::to_string(c.length));
        PacketDecoder decoder(kMaximum);
        keyDecoder(decoder, c.suite);
        Bytes wire = announce(c.suite, c.length, 0);
        wire.resize(decoder.getCipherLength() + 1);
        ByteBuffer buffer(wire.size());
        buffer.put(wire);
        buffer.flip();
        if (c.refused) {
            try {
                decoder.decodeStep(buffer, 0, kMaximum);
                ADD_FAILURE() << "accepted";
            } catch (const PacketLengthExceededException&) {
                ADD_FAILURE() << "refused as too long";
            } catch (const platform::IOException& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Client sent invalid message length of " + std::to_string(c.length) + "!");
            }
        } else {
            // Taken: either complete already, or waiting for the rest of the packet and its MAC.
            bool complete = false;
            ASSERT_NO_THROW(complete = decoder.decodeStep(buffer, 0, kMaximum));
            if (!complete) {
                EXPECT_EQ(decoder.getOffset() + decoder.getBytesNeeded(), 4 + c.length + decoder.getMacLength());
            }
        }
    }
}

// What the cipher covers is whole blocks (the length field included unless it travels apart): a
// length that breaks this is refused from its first block, before its bytes are waited for.
TEST(PacketCodecTest, RefusesALengthThatIsNotAWholeNumberOfBlocks) {
    struct Case {
        Suite suite;
        std::uint32_t length;
        bool refused;
    };
    for (const auto& c :
         {Case{kPlain, 13, true}, Case{kPlain, 12, false}, Case{kCtrHmac, 20, true}, Case{kCtrHmac, 28, false},
          Case{kCtrEtm, 20, true}, Case{kCtrEtm, 32, false}, Case{kGcm, 20, true}, Case{kGcm, 32, false},
          Case{kChaCha, 12, true}, Case{kChaCha, 16, false}}) {
        SCOPED_TRACE(describe(c.suite) + ", length " + std::to_string(c.length));
        PacketDecoder decoder(kMaximum);
        keyDecoder(decoder, c.suite);
        Bytes wire = announce(c.suite, c.length, 0);
        wire.resize(decoder.getCipherLength() + 1);
        ByteBuffer buffer(wire.size());
        buffer.put(wire);
        buffer.flip();
        if (c.refused) {
            try {
                decoder.decodeStep(buffer, 0, kMaximum);
                ADD_FAILURE() << "accepted";
            } catch (const PacketLengthExceededException& e) {
                EXPECT_EQ(e.getDisconnectDescription(), "Incoming packet length " + std::to_string(c.length) +
                                                            " is not a multiple of the cipher block size " +
                                                            std::to_string(decoder.getCipherLength()));
            }
        } else {
            EXPECT_NO_THROW(decoder.decodeStep(buffer, 0, kMaximum));
        }
    }
}

// A padding that leaves no room for a payload fails cleanly; one byte less gives an empty payload.
TEST(PacketCodecTest, RefusesAPaddingThatLeavesNoPayload) {
    struct Case {
        std::uint8_t padding;
        bool refused;
    };
    for (const auto& [padding, refused] : {Case{11, false}, Case{12, true}, Case{13, true}, Case{255, true}}) {
        SCOPED_TRACE("padding " + std::to_string(padding));
        PacketDecoder decoder(kMaximum);
        Bytes wire{0, 0, 0, 12, padding};
        wire.resize(16, 0xee);
        ByteBuffer buffer(wire.size());
        buffer.put(wire);
        buffer.flip();
        if (refused) {
            EXPECT_THROW(decoder.decodeStep(buffer, 0, kMaximum), platform::IOException);
        } else {
            ASSERT_TRUE(decoder.decodeStep(buffer, 0, kMaximum));
            EXPECT_TRUE(decoder.payload().empty());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Authentication

// A changed MAC or tag, a changed byte of the packet, or the wrong sequence number fails with the
// MAC's message or the cipher's own.
TEST(PacketCodecTest, RefusesPacketsWhoseMacOrTagDoesNotVerify) {
    struct Case {
        Suite suite;
        const char* what;
        bool usesSequence;
    };
    const std::vector<Case> cases{
        {kCtrHmac, "Corrupt Mac on input", true},
        {kCbcHmac96, "Corrupt Mac on input", true},
        {kCtrEtm, "Corrupt Mac on input", true},
        {kUmacEtm, "Corrupt Mac on input", true},
        {{"aes128-ctr", "umac-128@openssh.com", ""}, "Corrupt Mac on input", true},
        {kGcm, "Tag mismatch", false},
        {kChaCha, "Corrupt authentication tag", true},
    };
    std::mt19937 rng(13);
    const Bytes payload = randomBytes(40, rng);
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.suite));
        struct Damage {
            const char* name;
            std::size_t index;  // from the end when `fromEnd`
            bool fromEnd;
            std::uint32_t sequence;
        };
        std::vector<Damage> damages{{"last byte", 1, true, 0xffffffffu}, {"packet byte", 20, false, 0xffffffffu}};
        if (c.usesSequence) damages.push_back({"sequence number", 0, false, 0});
        for (const auto& d : damages) {
            SCOPED_TRACE(d.name);
            PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
            PacketDecoder decoder(kMaximum);
            keyEncoder(encoder, c.suite);
            keyDecoder(decoder, c.suite);
            Bytes wire = encodeOne(encoder, payload, 0xffffffffu);
            if (d.sequence == 0xffffffffu) wire[d.fromEnd ? wire.size() - d.index : d.index] ^= 0x01;
            const auto failure = decodeFailure(decoder, wire, d.sequence);
            if (d.sequence == 0 && c.suite.cipher == kChaCha.cipher) {
                // The sequence number also keys the length, which then decrypts to nonsense.
                EXPECT_TRUE(failure);
            } else {
                EXPECT_EQ(failureText(failure), c.what);
            }
        }
        // The same packet undamaged decodes, so the failures above came from the damage.
        PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
        PacketDecoder decoder(kMaximum);
        keyEncoder(encoder, c.suite);
        keyDecoder(decoder, c.suite);
        Reader reader(decoder, 0xffffffffu);
        EXPECT_EQ(reader.read(encodeOne(encoder, payload, 0xffffffffu)).size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// Padding

// The padding lengths of the worked examples, read from the sizes of the packets.
TEST(PacketCodecTest, PadsByTheFormulaOfEachFormat) {
    struct Case {
        Suite suite;
        std::size_t n;
        std::size_t padding;
    };
    const std::vector<Case> cases{
        {kPlain, 0, 11},    {{"3des-cbc", "hmac-sha1-etm@openssh.com", ""}, 0, 7},
        {kChaCha, 0, 7},    {kCtrHmac, 20, 7},
        {kCtrEtm, 20, 11},  {kGcm, 20, 11},
        {kCtrHmac, 27, 16}, {kCtrEtm, 27, 4},
        {kGcm, 27, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.suite) + ", n " + std::to_string(c.n));
        PacketEncoder encoder(std::make_unique<FixedRandom>());
        keyEncoder(encoder, c.suite);
        const Bytes wire = encodeOne(encoder, Bytes(c.n, 0x42), 0);
        const std::size_t trailer = encoder.getMac() ? encoder.getMac()->getMacLength()
                                                     : (encoder.getCipher() ? encoder.getCipher()->getMacLength() : 0);
        EXPECT_EQ(wire.size() - 4 - trailer - 1 - c.n, c.padding);
        if (c.suite.cipher.empty()) {
            EXPECT_EQ(wire[4], c.padding);
        }
    }
}

// The padding is random: the same message twice gives two different packets even in the clear,
// and only the padding differs.
TEST(PacketCodecTest, FillsThePaddingWithRandomBytes) {
    PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
    const Bytes payload{5, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
    const Bytes a = encodeOne(encoder, payload, 0);
    const Bytes b = encodeOne(encoder, payload, 1);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 5 + static_cast<std::ptrdiff_t>(payload.size()), b.begin()));
    EXPECT_NE(a, b);
}

// ---------------------------------------------------------------------------------------------
// Independent packets

// Packets built by make_packet_vectors.py with python3-cryptography: with the script's padding
// our encoder produces the same bytes, and our decoder reads the script's packets, all in one read.
TEST(PacketCodecTest, MatchesPacketsBuiltByAnIndependentImplementation) {
    for (const auto& v : loadVectors("packets.txt")) {
        SCOPED_TRACE(v.where() + " " + v.text("cipher") + " " + v.text("mac"));
        const Suite suite{v.text("cipher"), v.text("mac"), ""};
        Keys keys;
        keys.iv = v.bytes("iv");
        keys.key = v.bytes("key");
        keys.macKey = v.bytes("mackey");
        auto random = std::make_unique<FixedRandom>();
        const std::size_t count = v.number("count");
        for (std::size_t i = 0; i < count; ++i)
            random->queue(v.bytes("padding" + std::to_string(i)));
        PacketEncoder encoder(std::move(random));
        PacketDecoder decoder(kMaximum);
        keyEncoder(encoder, suite, keys);
        keyDecoder(decoder, suite, keys);

        Bytes theirs;
        std::vector<Bytes> payloads;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            const auto sequence = static_cast<std::uint32_t>(v.number("seq" + n));
            payloads.push_back(v.bytes("payload" + n));
            const Bytes expected = v.bytes("out" + n);
            EXPECT_EQ(hex(encodeOne(encoder, payloads.back(), sequence)), hex(expected)) << "packet " << i;
            theirs.insert(theirs.end(), expected.begin(), expected.end());
        }

        // The decoder is handed each packet's own sequence number, which here is not consecutive.
        ByteBuffer buffer(theirs.size());
        buffer.put(theirs);
        buffer.flip();
        for (std::size_t i = 0; i < count; ++i) {
            const auto sequence = static_cast<std::uint32_t>(v.number("seq" + std::to_string(i)));
            bool complete = false;
            while (!complete && decoder.canProgress(buffer.remaining()))
                complete = decoder.decodeStep(buffer, sequence, kMaximum);
            ASSERT_TRUE(complete) << "packet " << i;
            EXPECT_TRUE(std::ranges::equal(decoder.payload(), payloads[i])) << "packet " << i;
        }
        EXPECT_FALSE(buffer.hasRemaining());
    }
}

// ---------------------------------------------------------------------------------------------
// Compression and buffers

// A small packet may not inflate beyond the decoder's maximum packet length.
TEST(PacketCodecTest, BoundsWhatAPacketMayInflateTo) {
    const Suite suite{"", "", "zlib"};
    PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
    PacketDecoder decoder(1000);
    keyEncoder(encoder, suite);
    keyDecoder(decoder, suite);
    Reader reader(decoder, 0, 1000);
    const Bytes fits(900, 0);
    EXPECT_EQ(reader.read(encodeOne(encoder, fits, 0)).size(), 1u);
    const Bytes bomb = encodeOne(encoder, Bytes(5000, 0), 1);
    ASSERT_LT(bomb.size(), 100u);
    EXPECT_EQ(failureText(decodeFailure(decoder, bomb, 1, 1000)), "Failed to uncompress.");
}

// encode appends behind what the caller's buffer holds, and a failure leaves the buffer as it was.
TEST(PacketCodecTest, AppendsToTheCallersBufferAndLeavesItIntactOnFailure) {
    PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
    Bytes out{1, 2, 3};
    const std::size_t written = encoder.encode(Bytes{2}, 0, out);
    EXPECT_EQ(out.size(), 3 + written);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));

    // A cipher that was never keyed fails inside encode.
    encoder.setCipher(manager().supportedSsh2CiphersCS().getInstance("aes128-gcm@openssh.com"));
    const Bytes before = out;
    EXPECT_ANY_THROW(encoder.encode(Bytes{2}, 1, out));
    EXPECT_EQ(out, before);
}

// Framing into a room (a socket's buffer), the payload given as a head and a body apart (as
// channel data gives it), gives packets the decoder reads like any other and leaves what follows
// them alone; a room short of maximumPacketSize is refused before the compression stream takes
// the payload, so the stream goes on undisturbed.
TEST(PacketCodecTest, FramesIntoARoomWithoutTouchingWhatFollows) {
    std::mt19937 rng(23);
    const std::vector<Bytes> payloads = {randomBytes(1, rng), randomBytes(32768, rng), Bytes(5000, 0x41)};
    for (const Suite& suite : {Suite{"aes128-gcm@openssh.com", "", ""}, Suite{"chacha20-poly1305@openssh.com", "", ""},
                               Suite{"aes256-ctr", "hmac-sha2-256-etm@openssh.com", "zlib"}}) {
        SCOPED_TRACE(describe(suite));
        PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
        PacketDecoder decoder(kMaximum);
        keyEncoder(encoder, suite);
        keyDecoder(decoder, suite);
        Reader reader(decoder);
        std::uint32_t sequence = 0;
        for (const Bytes& payload : payloads) {
            const auto head = std::span(payload).first(std::min<std::size_t>(9, payload.size()));
            const auto body = std::span(payload).subspan(head.size());
            Bytes room(encoder.maximumPacketSize(payload.size()) + 8, 0xEE);
            EXPECT_THROW(encoder.encode(head, body, sequence, std::span(room).first(room.size() - 9)),
                         platform::IllegalArgumentException);
            const std::size_t written = encoder.encode(head, body, sequence++, std::span(room));
            EXPECT_TRUE(std::all_of(room.begin() + static_cast<std::ptrdiff_t>(written), room.end(),
                                    [](std::uint8_t b) { return b == 0xEE; }));
            const auto received = reader.read(std::span(room).first(written));
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(received[0] == payload);
        }
    }
}

// maximumPacketSize bounds every packet, for any components installed later too, so a buffer
// sized from it once never needs to grow.
TEST(PacketCodecTest, SizesBuffersForAnyLaterComponents) {
    PacketEncoder fresh(std::make_unique<common::ssh::components::SecureRandom>());
    std::mt19937 rng(17);
    const Bytes payload = randomBytes(32768, rng);  // incompressible: zlib can only add
    const std::size_t bound = fresh.maximumPacketSize(payload.size());
    for (const Suite& suite :
         {Suite{"aes256-ctr", "hmac-sha2-512", "zlib"}, Suite{"aes256-cbc", "hmac-sha2-512-etm@openssh.com", "zlib"},
          Suite{"chacha20-poly1305@openssh.com", "", "zlib"}, Suite{"aes128-gcm@openssh.com", "", "zlib"}}) {
        SCOPED_TRACE(describe(suite));
        PacketEncoder encoder(std::make_unique<common::ssh::components::SecureRandom>());
        keyEncoder(encoder, suite);
        Bytes out;
        EXPECT_LE(encoder.encode(payload, 0, out), bound);
    }
}

}  // namespace
}  // namespace brenlow::ssh
