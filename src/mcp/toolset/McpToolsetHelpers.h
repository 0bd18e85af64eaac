#pragma once
// The toolbox every MCP tool of ours is written with: tool definitions from schema text, the two
// result shapes, typed argument readers with fixed defaults and messages, and the request trace
// on standard error with secret-looking values masked.
//
// All functions are stateless and may be called from any thread. Argument failures are
// platform::IllegalArgumentException, with the message the agent sees (after "<tool> failed: "
// where the handler catches them).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/framework/McpServer.h"

namespace mcp::toolset {

using framework::Json;

class McpToolsetHelpers {
public:
    McpToolsetHelpers() = delete;

    // Throws what jsonSchema throws.
    static framework::Tool tool(const std::string& name, const std::string& description, std::string_view schemaJson);
    // The six input-schema members (type, properties, required, additionalProperties, $defs,
    // definitions) taken from the schema text; every other member is dropped.
    static Json jsonSchema(std::string_view schemaJson);

    static framework::CallToolResult ok(const Json& result);
    static framework::CallToolResult error(const std::string& message);
    // The handler-failure form: "<tool> failed: " and the failure's message, "null" without one.
    static framework::CallToolResult failure(std::string_view tool, const std::exception& failure);
    // The value in our pretty JSON layout ("name" : value, arrays on one line, "{ }" when empty).
    static std::string asJson(const Json& value);

    // The call's arguments, or an empty object; traces the call first.
    static Json toolArgs(const framework::CallToolRequest& request);
    // Each reader names the argument and what it takes when the value is not of its type.
    // A text: anything else (a number, a flag, a list or map) fails with "Argument must be a
    // string: <name>".
    static std::optional<std::string> stringArg(const Json& args, const std::string& name, bool required);
    // An optional text where an id may come as a JSON integer too (owner and group): the integer
    // gives its decimal text; anything else fails as for stringArg.
    static std::optional<std::string> idArg(const Json& args, const std::string& name);
    // An integer: a JSON number without a fraction (22.0 counts) or a text of decimal digits with
    // an optional sign ("2222"); absent, null or blank text gives the default unchecked. Anything
    // else, and a value outside [min, max] as sent (before any narrowing, so 1e300 and 2^32 + 1
    // are refused rather than cut), fails with "<name> must be an integer between <min> and
    // <max>"; intArg and longArg take the whole width of their type. With min the type's lowest
    // value, lower values saturate there and the failure reads "<name> must be an integer of at
    // most <max>".
    static std::int32_t intArg(const Json& args, const std::string& name, std::int32_t defaultValue);
    static std::int64_t longArg(const Json& args, const std::string& name, std::int64_t defaultValue);
    static std::int32_t intArgInRange(const Json& args, const std::string& name, std::int32_t defaultValue,
                                      std::int32_t min, std::int32_t max);
    static std::int64_t longArgInRange(const Json& args, const std::string& name, std::int64_t defaultValue,
                                       std::int64_t min, std::int64_t max);
    // A flag: a JSON boolean or the text "true" or "false" in any letter case; absent or null
    // gives the default; anything else fails with "<name> must be true or false".
    static bool boolArg(const Json& args, const std::string& name, bool defaultValue);
    static Json mapArg(const Json& args, const std::string& name);
    static std::string defaultString(const std::optional<std::string>& value, const std::string& fallback);
    // A local path as an agent writes it: "~" and a leading "~/" mean the home directory, and a
    // relative path is taken from the home directory too, so every tool reads it the same way
    // whatever the program's working directory. An absolute path is returned unchanged.
    static std::string localPath(const std::string& path);

    // Writes one trace record to standard error when tracing is on; never fails the call.
    static void debugToolRequest(const framework::CallToolRequest& request, const Json& args);
    // A copy with the value of every secret-looking member masked, at every depth.
    static Json redacted(const Json& map);
    static bool isSensitiveKey(std::optional<std::string_view> name);

    // Schema member conversions, each taking the member's value (null when absent).
    static std::optional<std::string> asString(const Json& value);
    static std::optional<bool> asBoolean(const Json& value);
    static Json asMap(const Json& value);
    static Json asStringList(const Json& value);

    // The process-wide switches, set once by the tool set's registration before calls arrive.
    static void setRequestTracing(bool on);
    static void setStdioTransport(bool stdio);

    static constexpr std::string_view REDACTED = "<redacted>";
};

}  // namespace mcp::toolset
