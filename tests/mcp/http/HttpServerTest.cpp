#include <gtest/gtest.h>

// clang-format off
// Raw sockets through Asio, so a test can send exactly the bytes (and at the pace) it needs; Asio
// uses std::exchange without including <utility> itself.
#include <utility>
#include <boost/asio.hpp>
// clang-format on

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/http/HttpServer.h"
#include "platform/Errors.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using mcp::http::HttpExchange;
using mcp::http::HttpRequest;
using mcp::http::HttpResponse;
using mcp::http::HttpServer;
using mcp::http::HttpServerSettings;
using Clock = std::chrono::steady_clock;

// One client connection, optionally from another loopback address.
class RawClient {
public:
    RawClient(asio::io_context& io, int port, const std::string& from = "127.0.0.1") : socket_(io) {
        socket_.open(tcp::v4());
        socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        socket_.set_option(tcp::no_delay(true));
    }
    void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads until `marker` has arrived (or the peer closed); what came so far.
    std::string readUntil(const std::string& marker) {
        boost::system::error_code ec;
        while (received_.find(marker) == std::string::npos) {
            char chunk[4096];
            std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
            if (ec) break;
            received_.append(chunk, n);
        }
        return received_;
    }
    // One whole answer with a Content-Length body; the rest stays for the next call.
    std::string readAnswer() {
        readUntil("\r\n\r\n");
        std::size_t headEnd = received_.find("\r\n\r\n");
        if (headEnd == std::string::npos) return std::exchange(received_, {});
        std::size_t length = 0;
        if (std::size_t at = received_.find("Content-Length: "); at != std::string::npos && at < headEnd)
            length = std::stoul(received_.substr(at + 16));
        while (received_.size() < headEnd + 4 + length) {
            std::size_t before = received_.size();
            readUntil(std::string(1, '\0'));  // reads once more; stops at the close
            if (received_.size() == before) break;
        }
        std::string answer = received_.substr(0, headEnd + 4 + length);
        received_.erase(0, answer.size());
        return answer;
    }
    // True when the server closes the connection within `limit`; what arrives until then is kept
    // (see rest). A server that keeps answering, or never closes, makes it false.
    bool closedByPeer(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
        auto& io = static_cast<asio::io_context&>(socket_.get_executor().context());
        bool closed = false;
        bool done = false;
        char chunk[4096];
        std::function<void()> next = [&] {
            socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
                if (ec) {
                    closed = ec == asio::error::eof || ec == asio::error::connection_reset;
                    done = true;
                    return;
                }
                received_.append(chunk, n);
                if (received_.size() > 1'000'000) {
                    done = true;
                    return;
                }
                next();
            });
        };
        next();
        io.restart();
        io.run_for(limit);
        if (!done) {
            boost::system::error_code ignored;
            socket_.cancel(ignored);
            io.restart();
            io.run();
        }
        return closed;
    }
    // What has arrived and not been taken by readAnswer.
    const std::string& rest() const { return received_; }

private:
    tcp::socket socket_;
    std::string received_;
};

std::string statusLine(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

class HttpServerTest : public ::testing::Test {
protected:
    void start(HttpServerSettings settings = {}) {
        server_ = std::make_unique<HttpServer>(settings);
        HttpServer::Route echo;
        echo.method = "POST";
        echo.matches = HttpServer::pathOrBelow("/echo");
        echo.handler = [](const HttpRequest& request, HttpResponse& response) {
            response.setContent(std::to_string(request.body.size()) + ":" + request.body.substr(0, 16), "text/plain");
        };
        echo.maxBodyBytes = 1000;
        echo.tooLarge = [](HttpResponse& response) { response.setContent("too big", "text/plain"); };
        server_->addRoute(std::move(echo));
        // Its 413 is made on the I/O thread, so its failure escapes that thread's handler.
        HttpServer::Route throwing;
        throwing.method = "POST";
        throwing.matches = HttpServer::pathOrBelow("/throw");
        throwing.handler = [](const HttpRequest&, HttpResponse&) {};
        throwing.maxBodyBytes = 10;
        throwing.tooLarge = [](HttpResponse&) { throw std::runtime_error("the 413 could not be made"); };
        server_->addRoute(std::move(throwing));
        server_->route("GET", HttpServer::pathOrBelow("/fail"), [](const HttpRequest&, HttpResponse&) {
            throw std::runtime_error("secret\r\nX-Injected: yes");
        });
        server_->route("GET", HttpServer::pathOrBelow("/later"), [this](const HttpRequest&, HttpResponse& response) {
            std::shared_ptr<HttpExchange> exchange = response.defer();
            exchange->onClosed([this] { closedExchanges_.fetch_add(1); });
            std::thread([exchange] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                HttpResponse late;
                late.setContent("late", "text/plain");
                exchange->reply(std::move(late));
            }).detach();
        });
        server_->route("GET", HttpServer::pathOrBelow("/stream"), [this](const HttpRequest&, HttpResponse& response) {
            std::shared_ptr<HttpExchange> exchange = response.defer();
            exchange->onClosed([this] { closedExchanges_.fetch_add(1); });
            HttpResponse head;
            head.setHeader("Content-Type", "text/event-stream");
            exchange->startStream(std::move(head));
            exchange->write("first\n");
            streams_.push_back(exchange);
        });
        port_ = server_->bind("127.0.0.1", 0);
        server_->start();
    }
    void TearDown() override {
        streams_.clear();
        if (server_) server_->stop();
    }
    // Waits for `done` with a deadline; false when it did not come.
    template <typename F>
    bool eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    asio::io_context io_;
    std::unique_ptr<HttpServer> server_;
    int port_ = 0;
    std::atomic<int> closedExchanges_{0};
    std::vector<std::shared_ptr<HttpExchange>> streams_;
};

TEST_F(HttpServerTest, BodiesPastTheLimitGet413HoweverTheyAreFramed) {
    start();
    {
        // Announced too long: refused before a byte of it is sent.
        RawClient client(io_, port_);
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
        std::string answer = client.readAnswer();
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 413 Payload Too Large");
        EXPECT_NE(answer.find("too big"), std::string::npos);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    }
    {
        // Chunked without end: refused as soon as the limit is passed, not when the body ends.
        RawClient client(io_, port_);
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk = "100\r\n" + std::string(256, 'a') + "\r\n";
        for (int i = 0; i < 5; ++i)
            client.send(chunk);
        EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 413 Payload Too Large");
        EXPECT_TRUE(client.closedByPeer());
    }
    {
        // Within the limit, chunked and announced bodies both arrive whole.
        RawClient client(io_, port_);
        client.send(
            "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
        std::string answer = client.readAnswer();
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_NE(answer.find("5:abcde"), std::string::npos);
        client.send(post("/echo", std::string(1000, 'z')));
        EXPECT_NE(client.readAnswer().find("1000:zzzz"), std::string::npos);
    }
}

struct MalformedCase {
    const char* name;
    std::string bytes;
    const char* status;
};

std::vector<MalformedCase> malformedRequests() {
    const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string hidden = "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n";
    return {
        {"a word after the version", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", "400 Bad Request"},
        {"a NUL in a header", std::string("GET /echo HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n",
         "400 Bad Request"},
        {"Content-Length beside Transfer-Encoding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"two different Content-Lengths",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "400 Bad Request"},
        {"chunked, gzip",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         "400 Bad Request"},
        {"two Host headers", "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400 Bad Request"},
        {"two Origin headers", "GET /echo HTTP/1.1\r\nHost: x\r\nOrigin: http://x\r\nOrigin: http://y\r\n\r\n",
         "400 Bad Request"},
        {"two Referer headers", "GET /echo HTTP/1.1\r\nHost: x\r\nReferer: http://x/\r\nReferer: http://y/\r\n\r\n",
         "400 Bad Request"},
        {"headers past the limit", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"a trailer past the limit", chunked + "1\r\na\r\n0\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n",
         "431 Request Header Fields Too Large"},
        {"many trailer fields past the limit",
         [&] {
             std::string bytes = chunked + "0\r\n";
             for (int i = 0; i < 2000; ++i)
                 bytes += "X-T" + std::to_string(i) + ": " + std::string(40, 'b') + "\r\n";
             return bytes + "\r\n";
         }(),
         "431 Request Header Fields Too Large"},
        // The body's second chunk is a request: refused, it must not be read as the next one.
        {"a request in a broken chunked body", chunked + "3\r\nabc\r\n" + hidden, "400 Bad Request"},
    };
}

// Each is answered once, says it closes and does: what follows it on the connection (a request
// of its own) is never parsed, so neither the same bytes nor the hidden request get an answer.
TEST_F(HttpServerTest, AMalformedRequestIsAnsweredOnceAndTheConnectionCloses) {
    start();
    for (const MalformedCase& c : malformedRequests()) {
        SCOPED_TRACE(c.name);
        RawClient client(io_, port_);
        client.send(c.bytes + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = client.readAnswer();
        EXPECT_EQ(statusLine(answer), std::string("HTTP/1.1 ") + c.status);
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer.substr(0, 200);
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_EQ(client.rest().substr(0, 200), "");
    }
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
}

// A connection whose I/O handler throws still gives its slot back, and its address is served on.
TEST_F(HttpServerTest, AConnectionEndedByAnExceptionLeavesNoCount) {
    HttpServerSettings settings;
    settings.maxConnectionsPerPeer = 2;
    start(settings);
    for (int i = 0; i < 6; ++i) {
        RawClient client(io_, port_);
        client.send("POST /throw HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_EQ(client.rest(), "");
        ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 0; })) << "after request " << i;
    }
    RawClient client(io_, port_);
    client.send(post("/echo", "x"));
    EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 200 OK");
}

// Trailers too large are refused like headers, and each such connection gives its slot back.
TEST_F(HttpServerTest, LargeTrailersDoNotLockAnAddressOut) {
    HttpServerSettings settings;
    settings.maxConnectionsPerPeer = 4;
    start(settings);
    const std::string request =
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " +
        std::string(70'000, 'a') + "\r\n\r\n";
    for (int i = 0; i < 40; ++i) {
        // Each waits for the last to be gone: the cap, not a race with the close, is under test.
        ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 0; })) << "before request " << i;
        RawClient client(io_, port_);
        client.send(request);
        ASSERT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 431 Request Header Fields Too Large") << "request " << i;
        ASSERT_TRUE(client.closedByPeer());
    }
    RawClient client(io_, port_);
    client.send(post("/echo", "x"));
    EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 200 OK");
    // A trailer within the limit is taken.
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: " +
                std::string(1000, 't') + "\r\n\r\n");
    EXPECT_NE(client.readAnswer().find("2:ab"), std::string::npos);
}

// Under a header limit past what the parser holds in one field (64 KiB), such a field is still
// an answer, in the head and in a trailer, not an exception out of the I/O thread.
TEST_F(HttpServerTest, AFieldTooLongForTheParserIsRefusedUnderALargerLimit) {
    HttpServerSettings settings;
    settings.maxHeaderBytes = 200'000;
    start(settings);
    const std::string field = "X-Big: " + std::string(70'000, 'a') + "\r\n\r\n";
    for (const std::string& request :
         {"GET /echo HTTP/1.1\r\nHost: x\r\n" + field,
          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + field}) {
        RawClient client(io_, port_);
        client.send(request);
        EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 431 Request Header Fields Too Large");
        EXPECT_TRUE(client.closedByPeer());
    }
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
}

TEST_F(HttpServerTest, AFailingHandlerGets500WithoutItsTextAndUnknownPaths404) {
    start();
    RawClient client(io_, port_);
    client.send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = client.readAnswer();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(answer.find("secret"), std::string::npos);
    EXPECT_EQ(answer.find("X-Injected"), std::string::npos);
    client.send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 404 Not Found");
    client.send("NOT A REQUEST\r\n\r\n");
    EXPECT_EQ(statusLine(client.readAnswer()), "HTTP/1.1 400 Bad Request");
}

TEST_F(HttpServerTest, DeferredAnswersAndStreamsGoOutFromOtherThreads) {
    start();
    RawClient client(io_, port_);
    client.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = client.readAnswer();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("\r\n\r\nlate"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return closedExchanges_.load() == 1; }));

    // The connection is kept: the stream comes on the same one, in chunks, and ends cleanly.
    client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = client.readUntil("first\n\r\n");
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 1 && !streams_.empty(); }));
    std::shared_ptr<HttpExchange> stream = streams_.front();
    EXPECT_TRUE(stream->write("second\n"));
    stream->end();
    EXPECT_NE(client.readUntil("0\r\n\r\n").find("7\r\nsecond\n\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return !stream->isOpen(); }));
    EXPECT_FALSE(stream->write("after the end"));
}

TEST_F(HttpServerTest, AStreamWhosePeerLeavesCloses) {
    start();
    {
        RawClient client(io_, port_);
        client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        client.readUntil("first\n\r\n");
    }
    EXPECT_TRUE(eventually([&] { return closedExchanges_.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 0; }));
}

TEST_F(HttpServerTest, SlowIdleAndStreamingPeersCostNoThread) {
    HttpServerSettings settings;
    settings.headerTimeoutMillis = 300;
    settings.idleTimeoutMillis = 60'000;
    settings.ioThreads = 1;
    settings.workerThreads = 1;
    start(settings);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<RawClient>(io_, port_));
        // A third stream, a third send half a header, a third only connect.
        if (i % 3 == 0) held.back()->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
        if (i % 3 == 1) held.back()->send("GET /stream HTTP/1.1\r\nHo");
    }
    // One I/O thread and one handler thread still answer at once.
    RawClient client(io_, port_);
    auto begin = Clock::now();
    for (int i = 0; i < 20; ++i) {
        client.send(post("/echo", "ping"));
        EXPECT_NE(client.readAnswer().find("4:ping"), std::string::npos);
    }
    // Twenty answers on one kept-alive connection: no 40 ms stall of delayed ACKs on any.
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(400));
    // Half a header is cut off at the header deadline; idle and streaming connections stay.
    EXPECT_TRUE(held[1]->closedByPeer());
    EXPECT_TRUE(eventually([&] { return server_->connectionCount() == 40 - 13 + 1; }));
}

TEST_F(HttpServerTest, EachPeerAddressHasACapOnItsConnections) {
    HttpServerSettings settings;
    settings.maxConnectionsPerPeer = 3;
    start(settings);
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(std::make_unique<RawClient>(io_, port_));
    ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 3; }));
    RawClient refused(io_, port_);
    refused.send(post("/echo", "x"));
    EXPECT_EQ(statusLine(refused.readAnswer()), "HTTP/1.1 503 Service Unavailable");
    // Another address is served, and so is this one once a connection of its own has gone.
    RawClient other(io_, port_, "127.0.0.2");
    other.send(post("/echo", "x"));
    EXPECT_EQ(statusLine(other.readAnswer()), "HTTP/1.1 200 OK");
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 3; }));
    RawClient again(io_, port_);
    again.send(post("/echo", "x"));
    EXPECT_EQ(statusLine(again.readAnswer()), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, StopEndsOpenStreamsAndIdleConnections) {
    start();
    RawClient streaming(io_, port_);
    streaming.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    streaming.readUntil("first\n\r\n");
    RawClient idle(io_, port_);
    ASSERT_TRUE(eventually([&] { return server_->connectionCount() == 2; }));
    auto begin = Clock::now();
    server_->stop();
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(3000));
    EXPECT_TRUE(streaming.closedByPeer());
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_EQ(closedExchanges_.load(), 1);
}

// A second listener serves the same routes; each request says which listener it came in on.
TEST(HttpServerListenersTest, EveryListenerServesTheRoutesAndRequestsKnowTheirOwn) {
    HttpServer server;
    server.route("GET", HttpServer::pathOrBelow("/where"), [](const HttpRequest& request, HttpResponse& response) {
        response.setContent(std::to_string(request.localPort), "text/plain");
    });
    const int first = server.bind("127.0.0.1", 0);
    const int second = server.bind("127.0.0.1", 0);
    EXPECT_THROW(server.bind("127.0.0.1", first), platform::IOException);
    EXPECT_EQ(server.listeningPorts(), (std::vector<int>{first, second})) << "a failed bind adds no listener";
    server.start();
    asio::io_context io;
    for (int port : {first, second, first}) {
        RawClient client(io, port);
        client.send("GET /where HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string answer = client.readAnswer();
        EXPECT_EQ(statusLine(answer), "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), std::to_string(port));
    }
    server.stop();
    for (int port : {first, second}) {
        boost::system::error_code ec;
        tcp::socket probe(io);
        probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        EXPECT_TRUE(ec) << "listener on " << port << " still accepts";
    }
}

}  // namespace
