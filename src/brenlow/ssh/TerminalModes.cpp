#include "brenlow/ssh/TerminalModes.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "common/logger/Log.h"
#include "common/util/ByteArrayWriter.h"
#include "platform/Errors.h"

namespace brenlow::ssh {

namespace {

using Mode = TerminalModes::Mode;

struct ModeName {
    Mode mode;
    std::string_view name;
};

#define TERMINAL_MODE(m) \
    ModeName {           \
        Mode::m, #m      \
    }
constexpr std::array<ModeName, 56> kModes{
    TERMINAL_MODE(VINTR),   TERMINAL_MODE(VQUIT),    TERMINAL_MODE(VERASE),        TERMINAL_MODE(VKILL),
    TERMINAL_MODE(VEOF),    TERMINAL_MODE(VEOL),     TERMINAL_MODE(VEOL2),         TERMINAL_MODE(VSTART),
    TERMINAL_MODE(VSTOP),   TERMINAL_MODE(VSUSP),    TERMINAL_MODE(VDSUSP),        TERMINAL_MODE(VREPRINT),
    TERMINAL_MODE(VWERASE), TERMINAL_MODE(VLNEXT),   TERMINAL_MODE(VFLUSH),        TERMINAL_MODE(VSWITCH),
    TERMINAL_MODE(VSTATUS), TERMINAL_MODE(VDISCARD), TERMINAL_MODE(IGNPAR),        TERMINAL_MODE(PARMRK),
    TERMINAL_MODE(INPCK),   TERMINAL_MODE(ISTRIP),   TERMINAL_MODE(INLCR),         TERMINAL_MODE(IGNCR),
    TERMINAL_MODE(ICRNL),   TERMINAL_MODE(IUCLC),    TERMINAL_MODE(IXON),          TERMINAL_MODE(IXANY),
    TERMINAL_MODE(IXOFF),   TERMINAL_MODE(IMAXBEL),  TERMINAL_MODE(IUTF8),         TERMINAL_MODE(ISIG),
    TERMINAL_MODE(ICANON),  TERMINAL_MODE(XCASE),    TERMINAL_MODE(ECHO),          TERMINAL_MODE(ECHOE),
    TERMINAL_MODE(ECHOK),   TERMINAL_MODE(ECHONL),   TERMINAL_MODE(NOFLSH),        TERMINAL_MODE(TOSTOP),
    TERMINAL_MODE(IEXTEN),  TERMINAL_MODE(ECHOCTL),  TERMINAL_MODE(ECHOKE),        TERMINAL_MODE(PENDIN),
    TERMINAL_MODE(OPOST),   TERMINAL_MODE(OLCUC),    TERMINAL_MODE(ONLCR),         TERMINAL_MODE(OCRNL),
    TERMINAL_MODE(ONOCR),   TERMINAL_MODE(ONLRET),   TERMINAL_MODE(CS7),           TERMINAL_MODE(CS8),
    TERMINAL_MODE(PARENB),  TERMINAL_MODE(PARODD),   TERMINAL_MODE(TTY_OP_ISPEED), TERMINAL_MODE(TTY_OP_OSPEED),
};
#undef TERMINAL_MODE

constexpr std::array<Mode, 56> kValues = [] {
    std::array<Mode, 56> values{};
    for (std::size_t i = 0; i < kModes.size(); ++i)
        values[i] = kModes[i].mode;
    return values;
}();

const ModeName* lookup(int opcode) noexcept {
    for (const auto& m : kModes)
        if (static_cast<int>(m.mode) == opcode) return &m;
    return nullptr;
}

std::string hex(std::uint32_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), digits[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return out;
}

}  // namespace

Mode TerminalModes::fromMode(int opcode) {
    if (const auto* m = lookup(opcode)) return m->mode;
    throw platform::IllegalStateException(std::to_string(opcode));
}

std::span<const Mode> TerminalModes::values() noexcept {
    return kValues;
}

std::string_view TerminalModes::name(Mode mode) noexcept {
    const auto* m = lookup(static_cast<int>(mode));
    return m != nullptr ? m->name : std::string_view("UNKNOWN");
}

TerminalModes::TerminalModesBuilder& TerminalModes::TerminalModesBuilder::withMode(Mode mode, std::uint32_t value) {
    if (common::logger::Log::isDebugEnabled()) {
        std::string padded(name(mode));
        if (padded.size() < 13) padded.resize(13, ' ');
        common::logger::Log::debug("{}: 0x{}", padded, hex(value));
    }
    auto it = std::find_if(modes_.begin(), modes_.end(), [mode](const auto& p) { return p.first == mode; });
    if (it != modes_.end())
        it->second = value;
    else
        modes_.emplace_back(mode, value);
    return *this;
}

TerminalModes::TerminalModesBuilder& TerminalModes::TerminalModesBuilder::read(common::util::ByteArrayReader& reader) {
    for (;;) {
        const int opcode = reader.read();
        if (opcode < 0 || opcode == TTY_OP_END) return *this;
        const Mode mode = fromMode(opcode);
        std::uint32_t value;
        try {
            value = reader.readInt();
        } catch (const platform::IOException&) {
            throw platform::Exception("Terminal mode " + std::string(name(mode)) + " has a truncated value",
                                      std::current_exception());
        }
        withMode(mode, value);
    }
}

TerminalModes::TerminalModesBuilder& TerminalModes::TerminalModesBuilder::fromBytes(
    std::span<const std::uint8_t> bytes) {
    common::util::ByteArrayReader reader(bytes);
    return read(reader);
}

TerminalModes::TerminalModes(const TerminalModesBuilder& builder) : modes_(builder.getModes()) {}

bool TerminalModes::contains(Mode mode) const noexcept {
    return std::any_of(modes_.begin(), modes_.end(), [mode](const auto& p) { return p.first == mode; });
}

std::uint32_t TerminalModes::get(Mode mode) const {
    for (const auto& [m, v] : modes_)
        if (m == mode) return v;
    throw platform::IllegalArgumentException("Terminal mode " + std::string(name(mode)) + " is not set");
}

std::vector<std::uint8_t> TerminalModes::toBytes() const {
    common::util::ByteArrayWriter writer(modes_.size() * 5 + 1);
    for (const auto& [m, v] : modes_) {
        writer.write(static_cast<std::uint8_t>(m));
        writer.writeInt(static_cast<std::int64_t>(v));
    }
    writer.write(TTY_OP_END);
    return writer.toByteArray();
}

}  // namespace brenlow::ssh
