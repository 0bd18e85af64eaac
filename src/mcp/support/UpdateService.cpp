#include "mcp/support/UpdateService.h"

#include <curl/curl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/logger/Log.h"
#include "platform/Environment.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Properties.h"

namespace mcp::support {
namespace {

using common::logger::Log;

// How often a running exchange looks at its thread's interrupt flag.
constexpr long INTERRUPT_POLL_MILLIS = 50;

void ensureCurlInitialised() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) throw platform::IOException(std::string("curl_global_init: ") + curl_easy_strerror(result));
}

struct CurlEasyFree {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlMultiFree {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using CurlMultiPtr = std::unique_ptr<CURLM, CurlMultiFree>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

// Keeps an easy handle attached to a multi handle for one exchange; curl wants it detached
// before either is cleaned up.
class MultiAttachment {
public:
    MultiAttachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
        if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK)
            throw platform::IOException(std::string("curl_multi_add_handle: ") + curl_multi_strerror(rc));
    }
    ~MultiAttachment() { curl_multi_remove_handle(multi_, easy_); }
    MultiAttachment(const MultiAttachment&) = delete;
    MultiAttachment& operator=(const MultiAttachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

template <typename T>
void setOption(CURL* easy, CURLoption option, T value, const char* name) {
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK)
        throw platform::IOException(std::string("curl_easy_setopt ") + name + ": " + curl_easy_strerror(rc));
}

class CurlUpdateHttpClient final : public UpdateHttpClient {
public:
    explicit CurlUpdateHttpClient(std::int64_t connectTimeoutMillis) : connectTimeoutMillis_(connectTimeoutMillis) {}

    UpdateHttpResponse get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::int64_t requestTimeoutMillis) override {
        ensureCurlInitialised();
        CurlEasyPtr easy(curl_easy_init());
        if (!easy) throw platform::IOException("curl_easy_init failed");
        CurlSlistPtr headerList;
        for (const auto& [name, value] : headers) {
            curl_slist* appended = curl_slist_append(headerList.get(), (name + ": " + value).c_str());
            if (appended == nullptr) throw platform::IOException("curl_slist_append failed");
            (void)headerList.release();
            headerList.reset(appended);
        }
        UpdateHttpResponse response;
        CURL* e = easy.get();
        setOption(e, CURLOPT_URL, url.c_str(), "CURLOPT_URL");
        setOption(e, CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
        setOption(e, CURLOPT_HTTPHEADER, headerList.get(), "CURLOPT_HTTPHEADER");
        setOption(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMillis_), "CURLOPT_CONNECTTIMEOUT_MS");
        setOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(requestTimeoutMillis), "CURLOPT_TIMEOUT_MS");
        setOption(e, CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
        setOption(e, CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
        setOption(e, CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
        setOption(e, CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
        // The check talks to the download service directly, whatever proxy the environment names.
        setOption(e, CURLOPT_PROXY, "", "CURLOPT_PROXY");
        setOption(e, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
        setOption(e, CURLOPT_WRITEFUNCTION, &appendBody, "CURLOPT_WRITEFUNCTION");
        setOption(e, CURLOPT_WRITEDATA, static_cast<void*>(&response.body), "CURLOPT_WRITEDATA");

        CurlMultiPtr multi(curl_multi_init());
        if (!multi) throw platform::IOException("curl_multi_init failed");
        MultiAttachment attachment(multi.get(), e);
        // The multi interface waits in short slices, so close() interrupting the update thread
        // ends an exchange at once rather than after the request time-out.
        const std::shared_ptr<platform::InterruptState> interrupt = platform::Thread::currentInterruptState();
        int running = 1;
        while (true) {
            if (CURLMcode rc = curl_multi_perform(multi.get(), &running); rc != CURLM_OK)
                throw platform::IOException(std::string("curl_multi_perform: ") + curl_multi_strerror(rc));
            if (running == 0) break;
            if (interrupt->interrupted.load()) throw platform::InterruptedException("GET " + url + " interrupted");
            if (CURLMcode rc = curl_multi_poll(multi.get(), nullptr, 0, INTERRUPT_POLL_MILLIS, nullptr); rc != CURLM_OK)
                throw platform::IOException(std::string("curl_multi_poll: ") + curl_multi_strerror(rc));
        }
        CURLcode result = CURLE_FAILED_INIT;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
        }
        if (result != CURLE_OK) throw platform::IOException("GET " + url + ": " + curl_easy_strerror(result));
        if (CURLcode rc = curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status); rc != CURLE_OK)
            throw platform::IOException(std::string("curl_easy_getinfo: ") + curl_easy_strerror(rc));
        return response;
    }

private:
    std::int64_t connectTimeoutMillis_;
};

bool isBlank(std::string_view text) {
    return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

std::string orUnknown(std::string value) {
    return value.empty() ? std::string("unknown") : value;
}

std::int64_t epochNanos(std::filesystem::file_time_type time) {
    auto system = std::chrono::file_clock::to_sys(time);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<UpdateHttpClient> newCurlUpdateHttpClient(std::int64_t connectTimeoutMillis) {
    return std::make_unique<CurlUpdateHttpClient>(connectTimeoutMillis);
}

UpdateService::UpdateService(std::string currentVersion, std::filesystem::path stateDirectory)
    : UpdateService(configuredUpdateUrl(), std::move(currentVersion), std::move(stateDirectory),
                    platform::systemClock(), newCurlUpdateHttpClient(CONNECT_TIMEOUT_MILLIS), std::random_device{}()) {}

UpdateService::UpdateService(std::string updateUrl, std::string currentVersion, std::filesystem::path stateDirectory,
                             const platform::Clock& clock, std::unique_ptr<UpdateHttpClient> httpClient,
                             std::uint64_t seed)
    : updateUrl_(std::move(updateUrl)),
      currentVersion_(std::move(currentVersion)),
      stateDirectory_(std::move(stateDirectory)),
      cacheFile_(stateDirectory_ / CACHE_FILE_NAME),
      clock_(clock),
      httpClient_(std::move(httpClient)),
      random_(seed) {
    if (!httpClient_) throw platform::NullPointerException("httpClient");
}

UpdateService::~UpdateService() {
    close();
}

std::string UpdateService::configuredUpdateUrl() {
    std::optional<std::string> host = platform::SystemProperties::get(UPDATE_HOST_PROPERTY);
    if (!host || isBlank(*host)) host = platform::getEnv(UPDATE_HOST_ENV);
    if (!host || isBlank(*host)) host = std::string(DEFAULT_UPDATE_HOST);
    return "https://" + *host + std::string(UPDATE_PATH);
}

void UpdateService::start(bool enabled) {
    {
        std::scoped_lock lock(stateMutex_);
        if (started_ || closed_) return;
        started_ = true;
    }
    loadCachedVersion();
    if (!enabled) return;
    std::scoped_lock lock(stateMutex_);
    // close() may have come while the cache was read.
    if (closed_) return;
    try {
        thread_ = std::make_unique<platform::Thread>(
            std::string(THREAD_NAME), [this] { run(); }, true);
        thread_->start();
    } catch (const std::exception& e) {
        // Without a thread there are simply no checks; the cached version still serves.
        Log::debug("Update check thread could not start: {}", e.what());
        thread_.reset();
    }
}

void UpdateService::close() noexcept {
    std::unique_ptr<platform::Thread> thread;
    {
        std::scoped_lock lock(stateMutex_);
        closed_ = true;
        thread = std::move(thread_);
    }
    closedChanged_.notify_all();
    if (!thread) return;
    thread->interrupt();
    try {
        thread->join();
    } catch (const std::exception& e) {
        // close must not throw; the thread ends on its own once it sees the flag.
        Log::debug("Joining the update check thread failed: {}", e.what());
    }
}

std::optional<std::string> UpdateService::availableVersion() const {
    std::scoped_lock lock(latestMutex_);
    return latestVersion_;
}

void UpdateService::setLatestVersion(std::string version) {
    std::scoped_lock lock(latestMutex_);
    latestVersion_ = std::move(version);
}

std::string UpdateService::userAgent() const {
    return "Tolvane SSH MCP " + currentVersion_ + " (" + orUnknown(platform::osName()) + "; " +
           orUnknown(platform::osArchitecture()) + "; " + orUnknown(platform::osVersion()) + ")";
}

std::optional<std::string> UpdateService::versionFromJson(std::string_view text) {
    nlohmann::json document = nlohmann::json::parse(text);
    if (!document.is_object()) return std::nullopt;
    auto it = document.find("version");
    if (it == document.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void UpdateService::loadCachedVersion() {
    try {
        std::error_code error;
        if (!std::filesystem::is_regular_file(cacheFile_, error)) return;
        std::vector<std::uint8_t> bytes = platform::readFile(cacheFile_);
        std::optional<std::string> version =
            versionFromJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        if (version && !isBlank(*version)) setLatestVersion(std::move(*version));
    } catch (const std::exception& e) {
        // A damaged cache only means no version is known until the next check.
        Log::debug("Ignoring the cached available version in {}: {}", cacheFile_.string(), e.what());
    }
}

std::int64_t UpdateService::jitterNanos() {
    std::uniform_int_distribution<std::int64_t> draw(0, 2 * JITTER_BOUND_NANOS);
    std::scoped_lock lock(randomMutex_);
    return draw(random_) - JITTER_BOUND_NANOS;
}

std::int64_t UpdateService::firstDelayNanos() {
    std::error_code error;
    if (!std::filesystem::exists(cacheFile_, error)) return 0;
    std::filesystem::file_time_type modified = std::filesystem::last_write_time(cacheFile_, error);
    if (error) return 0;
    std::int64_t due = epochNanos(modified) + CHECK_INTERVAL_NANOS + jitterNanos();
    std::int64_t delay = due - clock_.currentTimeMillis() * 1'000'000;
    return delay < 1 ? 0 : delay;
}

std::int64_t UpdateService::nextDelayNanos() {
    return CHECK_INTERVAL_NANOS + jitterNanos();
}

bool UpdateService::waitUnlessClosed(std::int64_t nanos) {
    std::unique_lock lock(stateMutex_);
    return !closedChanged_.wait_for(lock, std::chrono::nanoseconds(nanos), [&] { return closed_; });
}

void UpdateService::run() {
    std::int64_t delay = firstDelayNanos();
    while (waitUnlessClosed(delay)) {
        checkForUpdate();
        delay = nextDelayNanos();
    }
}

void UpdateService::checkForUpdate() {
    try {
        const std::vector<std::pair<std::string, std::string>> headers = {
            {"Accept", "application/json"},
            {"Content-Type", "application/json"},
            {"User-Agent", userAgent()},
        };
        UpdateHttpResponse response = httpClient_->get(updateUrl_, headers, REQUEST_TIMEOUT_MILLIS);
        if (response.status < 200 || response.status > 299) {
            Log::debug("Update check answered HTTP {}", response.status);
            return;
        }
        std::optional<std::string> version = versionFromJson(response.body);
        if (!version || isBlank(*version)) return;
        try {
            cacheVersion(*version);
        } catch (const std::exception& e) {
            // The version is still the latest one known; only the next start will not see it.
            Log::debug("Could not cache the available version in {}: {}", cacheFile_.string(), e.what());
        }
        setLatestVersion(std::move(*version));
    } catch (const std::exception& e) {
        // A failed check keeps the version known so far; the next one comes a day later.
        Log::debug("Update check failed: {}", e.what());
    }
}

void UpdateService::cacheVersion(const std::string& version) {
    // The state directory may also hold the OAuth client registrations, so a new one is private.
    platform::createDirectories(stateDirectory_, true);
    // The platform writes a temporary file beside the cache, renames it into place and removes
    // it when any step fails.
    platform::writeFileAtomically(cacheFile_, nlohmann::json{{"version", version}}.dump(), false);
}

}  // namespace mcp::support
