#include "mcp/toolset/McpToolsetHelpers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "mcp/toolset/ResultBound.h"
#include "platform/Console.h"
#include "platform/Environment.h"
#include "platform/Errors.h"

namespace mcp::toolset {
namespace {

using platform::IllegalArgumentException;

std::atomic<bool> tracing{false};
std::atomic<bool> stdioTransport{false};

// The line separator of the pretty form and of trace records on this system.
constexpr std::string_view LINE_SEPARATOR = "\n";
// Deeper values are not walked: the framework refuses such messages, and a value built in
// process must not be able to exhaust the stack either.
constexpr std::size_t MAX_DEPTH = 512;

struct TooDeep {};

const Json& member(const Json& object, const std::string& name) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(name);
    return it == object.end() ? null : *it;
}

bool isBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string numberText(const Json& value) {
    return value.dump();
}

// The plain text form: text unchanged, maps as {name=value, ...}, lists as [a, b].
void appendText(std::string& out, const Json& value, std::size_t depth) {
    if (depth > MAX_DEPTH) throw TooDeep{};
    switch (value.type()) {
        case Json::value_t::string:
            out += value.get_ref<const std::string&>();
            return;
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [name, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += name;
                out += '=';
                appendText(out, item, depth + 1);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ", ";
                first = false;
                appendText(out, item, depth + 1);
            }
            out += ']';
            return;
        }
        case Json::value_t::null:
            out += "null";
            return;
        default:
            out += numberText(value);
            return;
    }
}

std::string textForm(const Json& value) {
    std::string out;
    appendText(out, value, 0);
    return out;
}

// For the trace, where a failure must not reach the call.
std::string traceText(const Json& value) {
    try {
        return textForm(value);
    } catch (const TooDeep&) {
        return "<nested too deeply>";
    }
}

void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HEX[c >> 4];
                    out += HEX[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void appendIndent(std::string& out, std::size_t level) {
    out.append(level * 2, ' ');
}

// `level` is the object nesting level; arrays do not open one.
void appendPretty(std::string& out, const Json& value, std::size_t level, std::size_t depth) {
    if (depth > MAX_DEPTH) throw TooDeep{};
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{ }";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [name, item] : value.items()) {
                if (!first) out += ',';
                first = false;
                out += LINE_SEPARATOR;
                appendIndent(out, level + 1);
                appendQuoted(out, name);
                out += " : ";
                appendPretty(out, item, level + 1, depth + 1);
            }
            out += LINE_SEPARATOR;
            appendIndent(out, level);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[ ]";
                return;
            }
            out += "[ ";
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ", ";
                first = false;
                appendPretty(out, item, level, depth + 1);
            }
            out += " ]";
            return;
        }
        case Json::value_t::string:
            appendQuoted(out, value.get_ref<const std::string&>());
            return;
        default:
            out += numberText(value);
            return;
    }
}

// Digits only, after an optional sign; nothing around them. Values beyond 64 bits are held at
// the nearest infinity, so that they are judged out of range rather than not integers.
std::optional<long double> integerText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    long double value = ec == std::errc() && end == text.data() + text.size()
                            ? static_cast<long double>(magnitude)
                            : std::numeric_limits<long double>::infinity();
    return negative ? -value : value;
}

// The argument's value as sent, before any narrowing, so that the range check sees what the
// caller wrote: absent (or blank text) gives nothing; anything that is not an integer (a
// fraction, other text, a boolean, a list or map) gives NaN, which no range holds.
std::optional<long double> rangeValue(const Json& args, const std::string& name) {
    const Json& value = member(args, name);
    if (value.is_null()) return std::nullopt;
    constexpr long double NOT_AN_INTEGER = std::numeric_limits<long double>::quiet_NaN();
    if (value.is_number_unsigned()) return static_cast<long double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<long double>(value.get<std::int64_t>());
    if (value.is_number_float()) {
        // 22.0 and 1e3 are integers as JSON Schema counts them; 22.5 is not.
        const auto number = static_cast<long double>(value.get<double>());
        return std::trunc(number) == number ? number : NOT_AN_INTEGER;
    }
    if (!value.is_string()) return NOT_AN_INTEGER;
    const std::string& text = value.get_ref<const std::string&>();
    if (isBlank(text)) return std::nullopt;
    return integerText(text).value_or(NOT_AN_INTEGER);
}

// `saturateBelow` serves values the tool clamps itself: those below min are taken as min.
template <typename T>
T rangedArg(const Json& args, const std::string& name, T defaultValue, T min, T max, bool saturateBelow) {
    const std::optional<long double> value = rangeValue(args, name);
    if (!value) return defaultValue;
    if (saturateBelow && *value < static_cast<long double>(min)) return min;
    // NaN fails both comparisons, so it is refused with the rest.
    if (!(*value >= static_cast<long double>(min) && *value <= static_cast<long double>(max))) {
        if (saturateBelow)
            throw IllegalArgumentException(name + " must be an integer of at most " + std::to_string(max));
        throw IllegalArgumentException(name + " must be an integer between " + std::to_string(min) + " and " +
                                       std::to_string(max));
    }
    return static_cast<T>(*value);
}

Json redactedValue(const Json& value, std::size_t depth) {
    if (depth > MAX_DEPTH) return McpToolsetHelpers::REDACTED;
    if (value.is_object()) {
        Json copy = Json::object();
        for (const auto& [name, item] : value.items())
            copy[name] = McpToolsetHelpers::isSensitiveKey(name) ? Json(McpToolsetHelpers::REDACTED)
                                                                 : redactedValue(item, depth + 1);
        return copy;
    }
    if (value.is_array()) {
        Json copy = Json::array();
        for (const Json& item : value)
            copy.push_back(redactedValue(item, depth + 1));
        return copy;
    }
    return value;
}

// Written payloads can hold anything a user types into a shell, passwords included.
bool carriesWrittenData(const std::string& tool) {
    return tool == "shell_write" || tool == "socket_write";
}

Json maskedArguments(const std::string& tool, const Json& args) {
    Json masked = McpToolsetHelpers::redacted(args);
    if (carriesWrittenData(tool) && masked.contains("data")) {
        const Json& data = masked["data"];
        std::size_t length = data.is_string() ? data.get_ref<const std::string&>().size() : traceText(data).size();
        std::string shown = "<";
        shown += std::to_string(length);
        shown += " bytes>";
        masked["data"] = shown;
    }
    return masked;
}

}  // namespace

framework::Tool McpToolsetHelpers::tool(const std::string& name, const std::string& description,
                                        std::string_view schemaJson) {
    return framework::Tool{name, description, jsonSchema(schemaJson)};
}

Json McpToolsetHelpers::jsonSchema(std::string_view schemaJson) {
    Json schema;
    try {
        schema = Json::parse(schemaJson);
    } catch (const Json::parse_error&) {
        throw IllegalArgumentException("Invalid tool schema JSON.", std::current_exception());
    }
    if (!schema.is_object()) throw IllegalArgumentException("Invalid tool schema JSON.");
    // A member the text lacks stays absent: clients see an empty "required" as a statement of its own.
    Json result = Json::object();
    if (auto type = asString(member(schema, "type"))) result["type"] = *type;
    if (const Json& properties = member(schema, "properties"); !properties.is_null())
        result["properties"] = asMap(properties);
    if (const Json& required = member(schema, "required"); !required.is_null())
        result["required"] = asStringList(required);
    if (auto additional = asBoolean(member(schema, "additionalProperties")))
        result["additionalProperties"] = *additional;
    if (const Json& defs = member(schema, "$defs"); !defs.is_null()) result["$defs"] = asMap(defs);
    if (const Json& definitions = member(schema, "definitions"); !definitions.is_null())
        result["definitions"] = asMap(definitions);
    return result;
}

std::optional<std::string> McpToolsetHelpers::asString(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return traceText(value);
}

std::optional<bool> McpToolsetHelpers::asBoolean(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_boolean()) return value.get<bool>();
    return equalsIgnoreCase(traceText(value), "true");
}

Json McpToolsetHelpers::asMap(const Json& value) {
    if (value.is_null()) return Json::object();
    if (!value.is_object()) throw IllegalArgumentException("Schema field must be an object.");
    return value;
}

Json McpToolsetHelpers::asStringList(const Json& value) {
    if (value.is_null()) return Json::array();
    if (!value.is_array()) throw IllegalArgumentException("Schema field must be an array.");
    return value;
}

framework::CallToolResult McpToolsetHelpers::ok(const Json& result) {
    framework::CallToolResult out;
    out.structuredContent = result;
    if (!ResultBound::fit(*out.structuredContent))
        return error("The answer is larger than the " + std::to_string(ResultBound::MAX_ENCODED_BYTES) +
                     " bytes a tool answer may take; ask for less at a time.");
    out.content.push_back(Json{{"type", "text"}, {"text", asJson(*out.structuredContent)}});
    out.isError = false;
    return out;
}

framework::CallToolResult McpToolsetHelpers::failure(std::string_view tool, const std::exception& failure) {
    std::string message = failure.what();
    return error(std::string(tool) + " failed: " + (message.empty() ? "null" : message));
}

framework::CallToolResult McpToolsetHelpers::error(const std::string& message) {
    framework::CallToolResult out;
    out.content.push_back(Json{{"type", "text"}, {"text", ResultBound::fitMessage(message)}});
    out.isError = true;
    return out;
}

std::string McpToolsetHelpers::asJson(const Json& value) {
    std::string out;
    try {
        appendPretty(out, value, 0, 0);
    } catch (const TooDeep&) {
        return traceText(value);
    }
    return out;
}

Json McpToolsetHelpers::toolArgs(const framework::CallToolRequest& request) {
    Json args = request.arguments && request.arguments->is_object() ? *request.arguments : Json::object();
    debugToolRequest(request, args);
    return args;
}

std::optional<std::string> McpToolsetHelpers::stringArg(const Json& args, const std::string& name, bool required) {
    const Json& value = member(args, name);
    if (value.is_null()) {
        if (required) throw IllegalArgumentException("Missing required argument: " + name);
        return std::nullopt;
    }
    // A number, flag, list or map has a text form, but running or opening it is never what the
    // caller meant: ssh_exec {command: 123} is a mistake, not the command "123".
    if (!value.is_string()) throw IllegalArgumentException("Argument must be a string: " + name);
    const std::string& text = value.get_ref<const std::string&>();
    if (required && isBlank(text)) throw IllegalArgumentException("Blank argument: " + name);
    return text;
}

std::optional<std::string> McpToolsetHelpers::idArg(const Json& args, const std::string& name) {
    const Json& value = member(args, name);
    if (value.is_number_integer()) return value.dump();
    return stringArg(args, name, false);
}

std::int32_t McpToolsetHelpers::intArg(const Json& args, const std::string& name, std::int32_t defaultValue) {
    return rangedArg<std::int32_t>(args, name, defaultValue, INT32_MIN, INT32_MAX, false);
}

std::int64_t McpToolsetHelpers::longArg(const Json& args, const std::string& name, std::int64_t defaultValue) {
    return rangedArg<std::int64_t>(args, name, defaultValue, INT64_MIN, INT64_MAX, false);
}

std::int32_t McpToolsetHelpers::intArgInRange(const Json& args, const std::string& name, std::int32_t defaultValue,
                                              std::int32_t min, std::int32_t max) {
    return rangedArg<std::int32_t>(args, name, defaultValue, min, max, min == INT32_MIN);
}

std::int64_t McpToolsetHelpers::longArgInRange(const Json& args, const std::string& name, std::int64_t defaultValue,
                                               std::int64_t min, std::int64_t max) {
    return rangedArg<std::int64_t>(args, name, defaultValue, min, max, min == INT64_MIN);
}

bool McpToolsetHelpers::boolArg(const Json& args, const std::string& name, bool defaultValue) {
    const Json& value = member(args, name);
    if (value.is_null()) return defaultValue;
    if (value.is_boolean()) return value.get<bool>();
    // Clients that send every value as text write a flag as "true" or "false"; anything else
    // ("yes", 1, "") is a mistake rather than false.
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (equalsIgnoreCase(text, "true")) return true;
        if (equalsIgnoreCase(text, "false")) return false;
    }
    throw IllegalArgumentException(name + " must be true or false");
}

Json McpToolsetHelpers::mapArg(const Json& args, const std::string& name) {
    const Json& value = member(args, name);
    if (value.is_null()) return Json::object();
    if (!value.is_object()) throw IllegalArgumentException("Argument must be an object: " + name);
    return value;
}

std::string McpToolsetHelpers::defaultString(const std::optional<std::string>& value, const std::string& fallback) {
    return !value || isBlank(*value) ? fallback : *value;
}

std::string McpToolsetHelpers::localPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return path;
    const std::string home = platform::homeDirectory().string();
    if (path == "~") return home;
    if (path.starts_with("~/")) return home + path.substr(1);
    return home + "/" + path;
}

void McpToolsetHelpers::debugToolRequest(const framework::CallToolRequest& request, const Json& args) {
    if (!tracing.load()) return;
    std::string record = "[tolvane-mcp][";
    record += stdioTransport.load() ? "STDIO" : "HTTP";
    record += "] tool request=CallToolRequest[name=" + request.name + ", arguments=";
    record += request.arguments ? traceText(maskedArguments(request.name, *request.arguments)) : "null";
    record += ", meta=";
    record += request.meta ? traceText(redacted(*request.meta)) : "null";
    record += "] arguments=" + asJson(maskedArguments(request.name, args));
    record += LINE_SEPARATOR;
    platform::writeStderr(record);
}

Json McpToolsetHelpers::redacted(const Json& map) {
    if (!map.is_object()) return Json::object();
    return redactedValue(map, 0);
}

bool McpToolsetHelpers::isSensitiveKey(std::optional<std::string_view> name) {
    if (!name) return false;
    // Separators dropped, so "api_key" and "private-key" match like "apiKey" and "privateKey".
    std::string folded;
    for (unsigned char c : *name)
        if (c != '_' && c != '-') folded += static_cast<char>(std::tolower(c));
    // A device code is as good as a token while its authorisation is pending.
    static constexpr std::string_view MARKERS[] = {"password",   "passphrase", "token", "secret",    "privatekey",
                                                   "credential", "apikey",     "auth",  "devicecode"};
    return std::any_of(std::begin(MARKERS), std::end(MARKERS),
                       [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

void McpToolsetHelpers::setRequestTracing(bool on) {
    tracing.store(on);
}

void McpToolsetHelpers::setStdioTransport(bool stdio) {
    stdioTransport.store(stdio);
}

}  // namespace mcp::toolset
