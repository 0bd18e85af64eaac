/*
 * Parses reply bodies and reads their members as text, and reports an unusable reply as
 * platform::IllegalStateException. A body goes through parseBody first, and the value it returns
 * is then read by name. The readers share one lookup, which finds nothing in a value that is not
 * an object. They differ in what they do with a gap: memberText gives none or the caller's
 * fallback, while requiredText throws.
 */
#include "mcpcov/covrel/CovrelReply.h"

#include "common/util/Utils.h"
#include "platform/Errors.h"

namespace mcpcov::covrel {
namespace {

// The pointer leads into the reply itself, so it is good only while the reply lives unchanged.
const Json* member(const Json& reply, std::string_view name) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(std::string(name));
    return it == reply.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> CovrelReply::memberText(const Json& reply, std::string_view name) {
    const Json* value = member(reply, name);
    if (value == nullptr || value->is_null() || value->is_object() || value->is_array()) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

std::string CovrelReply::memberText(const Json& reply, std::string_view name, const std::string& fallback) {
    return memberText(reply, name).value_or(fallback);
}

// Looks the member up itself because memberText gives none both for a missing member and for an
// object, and these need different errors here.
std::string CovrelReply::requiredText(const Json& reply, std::string_view name) {
    const Json* value = member(reply, name);
    std::string text;
    if (value != nullptr && !value->is_null()) {
        if (value->is_object() || value->is_array())
            throw platform::IllegalStateException("The Covrel reply member " + std::string(name) + " is " +
                                                  value->type_name() + ", not a text");
        text = value->is_string() ? value->get<std::string>() : value->dump();
    }
    // One test covers missing, null, empty and white space. The number 0 became "0" above and
    // passes.
    if (common::util::Utils::isBlank(text))
        throw platform::IllegalStateException("Missing expected field: " + std::string(name));
    return text;
}

Json CovrelReply::parseBody(const std::string& body) {
    if (common::util::Utils::isBlank(body)) return Json::object();
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& e) {
        // The parser's own text quotes the body, which may carry a token.
        throw platform::IllegalStateException("The Covrel server's reply is not well-formed JSON (byte " +
                                              std::to_string(e.byte) + ")");
    } catch (const Json::exception& e) {
        // Well formed but unreadable, as a number beyond a double's range (1e400); the parser's
        // text would quote it, so only its error number goes into ours.
        throw platform::IllegalStateException("The Covrel server's reply holds JSON this node cannot read (error " +
                                              std::to_string(e.id) + ")");
    }
}

}  // namespace mcpcov::covrel
