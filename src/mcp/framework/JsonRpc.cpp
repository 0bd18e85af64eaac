#include "mcp/framework/JsonRpc.h"

namespace mcp::framework::JsonRpc {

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

}  // namespace mcp::framework::JsonRpc
