#pragma once
// The bounded exchange that every Pellix request goes through: one request on a fresh curl
// handle with exactly the given headers, no redirect followed, no proxy from the environment,
// TLS verified against the system's trust store (plus the CA file that MCP_FERNWICK_CA_FILE
// names, the one the Covrel client trusts too), a connect time-out, a request time-out and an
// overall deadline, a reply body kept up to the size cap, and cancellation when the calling
// thread is interrupted (platform::Thread::interrupt).
//
// Immutable; any thread may call it, each call blocks its caller for at most the time limit
// (plus up to about a second for curl to notice a cancellation).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Errors.h"

namespace mcpcov::nodeonboarding {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// No complete reply within the time limit: the overall deadline or the request's own time-out.
// An I/O failure, as every failure of an exchange is.
class HttpTimeoutFailure : public platform::IOException {
public:
    using platform::IOException::IOException;
};

class PellixHttpClient {
public:
    // The most body bytes a reply delivers. A body that reaches it is too large: the largest one
    // accepted is a byte shorter.
    static constexpr std::size_t RESPONSE_SIZE_CAP = 262'145;

    struct Reply {
        int status = 0;
        // At most RESPONSE_SIZE_CAP bytes.
        std::string body;
        // More bytes arrived than the cap; the transfer was ended there.
        bool overflowed = false;
    };

    explicit PellixHttpClient(std::int64_t connectTimeoutMillis) : connectTimeoutMillis_(connectTimeoutMillis) {}

    // One exchange. With a body, "Content-Type" "application/json" is added unless the headers
    // name a content type. Throws HttpTimeoutFailure ("Pellix request exceeded the bounded response
    // lifetime" once the deadline has passed), platform::InterruptedException when the calling
    // thread was interrupted (its flag stays set), platform::IOException for every other failure
    // of the exchange (curl's text) and platform::IllegalArgumentException for a URL that is not
    // absolute http or https with a host, or a header value holding a line break.
    Reply send(std::string_view method, const std::string& url, const HttpHeaders& headers,
               const std::optional<std::string>& body, std::int64_t timeLimitMillis) const;

private:
    std::int64_t connectTimeoutMillis_;
};

}  // namespace mcpcov::nodeonboarding
