#pragma once
// JSON-RPC 2.0 messages as MCP carries them: one JSON object per message, ids that are strings
// or integers, and the standard error codes.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mcp::framework {

// Member order matters to readers of our output, so every message keeps insertion order.
using Json = nlohmann::ordered_json;

namespace JsonRpc {
inline constexpr std::string_view VERSION = "2.0";
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
// MCP's code for a resource URI the server does not know.
inline constexpr int RESOURCE_NOT_FOUND = -32002;

Json result(const Json& id, Json result);
// An error response; `id` is null where the request's id could not be read.
Json error(const Json& id, int code, std::string_view message);
Json notification(std::string_view method, Json params);
// True for the id forms MCP allows: a string or an integral number.
bool isValidId(const Json& id);
// True for a request: an object with a method and an id member.
bool isRequest(const Json& message);

// Deepest nesting of arrays and objects accepted in a message; deeper ones are refused before
// parsing, so nothing downstream recurses without bound.
inline constexpr std::size_t MAX_NESTING = 512;
// Most members one object of a message may hold; a message with more is refused.
inline constexpr std::size_t MAX_OBJECT_MEMBERS = 10'000;
}  // namespace JsonRpc

// A request that is answered with a JSON-RPC error instead of a result. The message goes to the
// peer, so it never holds secrets.
class JsonRpcException : public std::runtime_error {
public:
    JsonRpcException(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

namespace JsonRpc {
// Parses one inbound message text in time linear in its size, keeping the members' order (a
// repeated member keeps its first place and its last value). Throws JsonRpcException with
// PARSE_ERROR for text that is not JSON and INVALID_REQUEST for nesting deeper than MAX_NESTING
// or an object of more than MAX_OBJECT_MEMBERS members.
Json parse(std::string_view text);
}  // namespace JsonRpc

}  // namespace mcp::framework
