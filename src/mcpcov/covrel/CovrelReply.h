#pragma once
// How members of a Covrel reply are read. Replies are any JSON value; a value that is not an
// object has no members.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace mcpcov::covrel {

using Json = nlohmann::ordered_json;

class CovrelReply {
public:
    CovrelReply() = delete;

    // A string as it is (empty stays empty), a number or boolean in its JSON text; missing, null,
    // an object or an array: none.
    static std::optional<std::string> memberText(const Json& reply, std::string_view name);
    static std::string memberText(const Json& reply, std::string_view name, const std::string& fallback);
    // A member that must be there: a string, number or boolean as above, missing or null as "";
    // an object or array throws platform::IllegalStateException; a result that is empty or white
    // space only throws platform::IllegalStateException "Missing expected field: " + name.
    static std::string requiredText(const Json& reply, std::string_view name);
    // The body of a reply: blank is an empty object, anything else must be JSON; a body that is
    // not fails with platform::IllegalStateException naming the byte (never quoting the body).
    static Json parseBody(const std::string& body);
};

}  // namespace mcpcov::covrel
