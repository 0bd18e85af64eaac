#pragma once
// The daily check for the latest published version. The answer is kept in memory for the
// version tool and cached in "tolvane-ssh-mcp-available-version.json" in the state directory, so
// a restart knows it at once. Checks run on one thread of the service's own; nothing is ever
// reported to the caller: when a check fails, the previous version simply stays.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Thread.h"

namespace mcp::support {

struct UpdateHttpResponse {
    long status = 0;
    std::string body;
};

// The GET that fetches the latest version. `get` throws (platform::IOException, or
// platform::InterruptedException) when no answer arrives, and must give up soon after the calling
// platform::Thread is interrupted. Called on the update thread only.
class UpdateHttpClient {
public:
    virtual ~UpdateHttpClient() = default;
    // Sends the headers in the order given; `requestTimeoutMillis` bounds the whole exchange.
    virtual UpdateHttpResponse get(const std::string& url,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   std::int64_t requestTimeoutMillis) = 0;
};

// The libcurl client: the given connect time-out, redirects not followed, TLS certificates and
// host names verified, no proxy.
std::unique_ptr<UpdateHttpClient> newCurlUpdateHttpClient(std::int64_t connectTimeoutMillis);

class UpdateService {
public:
    static constexpr std::string_view CACHE_FILE_NAME = "tolvane-ssh-mcp-available-version.json";
    static constexpr std::string_view THREAD_NAME = "tolvane-mcp-update-check";
    // The update host: this process property, else this environment variable, else the default.
    static constexpr std::string_view UPDATE_HOST_PROPERTY = "tolvane.update.host";
    static constexpr std::string_view UPDATE_HOST_ENV = "MCP_UPDATE_HOST";
    static constexpr std::string_view DEFAULT_UPDATE_HOST = "download.orvessa.com";
    static constexpr std::string_view UPDATE_PATH = "/t/files/orvessa/tolvane-ssh-mcp/current";
    static constexpr std::int64_t CHECK_INTERVAL_NANOS = 86'400'000'000'000;
    static constexpr std::int64_t JITTER_BOUND_NANOS = 7'200'000'000'000;
    static constexpr std::int64_t CONNECT_TIMEOUT_MILLIS = 15'000;
    static constexpr std::int64_t REQUEST_TIMEOUT_MILLIS = 30'000;

    // The update URL from the configured host, the system clock, libcurl and a random seed.
    UpdateService(std::string currentVersion, std::filesystem::path stateDirectory);
    // `clock` must outlive the service. Throws platform::NullPointerException without a client.
    // Starts nothing.
    UpdateService(std::string updateUrl, std::string currentVersion, std::filesystem::path stateDirectory,
                  const platform::Clock& clock, std::unique_ptr<UpdateHttpClient> httpClient, std::uint64_t seed);
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    // Loads the cached version on the calling thread; when enabled, starts the update thread,
    // which makes the first check one day (plus jitter) after the cache file was last written, or
    // at once. Only the first call after construction starts anything; never fails.
    void start(bool enabled);
    // Drops a pending check and interrupts a running one, then joins the update thread. The
    // service cannot be restarted; availableVersion stays readable. Any thread; never fails.
    void close() noexcept;

    // The latest published version known, if any. Any thread.
    std::optional<std::string> availableVersion() const;
    const std::string& currentVersion() const noexcept { return currentVersion_; }

    // "https://" + the configured update host + the fixed path.
    static std::string configuredUpdateUrl();
    const std::string& updateUrl() const noexcept { return updateUrl_; }
    const std::filesystem::path& cacheFile() const noexcept { return cacheFile_; }
    // "Tolvane SSH MCP <version> (<os name>; <arch>; <os version>)", "unknown" for what the OS
    // does not tell.
    std::string userAgent() const;

    // The delay of the first check: from now (the clock) to the cache file's time plus one day
    // and a jitter, or 0 when that has passed or there is no readable cache file.
    std::int64_t firstDelayNanos();
    // The delay of every later check: one day plus a fresh jitter, 22 to 26 hours.
    std::int64_t nextDelayNanos();
    // A uniform draw from -JITTER_BOUND_NANOS to +JITTER_BOUND_NANOS inclusive.
    std::int64_t jitterNanos();
    // The top-level "version" member when it is a JSON string; throws on text that is not JSON.
    static std::optional<std::string> versionFromJson(std::string_view text);

private:
    void loadCachedVersion();
    void run();
    // Waits up to `nanos`; false when the service was closed first.
    bool waitUnlessClosed(std::int64_t nanos);
    void checkForUpdate();
    void cacheVersion(const std::string& version);
    void setLatestVersion(std::string version);

    const std::string updateUrl_;
    const std::string currentVersion_;
    const std::filesystem::path stateDirectory_;
    const std::filesystem::path cacheFile_;
    const platform::Clock& clock_;
    // Used only by the update thread once started.
    const std::unique_ptr<UpdateHttpClient> httpClient_;

    std::mutex randomMutex_;
    std::mt19937_64 random_;

    mutable std::mutex latestMutex_;
    std::optional<std::string> latestVersion_;

    // Guards started_, closed_ and thread_; the update thread waits on closedChanged_.
    std::mutex stateMutex_;
    std::condition_variable closedChanged_;
    bool started_ = false;
    bool closed_ = false;
    std::unique_ptr<platform::Thread> thread_;
};

}  // namespace mcp::support
