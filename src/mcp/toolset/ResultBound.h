#pragma once
// The bound on the size of a tool's answer. An answer travels as one JSON-RPC message that holds
// the result twice, as the pretty text and as the structured content, and an MCP client closes
// the whole connection on a message above its reader's limit (10 MiB for the SDK's stdio client),
// losing every handle with it. So both copies together, as JSON encodes them (six bytes for a
// NUL), stay within MAX_ENCODED_BYTES: where they would not, the longest texts lose their middle
// to the marker "\n[... N bytes dropped ...]\n", and "<member>DroppedBytes" beside each such text
// counts the bytes gone. A reader that can leave bytes for its next call takes fittingPrefix of
// them instead, so nothing is lost.
//
// Threads: stateless; any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "mcp/framework/JsonRpc.h"

namespace mcp::toolset {

class ResultBound {
public:
    ResultBound() = delete;

    static constexpr std::size_t MAX_ENCODED_BYTES = std::size_t{4} << 20;

    // The bytes the two copies of the ok answer of `result`, whose pretty text is `text`, take
    // in a message.
    static std::size_t encodedSize(const framework::Json& result, const std::string& text);
    // Cuts the texts of `result` until the two copies of its ok answer fit in `limit`; false when
    // cutting texts cannot get there (a result made of a great many small members).
    static bool fit(framework::Json& result, std::size_t limit = MAX_ENCODED_BYTES);
    // An error answer's message, cut in the middle to fit `limit` encoded bytes.
    static std::string fitMessage(std::string message, std::size_t limit = MAX_ENCODED_BYTES);
    // How many of `bytes` fit in `budget` encoded bytes of both copies once they are a text member
    // of an answer (Base64, or UTF-8 with invalid bytes replaced); never cuts a UTF-8 character.
    static std::size_t fittingPrefix(std::span<const std::uint8_t> bytes, bool base64, std::size_t budget);
    // Sets the list member `member` of `result` to the longest leading part of the `count` items
    // (`item(i)` makes the i-th, called only for those tried) whose ok answer fits in `limit`,
    // measured as encodedSize measures it; returns how many items that is (0 when not even the
    // rest of the result leaves room). For a listing cut to fit.
    static std::size_t fitList(framework::Json& result, const std::string& member, std::size_t count,
                               const std::function<framework::Json(std::size_t)>& item,
                               std::size_t limit = MAX_ENCODED_BYTES);
    // The budget left for one more text member of `result`, which holds it empty now, shared out
    // among `members` such members.
    static std::size_t budgetFor(const framework::Json& result, std::size_t members,
                                 std::size_t limit = MAX_ENCODED_BYTES);
};

}  // namespace mcp::toolset
