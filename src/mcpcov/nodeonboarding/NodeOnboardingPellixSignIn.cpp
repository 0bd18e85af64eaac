// The Pellix sign-in. Placeholder definitions so the library links: the sign-in is built in this
// file's place; only the issuer rule (which the Covrel enrolment shares) and the member readers
// work already.
#include "common/util/Utils.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"

namespace mcpcov::nodeonboarding {

using common::util::Utils;

namespace {

[[noreturn]] void notBuilt(const char* operation) {
    throw platform::UnsupportedOperationException(std::string(operation) + " is not available in this build");
}

// RFC 3986 section 5.2.4, for the paths an origin may have ("", "/", or dot segments that
// reduce to "/").
std::string removeDotSegments(std::string_view path) {
    std::string output;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            if (auto slash = output.rfind('/'); slash != std::string::npos)
                output.erase(slash);
            else
                output.clear();
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            const std::size_t next = path.find('/', path.front() == '/' ? 1 : 0);
            const std::size_t length = next == std::string_view::npos ? path.size() : next;
            output.append(path.substr(0, length));
            path.remove_prefix(length);
        }
    }
    return output;
}

}  // namespace

NodeOnboardingService::HttpFailure::HttpFailure(std::int32_t statusCode)
    : platform::IOException("PELLIX request failed with HTTP " + std::to_string(statusCode)), statusCode_(statusCode) {}

NodeOnboardingService::Uri NodeOnboardingService::validateIssuer(const std::string& issuer) {
    const Uri parsed = Uri::parse(issuer);
    const std::string path = removeDotSegments(parsed.path());
    if (parsed.userInfo() || parsed.query() || parsed.fragment() || !parsed.host() || parsed.host()->empty() ||
        (!path.empty() && path != "/"))
        throw platform::IllegalArgumentException("Issuer must be a canonical origin");
    const std::string scheme = Utils::toLowerAscii(parsed.scheme().value_or(""));
    if (scheme != "https" && !(scheme == "http" && isLiteralLoopbackHost(*parsed.host())))
        throw platform::IllegalArgumentException("Issuer requires HTTPS; HTTP is limited to literal loopback");
    std::string text = *parsed.scheme() + "://" + *parsed.host();
    if (parsed.port() >= 0) text += ":" + std::to_string(parsed.port());
    return Uri::parse(text + path);
}

std::string NodeOnboardingService::required(const Json& object, const std::string& member) {
    if (object.is_object()) {
        const auto found = object.find(member);
        if (found != object.end() && !found->is_null()) {
            const std::string text = found->is_string() ? found->get<std::string>() : found->dump();
            if (found->is_object() || found->is_array())
                throw platform::IllegalStateException("PELLIX response member " + member + " is not a text");
            if (Utils::isNotBlank(text)) return text;
        }
    }
    throw platform::IllegalStateException("PELLIX response is missing " + member);
}

const Json& NodeOnboardingService::requiredNode(const Json& object, const std::string& member) {
    if (object.is_object()) {
        const auto found = object.find(member);
        if (found != object.end() && found->is_object()) return *found;
    }
    throw platform::IllegalStateException("PELLIX response is missing " + member);
}

std::string NodeOnboardingService::startProxy(const std::string& setupSessionId) {
    return startProxy(configuredIssuer_, setupSessionId);
}

std::string NodeOnboardingService::startProxy(const std::string&, const std::string&) {
    notBuilt("startProxy");
}

std::vector<Json> NodeOnboardingService::handleOAuthCallback(const std::optional<std::string>&,
                                                             const std::optional<std::string>&,
                                                             const std::optional<std::string>&, const std::string&) {
    notBuilt("handleOAuthCallback");
}

void NodeOnboardingService::refresh(const State&) {
    notBuilt("refresh");
}

Json NodeOnboardingService::jsonRequestWithin(const Uri&, const std::string&, const std::map<std::string, std::string>&,
                                              const std::optional<std::string>&, std::chrono::milliseconds) {
    notBuilt("jsonRequestWithin");
}

Json NodeOnboardingService::tokenRequest(const Uri&, const std::string&, const std::string&, const std::string&,
                                         const std::map<std::string, std::string>&) {
    notBuilt("tokenRequest");
}

NodeOnboardingService::Discovery NodeOnboardingService::discover(const Uri&) {
    notBuilt("discover");
}

NodeOnboardingService::Uri NodeOnboardingService::sameOrigin(const Uri&, const std::string&) {
    notBuilt("sameOrigin");
}

void NodeOnboardingService::validateIdToken(const std::string&, const Discovery&, const std::string&,
                                            const std::string&, const std::string&) {
    notBuilt("validateIdToken");
}

}  // namespace mcpcov::nodeonboarding
