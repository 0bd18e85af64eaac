// The encoded terminal modes of a "pty-req", decoded and encoded again.
#include <cstdint>

#include "FuzzSupport.h"
#include "brenlow/ssh/TerminalModes.h"
#include "platform/Errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::DiscardingLog log;
    brenlow::ssh::TerminalModes::TerminalModesBuilder builder;
    try {
        builder.fromBytes({data, size});
    } catch (const platform::Exception&) {
        // An opcode without a mode (IllegalStateException) or a value cut short; expected.
    }
    const brenlow::ssh::TerminalModes modes(builder);
    modes.toBytes();
    return 0;
}
