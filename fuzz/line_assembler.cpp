// The stdio line cutter over a stream that arrives in reads of any size: the first byte picks the
// line limit (1 to 64 characters), a piece gives the read sizes (each byte one read of 1 to 256
// bytes, repeated as needed), and the rest is the stream. The lines and refusals must be the same
// as when the stream comes in one read, and as when it comes one byte at a time; a difference
// aborts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "mcp/framework/LineAssembler.h"

using mcp::framework::LineAssembler;

namespace {

std::vector<std::string> assemble(std::size_t limit, const std::vector<std::string_view>& reads) {
    std::vector<std::string> events;
    // A refusal is marked by a string no line can be: lines never hold an LF.
    LineAssembler assembler(
        limit, [&](std::string_view line) { events.emplace_back(line); }, [&] { events.emplace_back("\n"); });
    for (std::string_view read : reads)
        assembler.feed(read);
    assembler.finish();
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Pieces pieces(data, size);
    const std::size_t limit = 1 + pieces.byte() % 64;
    const std::span<const std::uint8_t> sizes = pieces.piece();
    const std::string_view stream = pieces.restText();

    const std::vector<std::string> whole = assemble(limit, {stream});

    std::vector<std::string_view> reads;
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        const std::size_t n = sizes.empty() ? 1 : 1 + sizes[i % sizes.size()];
        reads.push_back(stream.substr(at, n));
        at += n;
    }
    if (assemble(limit, reads) != whole) std::abort();

    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i)
        bytes.push_back(stream.substr(i, 1));
    if (assemble(limit, bytes) != whole) std::abort();
    return 0;
}
