#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "mcp/support/UpdateService.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Properties.h"
#include "platform/Socket.h"
#include "support/TempDir.h"

namespace mcp::support {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t HOUR_NANOS = 3'600'000'000'000;
constexpr std::int64_t HOUR_MILLIS = 3'600'000;

struct Reply {
    int status = 200;
    std::string body = R"({"version":"2.5.0","notes":"ignored"})";
    std::string location;
};

// The download service on 127.0.0.1: answers the update path with the reply it is given and
// counts the requests it receives. With `block` set, a request waits until the server is released.
class FakeUpdateServer {
public:
    explicit FakeUpdateServer(Reply reply = {}, bool block = false) : reply_(std::move(reply)), block_(block) {
        http_.Get(std::string(UpdateService::UPDATE_PATH),
                  [this](const httplib::Request& request, httplib::Response& response) {
                      std::unique_lock lock(mutex_);
                      ++requests_;
                      lastRequest_ = request.headers;
                      changed_.notify_all();
                      if (block_) changed_.wait_for(lock, 20s, [&] { return released_; });
                      response.status = reply_.status;
                      if (!reply_.location.empty()) response.set_header("Location", reply_.location);
                      response.set_content(reply_.body, "application/json");
                  });
        http_.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& response) {
            std::scoped_lock lock(mutex_);
            ++redirectedRequests_;
            response.set_content(R"({"version":"6.6.6"})", "application/json");
        });
        port_ = http_.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { http_.listen_after_bind(); });
    }
    ~FakeUpdateServer() {
        release();
        http_.stop();
        listener_.join();
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(UpdateService::UPDATE_PATH);
    }
    int requests() {
        std::scoped_lock lock(mutex_);
        return requests_;
    }
    int redirectedRequests() {
        std::scoped_lock lock(mutex_);
        return redirectedRequests_;
    }
    bool awaitRequests(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return requests_ >= count; });
    }
    std::string header(const std::string& name) {
        std::scoped_lock lock(mutex_);
        auto it = lastRequest_.find(name);
        return it == lastRequest_.end() ? std::string() : it->second;
    }
    void release() {
        std::scoped_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    Reply reply_;
    bool block_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int requests_ = 0;
    int redirectedRequests_ = 0;
    bool released_ = false;
    httplib::Headers lastRequest_;
    httplib::Server http_;
    int port_ = 0;
    std::thread listener_;
};

// Counts the finished exchanges of the real client, so a test knows when a check has been made
// even when no server saw it.
struct ExchangeLog {
    std::mutex mutex;
    std::condition_variable changed;
    int finished = 0;

    bool awaitFinished(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return finished >= count; });
    }
};

class CountingClient : public UpdateHttpClient {
public:
    explicit CountingClient(std::shared_ptr<ExchangeLog> log)
        : log_(std::move(log)), inner_(newCurlUpdateHttpClient(2'000)) {}
    UpdateHttpResponse get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::int64_t requestTimeoutMillis) override {
        struct Finish {
            ExchangeLog& log;
            ~Finish() {
                std::scoped_lock lock(log.mutex);
                ++log.finished;
                log.changed.notify_all();
            }
        } finish{*log_};
        return inner_->get(url, headers, requestTimeoutMillis);
    }

private:
    std::shared_ptr<ExchangeLog> log_;
    std::unique_ptr<UpdateHttpClient> inner_;
};

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Moves the file's modification time `age` into the past.
void age(const std::filesystem::path& path, std::chrono::nanoseconds age) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

// A loopback URL on which nothing listens.
std::string unreachableUrl() {
    auto listener =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0}, 1);
    const int port = listener->getLocalPort();
    listener->close();
    return "http://127.0.0.1:" + std::to_string(port) + std::string(UpdateService::UPDATE_PATH);
}

template <typename Predicate>
bool eventually(Predicate predicate) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

class UpdateServiceTest : public ::testing::Test {
protected:
    std::unique_ptr<UpdateService> service(const std::string& url,
                                           const platform::Clock& clock = platform::systemClock(),
                                           const std::filesystem::path& stateDirectory = {}) {
        return std::make_unique<UpdateService>(url, "1.0.0", stateDirectory.empty() ? state_.path() : stateDirectory,
                                               clock, std::make_unique<CountingClient>(exchanges_), 42);
    }
    std::filesystem::path cacheFile() const { return state_ / std::string(UpdateService::CACHE_FILE_NAME); }

    test_support::TempDir state_{"tolvane-update"};
    std::shared_ptr<ExchangeLog> exchanges_ = std::make_shared<ExchangeLog>();
};

TEST_F(UpdateServiceTest, WithoutCacheChecksAtOnceCachesTheAnswerAndWaitsADay) {
    FakeUpdateServer server;
    auto updates = service(server.url());
    EXPECT_FALSE(updates->availableVersion());
    updates->start(true);

    ASSERT_TRUE(eventually([&] { return updates->availableVersion() == "2.5.0"; }));
    EXPECT_EQ(readText(cacheFile()), R"({"version":"2.5.0"})");
    EXPECT_EQ(server.header("Accept"), "application/json");
    EXPECT_EQ(server.header("Content-Type"), "application/json");
    EXPECT_EQ(server.header("User-Agent"), updates->userAgent());
    EXPECT_EQ(updates->currentVersion(), "1.0.0");
    // The next check is a day away, not another one at once.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.requests(), 1);
    updates->close();
    EXPECT_EQ(updates->availableVersion(), "2.5.0");
}

TEST_F(UpdateServiceTest, OldCacheIsServedAtStartThenReplacedByTheAnswer) {
    FakeUpdateServer server;
    writeText(cacheFile(), R"({"version":"1.9.0"})");
    age(cacheFile(), 72h);
    const auto before = std::filesystem::last_write_time(cacheFile());
    auto updates = service(server.url());
    updates->start(true);
    // Loaded on the caller's thread, before any check.
    EXPECT_EQ(updates->availableVersion(), "1.9.0");

    ASSERT_TRUE(eventually([&] { return updates->availableVersion() == "2.5.0"; }));
    updates->close();
    EXPECT_EQ(readText(cacheFile()), R"({"version":"2.5.0"})");
    EXPECT_GT(std::filesystem::last_write_time(cacheFile()), before + 48h);
}

struct FailedCheckCase {
    const char* name;
    Reply reply;
    bool unreachable = false;
};

void PrintTo(const FailedCheckCase& c, std::ostream* out) {
    *out << c.name;
}

class UpdateServiceFailedCheckTest : public UpdateServiceTest, public ::testing::WithParamInterface<FailedCheckCase> {};

TEST_P(UpdateServiceFailedCheckTest, LeavesVersionAndCacheAlone) {
    FakeUpdateServer server(GetParam().reply);
    const std::string cached = R"({"version":"1.9.0", "from": "an earlier run"})";
    writeText(cacheFile(), cached);
    age(cacheFile(), 72h);
    const auto before = std::filesystem::last_write_time(cacheFile());
    auto updates = service(GetParam().unreachable ? unreachableUrl() : server.url());
    updates->start(true);

    ASSERT_TRUE(exchanges_->awaitFinished(1));
    updates->close();
    EXPECT_EQ(updates->availableVersion(), "1.9.0");
    EXPECT_EQ(readText(cacheFile()), cached);
    EXPECT_EQ(std::filesystem::last_write_time(cacheFile()), before);
    EXPECT_EQ(server.redirectedRequests(), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_.path()), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, UpdateServiceFailedCheckTest,
                         ::testing::Values(FailedCheckCase{"not_found", {404, R"({"version":"3.0.0"})", ""}, false},
                                           FailedCheckCase{"server_error", {500, R"({"version":"3.0.0"})", ""}, false},
                                           FailedCheckCase{"redirect", {302, "", "/elsewhere"}, false},
                                           FailedCheckCase{"no_version", {200, R"({"latest":"3.0.0"})", ""}, false},
                                           FailedCheckCase{"number", {200, R"({"version":3})", ""}, false},
                                           FailedCheckCase{"blank", {200, R"({"version":"  "})", ""}, false},
                                           FailedCheckCase{"not_json", {200, "<html>3.0.0</html>", ""}, false},
                                           FailedCheckCase{"unreachable", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateServiceTest, RefusesAServerWhoseCertificateIsNotTrusted) {
    const std::filesystem::path key = state_ / "server.key", certificate = state_ / "server.crt";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key.string() + " -out " + certificate.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    httplib::SSLServer https(certificate.c_str(), key.c_str());
    std::atomic<int> requests{0};
    https.Get(std::string(UpdateService::UPDATE_PATH), [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content(R"({"version":"2.5.0"})", "application/json");
    });
    const int port = https.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { https.listen_after_bind(); });

    auto updates = service("https://127.0.0.1:" + std::to_string(port) + std::string(UpdateService::UPDATE_PATH),
                           platform::systemClock(), state_ / "state");
    updates->start(true);
    EXPECT_TRUE(exchanges_->awaitFinished(1));
    updates->close();
    https.stop();
    listener.join();
    EXPECT_FALSE(updates->availableVersion());
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(UpdateServiceTest, DisabledServesOnlyAValidCacheAndNeverAsks) {
    struct Case {
        const char* cache;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {R"({"version":"3.0.0","other":[1,2]})", "3.0.0"},
        {R"({"version":3})", std::nullopt},
        {R"({"version":""})", std::nullopt},
        {R"({"version":" \t"})", std::nullopt},
        {R"(["3.0.0"])", std::nullopt},
        {"version=3.0.0", std::nullopt},
    };
    FakeUpdateServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache);
        writeText(cacheFile(), c.cache);
        age(cacheFile(), 72h);
        auto updates = service(server.url());
        updates->start(false);
        EXPECT_EQ(updates->availableVersion(), c.version);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateServiceTest, FirstDelayCountsFromTheCacheFileTime) {
    platform::ManualClock clock(platform::systemClock().currentTimeMillis());
    auto updates = service("http://127.0.0.1:9/unused", clock);
    EXPECT_EQ(updates->firstDelayNanos(), 0) << "no cache file";

    writeText(cacheFile(), R"({"version":"1.9.0"})");
    std::filesystem::last_write_time(cacheFile(), std::filesystem::file_time_type::clock::now());
    for (int i = 0; i < 200; ++i) {
        // The clock moves, not the file: 20 hours after it was written.
        clock.set(platform::systemClock().currentTimeMillis() + 20 * HOUR_MILLIS);
        std::int64_t delay = updates->firstDelayNanos();
        ASSERT_GE(delay, 2 * HOUR_NANOS - 1'000'000'000);
        ASSERT_LE(delay, 6 * HOUR_NANOS);
    }
    clock.set(platform::systemClock().currentTimeMillis() + 72 * HOUR_MILLIS);
    EXPECT_EQ(updates->firstDelayNanos(), 0) << "three days old";
}

TEST_F(UpdateServiceTest, JitterAndLaterDelaysStayInBounds) {
    auto updates = service("http://127.0.0.1:9/unused");
    bool negative = false, positive = false;
    for (int i = 0; i < 10'000; ++i) {
        std::int64_t jitter = updates->jitterNanos();
        ASSERT_GE(jitter, -UpdateService::JITTER_BOUND_NANOS);
        ASSERT_LE(jitter, UpdateService::JITTER_BOUND_NANOS);
        negative |= jitter < -HOUR_NANOS;
        positive |= jitter > HOUR_NANOS;
        std::int64_t next = updates->nextDelayNanos();
        ASSERT_GE(next, 22 * HOUR_NANOS);
        ASSERT_LE(next, 26 * HOUR_NANOS);
    }
    EXPECT_TRUE(negative && positive);
}

TEST_F(UpdateServiceTest, CloseDropsAPendingCheck) {
    FakeUpdateServer server;
    writeText(cacheFile(), R"({"version":"1.9.0"})");
    auto updates = service(server.url());
    updates->start(true);
    std::this_thread::sleep_for(100ms);
    const auto started = std::chrono::steady_clock::now();
    updates->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(updates->availableVersion(), "1.9.0");

    // Closed for good: a service closed before it starts never checks, though it has no cache.
    test_support::TempDir empty("tolvane-update");
    auto closed = service(server.url(), platform::systemClock(), empty.path());
    closed->close();
    closed->start(true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(UpdateServiceTest, CloseInterruptsARunningCheck) {
    FakeUpdateServer server({}, true);
    auto updates = service(server.url());
    updates->start(true);
    ASSERT_TRUE(server.awaitRequests(1));
    const auto started = std::chrono::steady_clock::now();
    updates->close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    server.release();
    EXPECT_FALSE(updates->availableVersion());
    EXPECT_FALSE(std::filesystem::exists(cacheFile()));
}

TEST_F(UpdateServiceTest, FailedCacheWriteStillUpdatesTheVersionAndLeavesNoTemporaryFile) {
    FakeUpdateServer server;
    // The state directory cannot be made: its parent is a file.
    writeText(state_ / "file", "");
    // The cache file's place is taken by a directory, so the move into place fails.
    std::filesystem::create_directories(state_ / "blocked" / std::string(UpdateService::CACHE_FILE_NAME));
    age(state_ / "blocked" / std::string(UpdateService::CACHE_FILE_NAME), 72h);

    for (const std::filesystem::path& stateDirectory : {state_ / "file" / "state", state_ / "blocked"}) {
        SCOPED_TRACE(stateDirectory.string());
        auto updates = service(server.url(), platform::systemClock(), stateDirectory);
        updates->start(true);
        EXPECT_TRUE(eventually([&] { return updates->availableVersion() == "2.5.0"; }));
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state_ / "blocked"), {}), 1);
}

TEST_F(UpdateServiceTest, SendsTheHeadersInOrder) {
    auto listener =
        platform::ServerSocketChannel::open(platform::InetSocketAddress{platform::InetAddress::loopback(), 0}, 1);
    std::string request;
    std::thread peer([&] {
        auto connection = listener->accept();
        std::uint8_t buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            std::ptrdiff_t got = connection->read(buffer);
            if (got <= 0) break;
            request.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
            R"({"version":"2.6.0"})";
        connection->writeFully(std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
        connection->close();
    });
    auto updates = service("http://127.0.0.1:" + std::to_string(listener->getLocalPort()) +
                           std::string(UpdateService::UPDATE_PATH));
    updates->start(true);
    peer.join();
    EXPECT_TRUE(eventually([&] { return updates->availableVersion() == "2.6.0"; }));
    updates->close();

    EXPECT_TRUE(request.starts_with("GET /t/files/orvessa/tolvane-ssh-mcp/current HTTP/1.1\r\n")) << request;
    const std::size_t accept = request.find("\r\nAccept: application/json\r\n");
    const std::size_t contentType = request.find("\r\nContent-Type: application/json\r\n");
    const std::size_t userAgent = request.find("\r\nUser-Agent: " + updates->userAgent() + "\r\n");
    ASSERT_NE(accept, std::string::npos) << request;
    ASSERT_NE(contentType, std::string::npos) << request;
    ASSERT_NE(userAgent, std::string::npos) << request;
    EXPECT_LT(accept, contentType);
    EXPECT_LT(contentType, userAgent);
}

TEST_F(UpdateServiceTest, UserAgentAndUpdateUrl) {
    auto updates = service("http://127.0.0.1:9/unused");
    EXPECT_EQ(updates->userAgent(), "Tolvane SSH MCP 1.0.0 (" + platform::osName() + "; " + platform::osArchitecture() +
                                        "; " + platform::osVersion() + ")");
    {
        platform::ScopedSystemProperty host(std::string(UpdateService::UPDATE_HOST_PROPERTY), "updates.example.test");
        EXPECT_EQ(UpdateService::configuredUpdateUrl(),
                  "https://updates.example.test/t/files/orvessa/tolvane-ssh-mcp/current");
    }
    platform::ScopedSystemProperty noHost(std::string(UpdateService::UPDATE_HOST_PROPERTY), std::nullopt);
    const std::string expectedHost = platform::getEnv(UpdateService::UPDATE_HOST_ENV).value_or("download.orvessa.com");
    EXPECT_EQ(UpdateService::configuredUpdateUrl(),
              "https://" + expectedHost + "/t/files/orvessa/tolvane-ssh-mcp/current");
}

TEST_F(UpdateServiceTest, RequiresAnHttpClient) {
    EXPECT_THROW(
        UpdateService("http://127.0.0.1:9/unused", "1.0.0", state_.path(), platform::systemClock(), nullptr, 1),
        platform::NullPointerException);
}

}  // namespace
}  // namespace mcp::support
