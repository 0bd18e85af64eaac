#pragma once
// Runs one Fernwick HTTP call and turns a reply that is not well-formed JSON into an I/O failure
// that names only the operation and the byte: the JSON parser's own message quotes the text it
// stopped in, which in a token reply is a token.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Errors.h"

namespace mcp::fernwick {

template <typename Call>
decltype(auto) guardedReply(std::string_view operation, Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (const nlohmann::json::parse_error& e) {
        throw platform::IOException("The Fernwick server's " + std::string(operation) +
                                    " reply is not well-formed JSON (byte " + std::to_string(e.byte) + ")");
    }
}

}  // namespace mcp::fernwick
