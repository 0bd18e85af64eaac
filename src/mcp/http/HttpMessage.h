#pragma once
// One HTTP request as a handler sees it, and the answer it fills in. Header names compare
// without case; the request's path is the target up to its query, as sent (not percent-decoded),
// so the routes and the filter in front of them always judge the same text.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mcp::http {

class HttpExchange;

struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct HttpRequest {
    std::string method;
    std::string target;
    std::string path;
    Headers headers;
    std::string body;
    std::string remoteAddress;
    int remotePort = 0;
    std::string localAddress;
    int localPort = 0;

    bool hasHeader(std::string_view name) const;
    // The first value of the header, or "" without one.
    std::string header(std::string_view name) const;
};

class HttpResponse {
public:
    int status = 200;
    Headers headers;
    std::string body;

    // Replaces every earlier value of the header.
    void setHeader(const std::string& name, std::string value);
    bool hasHeader(std::string_view name) const;
    std::string header(std::string_view name) const;
    void setContent(std::string content, std::string_view contentType);

    // Takes the answer out of the handler's hands: the server sends nothing when the handler
    // returns, and the returned exchange carries the answer later, from any thread. Only for a
    // response the server gave the handler; throws platform::IllegalStateException otherwise.
    std::shared_ptr<HttpExchange> defer();
    bool isDeferred() const noexcept { return deferred_; }

    // Used by the server: the exchange that defer hands out.
    void attach(std::shared_ptr<HttpExchange> exchange) { exchange_ = std::move(exchange); }
    const std::shared_ptr<HttpExchange>& exchange() const noexcept { return exchange_; }

private:
    std::shared_ptr<HttpExchange> exchange_;
    bool deferred_ = false;
};

// An answer still to come: sent whole, or streamed in chunks. Thread-safe; every call after the
// exchange has closed (answered, ended, peer gone, server stopped) does nothing.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
    // Sends the whole answer and closes the exchange.
    virtual void reply(HttpResponse response) = 0;
    // Sends the status and headers of a chunked answer (the body is ignored).
    virtual void startStream(HttpResponse head) = 0;
    // Queues one chunk of a started stream; false once the exchange is closed.
    virtual bool write(std::string data) = 0;
    // Ends a started stream and closes the exchange.
    virtual void end() = 0;
    virtual bool isOpen() const = 0;
    // Called once, on any thread, when the exchange closes; at once when it already has.
    virtual void onClosed(std::function<void()> callback) = 0;
};

}  // namespace mcp::http
