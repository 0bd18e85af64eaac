#pragma once
// ssh_exec's stream readers. Each reads one output stream of a session channel to its end and
// keeps its first and last bytes within fixed limits, dropping the middle: a command with endless
// output costs bounded memory, and since reading goes on to the end the command is never stalled
// on a full window.
//
// Threads: a drain runs on the thread that calls it and blocks it; the buffer belongs to that
// thread until the drain returns.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brenlow/ssh/ChannelNG.h"

namespace client {
class SessionChannelNG;
}

namespace mcp::toolset {

// The head and the tail of a byte stream: the first headLimit bytes, then the last tailLimit of
// the rest, and the count of the bytes in between that were dropped.
class HeadTailBuffer {
public:
    HeadTailBuffer(std::size_t headLimit, std::size_t tailLimit);

    void append(std::span<const std::uint8_t> bytes);
    const std::vector<std::uint8_t>& head() const noexcept { return head_; }
    // The kept tail in stream order.
    std::vector<std::uint8_t> tail() const;
    std::uint64_t droppedBytes() const noexcept { return dropped_; }
    // The whole stream when nothing was dropped: head then tail.
    std::vector<std::uint8_t> bytes() const;
    // The kept bytes decoded in the character set, with "\n[... N bytes dropped ...]\n" where the
    // middle was cut. Throws what platform::decodeCharset throws.
    std::string decode(std::string_view charset) const;

private:
    std::size_t headLimit_;
    std::size_t tailLimit_;
    std::vector<std::uint8_t> head_;
    // A ring of at most tailLimit_ bytes; tailStart_ is the oldest.
    std::vector<std::uint8_t> ring_;
    std::size_t tailStart_ = 0;
    std::uint64_t dropped_ = 0;
};

// What ssh_exec keeps of each stream: 1 MiB in all, so both streams together, written twice in
// the answer (text and structured content), stay inside what an MCP client's reader takes.
inline constexpr std::size_t EXEC_HEAD_LIMIT = std::size_t{1} << 19;
inline constexpr std::size_t EXEC_TAIL_LIMIT = std::size_t{1} << 19;

// Reads the stream until its end (the peer's EOF, or the channel's close) into the buffer. A read
// failure passes unchanged.
void drainStream(brenlow::ssh::ChannelNG::ChannelInputStream& stream, HeadTailBuffer& into);
// The stdout and stderr drain tasks: the session's data stream, or its extended-data stream.
HeadTailBuffer drainStdout(client::SessionChannelNG& session, std::size_t headLimit = EXEC_HEAD_LIMIT,
                           std::size_t tailLimit = EXEC_TAIL_LIMIT);
HeadTailBuffer drainStderr(client::SessionChannelNG& session, std::size_t headLimit = EXEC_HEAD_LIMIT,
                           std::size_t tailLimit = EXEC_TAIL_LIMIT);

// The signal name of AbstractSessionChannel::getExitSignal's text ("Signal=KILL CoreDump=false
// Message=" gives "KILL"); empty when the text holds none.
std::string exitSignalName(std::string_view exitSignalText);

}  // namespace mcp::toolset
