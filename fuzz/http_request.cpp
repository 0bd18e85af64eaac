// Requests fed to the real HTTP server over a loopback socket, one connection per input. The
// input is a list of writes, each a selector byte and a piece (fuzz::Pieces): an even selector
// writes the piece once, an odd one 1 + (selector >> 1) * 64 times over (so a small input can
// reach the size limits). After the last write the client sends a request that asks for the
// connection's end (a client that half-closed would be taken for gone, and its pipelined requests
// never answered), reads what comes until the server closes, then closes too. Beside the
// sanitizers, two oracles abort:
//   - an answer after one that said Connection: close, or more than one refusal that ends a
//     connection (400, 413, 431, 503) on one connection: the server parsed bytes it had refused;
//   - a connection still counted by the server once the client has closed: its slot leaked.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "mcp/http/HttpServer.h"
#include "platform/Errors.h"
#include "platform/Socket.h"
#include "platform/Thread.h"

using mcp::http::HttpExchange;
using mcp::http::HttpRequest;
using mcp::http::HttpResponse;
using mcp::http::HttpServer;

namespace {

constexpr std::size_t MAX_SENT_BYTES = 1'048'576;
constexpr std::size_t MAX_RECEIVED_BYTES = 1'048'576;
constexpr int DEADLINE_MILLIS = 5'000;
// Every timer of the server is 2 s or less, so a slot still counted this long after the client
// closed is held by nothing that will give it back; the wait is long for a starved machine, where
// the server's threads may not run for seconds, and costs nothing when the slot comes back.
constexpr int RELEASE_DEADLINE_MILLIS = 60'000;
// Short, so an input that leaves the server waiting for more costs little.
constexpr std::int64_t WAIT_MILLIS = 500;
constexpr std::string_view LAST = "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// A server with a route of each kind of answer: a body read to its limit, one answered at once,
// one deferred, one streamed, and a filter that refuses before the body.
struct Fixture {
    Fixture() {
        mcp::http::HttpServerSettings settings;
        settings.maxBodyBytes = 65'536;
        settings.headerTimeoutMillis = WAIT_MILLIS;
        settings.idleTimeoutMillis = WAIT_MILLIS;
        settings.bodyTimeoutMillis = WAIT_MILLIS;
        settings.writeTimeoutMillis = 2'000;
        settings.ioThreads = 2;
        settings.workerThreads = 2;
        server = std::make_unique<HttpServer>(settings);
        HttpServer::Route echo;
        echo.method = "POST";
        echo.matches = HttpServer::pathOrBelow("/echo");
        echo.maxBodyBytes = 4'096;
        echo.handler = [](const HttpRequest& request, HttpResponse& response) {
            response.setContent(std::to_string(request.body.size()), "text/plain");
        };
        server->addRoute(std::move(echo));
        server->route("GET", HttpServer::pathOrBelow("/later"), [](const HttpRequest&, HttpResponse& response) {
            std::shared_ptr<HttpExchange> exchange = response.defer();
            HttpResponse later;
            later.setContent("later", "text/plain");
            exchange->reply(std::move(later));
        });
        server->route("GET", HttpServer::pathOrBelow("/stream"), [](const HttpRequest&, HttpResponse& response) {
            std::shared_ptr<HttpExchange> exchange = response.defer();
            exchange->startStream(HttpResponse());
            exchange->write("data: one\n\n");
            exchange->end();
        });
        server->route("GET", HttpServer::pathOrBelow("/"),
                      [](const HttpRequest&, HttpResponse& response) { response.setContent("ok", "text/plain"); });
        server->setFilter([](const HttpRequest& request, HttpResponse& response) {
            if (!request.path.starts_with("/deny")) return true;
            response.status = 401;
            return false;
        });
        port = server->bind("127.0.0.1", 0);
        server->start();
    }

    std::unique_ptr<HttpServer> server;
    int port = 0;
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "http_request: %s\n", what);
    std::abort();
}

struct Answer {
    int status;
    bool close;
};

// The answers in what the server sent, as far as they arrived whole. The server frames every
// answer with Content-Length or chunks, so a body never reads as an answer.
std::vector<Answer> answersIn(std::string_view text) {
    std::vector<Answer> answers;
    std::size_t at = 0;
    while (true) {
        const std::size_t end = text.find("\r\n\r\n", at);
        if (end == std::string_view::npos) break;
        const std::string_view head = text.substr(at, end + 4 - at);
        at = end + 4;
        if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) break;
        const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        if (status == 100) continue;
        answers.push_back({status, head.find("\r\nConnection: close\r\n") != std::string_view::npos});
        if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string_view::npos) {
            while (true) {
                const std::size_t line = text.find("\r\n", at);
                if (line == std::string_view::npos) return answers;
                const std::size_t size = std::strtoul(std::string(text.substr(at, line - at)).c_str(), nullptr, 16);
                at = line + 2 + size + 2;
                if (size == 0 || at > text.size()) break;
            }
        } else if (const std::size_t length = head.find("\r\nContent-Length: "); length != std::string_view::npos) {
            at += std::strtoul(std::string(head.substr(length + 18, 20)).c_str(), nullptr, 10);
        }
        if (at > text.size()) break;
    }
    return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    std::vector<std::string> writes;
    std::size_t total = 0;
    fuzz::Pieces pieces(data, size);
    while (!pieces.empty() && total < MAX_SENT_BYTES) {
        const std::uint8_t selector = pieces.byte();
        const std::string_view piece = pieces.text();
        const std::size_t times = (selector & 1) != 0 ? 1 + (selector >> 1) * 64u : 1;
        std::string write;
        for (std::size_t i = 0; i < times && total + write.size() < MAX_SENT_BYTES; ++i)
            write.append(piece);
        total += write.size();
        if (!write.empty()) writes.push_back(std::move(write));
    }
    writes.emplace_back(LAST);

    std::string received;
    {
        auto socket = platform::SocketChannel::open("127.0.0.1", f.port, DEADLINE_MILLIS);
        socket->setReadTimeout(DEADLINE_MILLIS);
        try {
            for (const std::string& write : writes)
                socket->writeFully(std::span(reinterpret_cast<const std::uint8_t*>(write.data()), write.size()));
        } catch (const platform::IOException&) {
            // The server may close before it has taken everything (a refusal drains only so much).
        }
        std::vector<std::uint8_t> buffer(65'536);
        try {
            while (received.size() < MAX_RECEIVED_BYTES) {
                const std::ptrdiff_t n = socket->read(buffer);
                if (n == platform::SocketChannel::END_OF_STREAM) break;
                received.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
            }
        } catch (const platform::IOException&) {
            // A reset or a server that waits: what came so far is judged.
        }
        socket->close();
    }

    int refusals = 0;
    bool closing = false;
    for (const Answer& answer : answersIn(received)) {
        if (closing) finding("an answer after one that said Connection: close");
        closing = answer.close;
        if (answer.status == 400 || answer.status == 413 || answer.status == 431 || answer.status == 503) ++refusals;
    }
    if (refusals > 1) finding("more than one refusal on one connection");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RELEASE_DEADLINE_MILLIS);
    while (f.server->connectionCount() > 0) {
        if (std::chrono::steady_clock::now() > deadline) finding("a connection still counted after the client closed");
        platform::Thread::sleepFor(1);
    }
    return 0;
}
