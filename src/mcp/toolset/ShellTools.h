#pragma once
// What the shell tools share with other areas: the non-blocking read of a channel stream, the
// UTF-8 boundary rule shell_read holds text back by, and the result body of a finished expect
// command.
//
// Threads: all of these run on the caller's thread, take no lock of their own and never wait.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"
#include "mcp/framework/JsonRpc.h"

namespace client::shell {
class ShellProcess;
}

namespace mcp::toolset {

// Takes at most max(1, maxBytes) of the bytes the stream holds now; empty when it holds none,
// which is also the answer at its end. IOException "Stream closed." from a stream closed here.
std::vector<std::uint8_t> readAvailable(brenlow::ssh::ChannelNG::ChannelInputStream& stream, std::int32_t maxBytes);

// The length of the UTF-8 sequence cut off at the end of the bytes: the trailing bytes that begin
// a valid multi-byte character without completing it; 0 when the bytes end on a boundary or end
// in bytes that no more input could make valid.
std::size_t incompleteUtf8Tail(std::span<const std::uint8_t> bytes);

// {expectShellHandle, active, exitCode, succeeded, output} of the process, in that order: exitCode
// is -2147483648 while none has been read, and output is trimmed of white space at both ends.
framework::Json shellProcessPayload(const std::string& expectShellHandle, client::shell::ShellProcess& process);

}  // namespace mcp::toolset
