#pragma once
// The outgoing half of the binary packet protocol: the direction's cipher, MAC and compression,
// and the framing of one payload into one packet in the format they select.
//
// Not thread-safe: the transport holds its outgoing lock (kexLock) around every call, including
// the setters that install new keys, so the components never change under a packet.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "brenlow/ssh/PacketFormat.h"
#include "common/ssh/components/SecureRandom.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/compression/SshCompression.h"

namespace common::ssh::components::jce {
class ChaCha20Poly1305;
}

namespace brenlow::ssh {

class PacketEncoder {
public:
    // Worst cases over every component this encoder may be given, used by maximumPacketSize so a
    // buffer sized once at creation still fits after any key exchange.
    static constexpr std::size_t MAXIMUM_BLOCK_SIZE = 16;
    static constexpr std::size_t MAXIMUM_MAC_LENGTH = 64;

    // `random` fills the padding; it must not be null (NullPointerException).
    explicit PacketEncoder(std::unique_ptr<common::ssh::components::SecureRandom> random);
    ~PacketEncoder();
    PacketEncoder(const PacketEncoder&) = delete;
    PacketEncoder& operator=(const PacketEncoder&) = delete;

    // Each setter takes a component already initialised for encryption / compression; null
    // removes it. While the cipher has an integrated MAC a separate MAC is not used.
    void setCipher(std::unique_ptr<common::ssh::components::SshCipher> cipher);
    void setMac(std::unique_ptr<common::ssh::components::SshHmac> mac);
    void setCompression(std::unique_ptr<common::ssh::compression::SshCompression> compression);
    common::ssh::components::SshCipher* getCipher() const noexcept { return cipher_.get(); }
    common::ssh::components::SshHmac* getMac() const noexcept { return mac_.get(); }
    common::ssh::compression::SshCompression* getCompression() const noexcept { return compression_.get(); }

    // Appends to `out` one binary packet carrying `payload` (message number first) under packet
    // sequence number `sequenceNo`, and returns the bytes appended, MAC or tag included. `out`
    // keeps its capacity, so a caller that reuses it allocates nothing per packet; `payload` must
    // not lie inside `out`. A failure (component failure, payload too large) leaves `out` as it
    // was. The compression stream has consumed the payload by then, so the connection must end.
    std::size_t encode(std::span<const std::uint8_t> payload, std::uint32_t sequenceNo, std::vector<std::uint8_t>& out);
    // The same for the payload `head` followed by `body`, which need not lie together: a
    // message's bulk bytes are then copied once, into the packet itself.
    std::size_t encode(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, std::uint32_t sequenceNo,
                       std::vector<std::uint8_t>& out);
    // The same into the start of `out`, which must hold maximumPacketSize(head.size() +
    // body.size()) bytes (platform::IllegalArgumentException, with nothing consumed, otherwise);
    // what follows the packet in `out` is left as it was. Lets the caller frame straight into a
    // socket's buffer.
    std::size_t encode(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, std::uint32_t sequenceNo,
                       std::span<std::uint8_t> out);

    // The most bytes encode can append for a payload of `payloadLength` bytes with any components
    // (length field, padding byte, padding, MAC or tag, compression expansion).
    std::size_t maximumPacketSize(std::size_t payloadLength) const;

private:
    using Format = PacketFormat;

    // The lengths of one packet around `dataLength` bytes of (compressed) payload.
    struct Framing {
        std::size_t dataLength = 0;
        std::size_t padding = 0;
        std::size_t packetLength = 0;
        std::size_t tagLength = 0;
        std::size_t macLength = 0;
        std::size_t total = 0;
    };

    void selectFormat() noexcept;
    Framing frame(std::size_t dataLength) const;
    // The length field and the padding length byte at `at`.
    void writeHeader(std::uint8_t* at, const Framing& f, std::uint32_t sequenceNo);
    // Padding, MAC or tag and encryption over a packet whose header and data are in place.
    void seal(std::span<std::uint8_t> packet, const Framing& f, std::uint32_t sequenceNo);
    // The compressed payload of head + body.
    std::span<const std::uint8_t> compressed(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
    // Fills `out` from padding_, drawing a new run from random_ when it is used up: one call to
    // the random source per run rather than one per packet, each of which costs the source a
    // lock and a system call.
    void fillPadding(std::span<std::uint8_t> out);

    std::unique_ptr<common::ssh::components::SecureRandom> random_;
    static constexpr std::size_t PADDING_RUN = 4096;
    std::array<std::uint8_t, PADDING_RUN> padding_{};
    std::size_t paddingUsed_ = PADDING_RUN;  // none of padding_ is fresh yet
    std::unique_ptr<common::ssh::components::SshCipher> cipher_;
    std::unique_ptr<common::ssh::components::SshHmac> mac_;
    std::unique_ptr<common::ssh::compression::SshCompression> compression_;
    std::vector<std::uint8_t> joined_;  // a split payload put together for the compression stream
    // cipher_ itself when it is the chacha20-poly1305 cipher, whose length field has its own key.
    common::ssh::components::jce::ChaCha20Poly1305* chacha_ = nullptr;
    Format format_ = Format::ORIGINAL;
    bool integratedMac_ = false;
    std::size_t blockSize_ = 8;
};

}  // namespace brenlow::ssh
