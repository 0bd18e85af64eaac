#pragma once
// The decoded terminal modes of a "pty-req" (RFC 4254 sections 6.2 and 8, IUTF8 from RFC 8160):
// an insertion-ordered set of mode and uint32 value pairs. Built through TerminalModesBuilder,
// which decodes the wire string; a TerminalModes is an immutable snapshot of a builder.
// Values of both types are used by one thread at a time.
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/util/ByteArrayReader.h"

namespace brenlow::ssh {

class TerminalModes {
public:
    // Each member's value is its opcode. TTY_OP_END (0) has no member: it only ends a string.
    enum class Mode : std::uint8_t {
        VINTR = 1,
        VQUIT = 2,
        VERASE = 3,
        VKILL = 4,
        VEOF = 5,
        VEOL = 6,
        VEOL2 = 7,
        VSTART = 8,
        VSTOP = 9,
        VSUSP = 10,
        VDSUSP = 11,
        VREPRINT = 12,
        VWERASE = 13,
        VLNEXT = 14,
        VFLUSH = 15,
        VSWITCH = 16,
        VSTATUS = 17,
        VDISCARD = 18,
        IGNPAR = 30,
        PARMRK = 31,
        INPCK = 32,
        ISTRIP = 33,
        INLCR = 34,
        IGNCR = 35,
        ICRNL = 36,
        IUCLC = 37,
        IXON = 38,
        IXANY = 39,
        IXOFF = 40,
        IMAXBEL = 41,
        IUTF8 = 42,
        ISIG = 50,
        ICANON = 51,
        XCASE = 52,
        ECHO = 53,
        ECHOE = 54,
        ECHOK = 55,
        ECHONL = 56,
        NOFLSH = 57,
        TOSTOP = 58,
        IEXTEN = 59,
        ECHOCTL = 60,
        ECHOKE = 61,
        PENDIN = 62,
        OPOST = 70,
        OLCUC = 71,
        ONLCR = 72,
        OCRNL = 73,
        ONOCR = 74,
        ONLRET = 75,
        CS7 = 90,
        CS8 = 91,
        PARENB = 92,
        PARODD = 93,
        TTY_OP_ISPEED = 128,
        TTY_OP_OSPEED = 129,
    };
    static constexpr std::uint8_t TTY_OP_END = 0;

    // The member for an opcode; platform::IllegalStateException whose message is the opcode in
    // decimal ("20") when it has none.
    static Mode fromMode(int opcode);
    // All 56 members in declaration order.
    static std::span<const Mode> values() noexcept;
    // The member's name as declared ("VSWITCH", "TTY_OP_ISPEED").
    static std::string_view name(Mode mode) noexcept;
    static int opcode(Mode mode) noexcept { return static_cast<int>(mode); }

    class TerminalModesBuilder {
    public:
        // Logs the pair at DEBUG and stores it; a mode seen before keeps its first position and
        // takes the new value.
        TerminalModesBuilder& withMode(Mode mode, std::uint32_t value);
        // Decodes opcode and value pairs from the reader's position until TTY_OP_END or the end of
        // the data. An opcode without member throws fromMode's failure; a value cut short throws
        // platform::Exception carrying the reader's EOFException as cause. Pairs stored before a
        // failure stay.
        TerminalModesBuilder& read(common::util::ByteArrayReader& reader);
        TerminalModesBuilder& fromBytes(std::span<const std::uint8_t> bytes);
        const std::vector<std::pair<Mode, std::uint32_t>>& getModes() const noexcept { return modes_; }

    private:
        // Linear lookups: a string holds a few dozen modes at most.
        std::vector<std::pair<Mode, std::uint32_t>> modes_;
    };

    // Copies the builder's pairs; later changes to the builder do not reach this value.
    explicit TerminalModes(const TerminalModesBuilder& builder);

    // In order of first appearance.
    const std::vector<std::pair<Mode, std::uint32_t>>& getModes() const noexcept { return modes_; }
    bool contains(Mode mode) const noexcept;
    // The value of a mode; platform::IllegalArgumentException when it is not set.
    std::uint32_t get(Mode mode) const;
    // The wire string: each pair as opcode byte and uint32, then TTY_OP_END.
    std::vector<std::uint8_t> toBytes() const;

private:
    std::vector<std::pair<Mode, std::uint32_t>> modes_;
};

}  // namespace brenlow::ssh
