#include "mcp/framework/JsonRpc.h"

#include <string>

namespace mcp::framework::JsonRpc {
namespace {

// Nesting depth of arrays and objects outside strings, stopping early once past `limit`.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Json result(const Json& id, Json result) {
    Json message = Json::object();
    message["jsonrpc"] = VERSION;
    message["id"] = id;
    message["result"] = std::move(result);
    return message;
}

Json error(const Json& id, int code, std::string_view message) {
    Json reply = Json::object();
    reply["jsonrpc"] = VERSION;
    reply["id"] = id;
    reply["error"] = Json{{"code", code}, {"message", message}};
    return reply;
}

Json notification(std::string_view method, Json params) {
    Json message = Json::object();
    message["jsonrpc"] = VERSION;
    message["method"] = method;
    if (!params.is_null()) message["params"] = std::move(params);
    return message;
}

bool isValidId(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

bool isRequest(const Json& message) {
    return message.is_object() && message.contains("method") && message.contains("id");
}

Json parse(std::string_view text) {
    if (nestingDepth(text, MAX_NESTING) > MAX_NESTING)
        throw JsonRpcException(INVALID_REQUEST,
                               "Invalid Request: nested deeper than " + std::to_string(MAX_NESTING) + " levels");
    try {
        return Json::parse(text);
    } catch (const Json::exception& e) {
        // Not only syntax: a number beyond a double's range is refused as out_of_range.
        throw JsonRpcException(PARSE_ERROR, std::string("Parse error: ") + e.what());
    }
}

}  // namespace mcp::framework::JsonRpc
