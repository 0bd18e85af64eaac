#include "mcp/framework/JsonRpc.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Builds the parsed value itself: the ordered object type looks each new member up among all
// earlier ones, which makes a message of many members quadratic to parse. Here each open object
// has a hash index of its members, and members are appended directly.
class LinearBuilder {
public:
    bool null() { return add(Json(nullptr)); }
    bool boolean(bool value) { return add(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
    bool string(Json::string_t& value) { return add(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = std::string("Parse error: ") + e.what();
        return false;
    }

    Json take() { return std::move(root_); }
    const std::string& error() const { return error_; }
    bool tooManyMembers() const { return tooMany_; }

private:
    struct Frame {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;
    };

    // Places a finished value (or a new container) where it belongs; the place, for `open`.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& top = stack_.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(value));
            return &top.value->back();
        }
        Json::object_t& members = top.value->get_ref<Json::object_t&>();
        if (auto it = top.index.find(key_); it != top.index.end()) {
            Json& member = members.Container::operator[](it->second).second;
            member = std::move(value);
            return &member;
        }
        if (top.index.size() >= MAX_OBJECT_MEMBERS) {
            tooMany_ = true;
            return nullptr;
        }
        top.index.emplace(key_, members.size());
        members.Container::emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    bool add(Json value) { return place(std::move(value)) != nullptr; }
    bool open(Json container) {
        // A container's parent is not touched while the container fills, so the pointer holds.
        Json* at = place(std::move(container));
        if (!at) return false;
        stack_.push_back(Frame{at, {}});
        return true;
    }

    Json root_;
    std::vector<Frame> stack_;
    std::string key_;
    std::string error_;
    bool tooMany_ = false;
};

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
    LinearBuilder builder;
    bool parsed = false;
    try {
        parsed = Json::sax_parse(text, &builder);
    } catch (const Json::exception& e) {
        // Not only syntax: a number beyond a double's range is refused as out_of_range.
        throw JsonRpcException(PARSE_ERROR, std::string("Parse error: ") + e.what());
    }
    if (builder.tooManyMembers())
        throw JsonRpcException(INVALID_REQUEST, "Invalid Request: an object holds more than " +
                                                    std::to_string(MAX_OBJECT_MEMBERS) + " members");
    if (!parsed) throw JsonRpcException(PARSE_ERROR, builder.error().empty() ? "Parse error" : builder.error());
    return builder.take();
}

}  // namespace mcp::framework::JsonRpc
