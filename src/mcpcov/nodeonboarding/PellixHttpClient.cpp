/*
 * Sends one blocking HTTP request through libcurl and returns its status with a body cut at
 * RESPONSE_SIZE_CAP. The URL, the thread's interrupt flag and the header lines are checked before
 * anything is sent. While curl_easy_perform runs, curl calls appendBody and checkProgress on the
 * same thread, and both record in the shared Transfer why they stopped it. send reads that record
 * along with curl's result code to choose between a reply, a time-out, an interruption and an I/O
 * failure.
 */
#include "mcpcov/nodeonboarding/PellixHttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "fernwick/lib/CurlTransfer.h"
#include "fernwick/lib/FernwickHttpClient.h"
#include "mcp/oauth/Uri.h"
#include "platform/Errors.h"
#include "platform/Thread.h"

namespace mcpcov::nodeonboarding {
namespace {

using Steady = std::chrono::steady_clock;

constexpr const char* DEADLINE_MESSAGE = "Pellix request exceeded the bounded response lifetime";
// With a limit of 20,000 ms, a curl time-out at 19,950 ms still counts as the deadline, while a
// connect time-out at 5,000 ms keeps curl's own text.
constexpr std::chrono::milliseconds DEADLINE_TOLERANCE{100};

using ::fernwick::lib::appendHeader;
using ::fernwick::lib::CurlEasyPtr;
using ::fernwick::lib::CurlSlistPtr;
using ::fernwick::lib::ensureCurlInitialised;
using ::fernwick::lib::newEasyHandle;
using ::fernwick::lib::omitCurlDefaultHeaders;
using ::fernwick::lib::setDirectRequest;
using ::fernwick::lib::setOption;
using ::fernwick::lib::setVerifiedTls;

// Set by checkProgress alone; None means that curl or appendBody ended the transfer.
enum class Abort { None, Deadline, Interrupted };

// Lives on send's stack for one request. It needs no lock because curl runs the callbacks inside
// curl_easy_perform, on the calling thread.
struct Transfer {
    std::string body;
    bool overflowed = false;
    Steady::time_point deadline;
    // Borrowed: the pointer held in send keeps the interrupt state alive until the transfer is
    // over.
    platform::InterruptState* interrupt = nullptr;
    Abort abort = Abort::None;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* transfer = static_cast<Transfer*>(target);
    const std::size_t bytes = size * count;
    // The body never grows past the cap, so this subtraction cannot wrap. With 10 bytes of room, a
    // 16-byte chunk stores 10 and marks the overflow, while a 10-byte chunk fits exactly and does
    // not.
    const std::size_t room = PellixHttpClient::RESPONSE_SIZE_CAP - transfer->body.size();
    if (bytes > room) {
        transfer->body.append(data, room);
        transfer->overflowed = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// curl calls this at least about once a second while a transfer runs, also while it waits.
int checkProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(target);
    // Tested before the deadline, so an interruption wins when both hold. Any non-zero return
    // makes curl abort the transfer.
    if (transfer->interrupt->interrupted.load()) {
        transfer->abort = Abort::Interrupted;
        return 1;
    }
    if (Steady::now() >= transfer->deadline) {
        transfer->abort = Abort::Deadline;
        return 1;
    }
    return 0;
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(),
                       [name](const auto& header) { return mcp::oauth::equalsIgnoreCase(header.first, name); });
}

// An absolute http or https URL with a host, checked before anything is sent: curl's own parser
// accepts more than it should ("https:///x" would name the host "x").
void checkRequestUrl(const std::string& url) {
    const auto uri = mcp::oauth::Uri::tryParse(url);
    if (!uri || !uri->scheme() || !uri->host() ||
        !(mcp::oauth::equalsIgnoreCase(*uri->scheme(), "https") ||
          mcp::oauth::equalsIgnoreCase(*uri->scheme(), "http")))
        throw platform::IllegalArgumentException("Not an absolute http or https URL with a host: " + url);
}

}  // namespace

PellixHttpClient::Reply PellixHttpClient::send(std::string_view method, const std::string& url,
                                               const HttpHeaders& headers, const std::optional<std::string>& body,
                                               std::int64_t timeLimitMillis) const {
    checkRequestUrl(url);
    ensureCurlInitialised();
    const std::string methodText(method);
    Transfer transfer;
    // The deadline runs from here, so the preparation below counts against the limit. A zero or
    // negative limit becomes 1 ms.
    transfer.deadline = Steady::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeLimitMillis, 1));
    const auto interrupt = platform::Thread::currentInterruptState();
    transfer.interrupt = interrupt.get();
    // The flag is only read, not cleared, so the thread stays interrupted after the exception.
    if (interrupt->interrupted.load())
        throw platform::InterruptedException("Pellix request interrupted before it was sent");

    CurlEasyPtr easy = newEasyHandle();
    CURL* e = easy.get();

    CurlSlistPtr headerList;
    auto addHeader = [&headerList](const std::string& line) { appendHeader(headerList, line); };
    omitCurlDefaultHeaders(headerList, body.has_value());
    // The explicit lengths 4 and 3 keep the NUL inside the search sets; a plain C string would end
    // before it. A colon is refused in names only, since it would move the border between name and
    // value.
    for (const auto& [name, value] : headers) {
        // curl sends header lines as given: a line break would start a header of the value's choosing.
        if (name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos ||
            value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw platform::IllegalArgumentException("The " + name + " header holds a line break or NUL");
        addHeader(name + ": " + value);
    }
    if (body && !hasHeader(headers, "Content-Type")) addHeader("Content-Type: application/json");

    // Stays empty when curl gives no detail; the messages below then fall back to a generic text.
    char errorText[CURL_ERROR_SIZE] = {};
    setDirectRequest(e, url, errorText);
    // The lower bound of 1 matters because curl takes 0 as its own default connect time-out.
    setOption(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(connectTimeoutMillis_, 1)),
              "CURLOPT_CONNECTTIMEOUT_MS");
    // Here 0 would mean no time limit at all to curl, hence the same lower bound.
    setOption(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(timeLimitMillis, 1)),
              "CURLOPT_TIMEOUT_MS");
    setVerifiedTls(e);
    // CURLOPT_CUSTOMREQUEST changes only the method word. A PUT with a body therefore gets its
    // word here and its body handling from CURLOPT_POST below.
    if (methodText == "GET") {
        setOption(e, CURLOPT_HTTPGET, 1L, "CURLOPT_HTTPGET");
    } else if (methodText != "POST") {
        setOption(e, CURLOPT_CUSTOMREQUEST, methodText.c_str(), "CURLOPT_CUSTOMREQUEST");
    }
    if (body) {
        setOption(e, CURLOPT_POST, 1L, "CURLOPT_POST");
        // Must precede CURLOPT_COPYPOSTFIELDS, which copies this many bytes at once. Without the
        // size curl would measure the text itself and stop at the first NUL.
        setOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()), "CURLOPT_POSTFIELDSIZE_LARGE");
        setOption(e, CURLOPT_COPYPOSTFIELDS, body->c_str(), "CURLOPT_COPYPOSTFIELDS");
    } else if (methodText == "POST") {
        // A POST without a body is given an explicit empty one; otherwise curl would try to read
        // the data through its read callback.
        setOption(e, CURLOPT_POST, 1L, "CURLOPT_POST");
        setOption(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0), "CURLOPT_POSTFIELDSIZE_LARGE");
        setOption(e, CURLOPT_COPYPOSTFIELDS, "", "CURLOPT_COPYPOSTFIELDS");
    }
    // curl keeps the pointer and does not copy the list, so headerList has to live until the
    // transfer ends.
    setOption(e, CURLOPT_HTTPHEADER, headerList.get(), "CURLOPT_HTTPHEADER");
    setOption(e, CURLOPT_WRITEFUNCTION, &appendBody, "CURLOPT_WRITEFUNCTION");
    setOption(e, CURLOPT_WRITEDATA, static_cast<void*>(&transfer), "CURLOPT_WRITEDATA");
    // curl calls the progress function only when this option is 0; without it neither interruption
    // nor deadline would be noticed by checkProgress.
    setOption(e, CURLOPT_NOPROGRESS, 0L, "CURLOPT_NOPROGRESS");
    setOption(e, CURLOPT_XFERINFOFUNCTION, &checkProgress, "CURLOPT_XFERINFOFUNCTION");
    setOption(e, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer), "CURLOPT_XFERINFODATA");

    const CURLcode result = curl_easy_perform(e);
    // The target names no secret (tokens travel in headers and bodies only); the rest is curl's text.
    const std::string target = methodText + " " + url;
    // The abort reason comes before the result code, because curl reports the same code for both
    // kinds of abort.
    if (transfer.abort == Abort::Interrupted)
        throw platform::InterruptedException("Pellix request interrupted: " + target);
    if (transfer.abort == Abort::Deadline) throw HttpTimeoutFailure(DEADLINE_MESSAGE);
    if (result == CURLE_OPERATION_TIMEDOUT) {
        // curl's time-out is as long as the deadline and its clock rounds to milliseconds of its
        // own, so it may fire a moment before the deadline: that is the deadline still.
        if (Steady::now() + DEADLINE_TOLERANCE >= transfer.deadline) throw HttpTimeoutFailure(DEADLINE_MESSAGE);
        throw HttpTimeoutFailure(target + ": " + (errorText[0] != '\0' ? std::string(errorText) : "timed out"));
    }
    // A write error that appendBody caused at the cap is no failure: the reply goes back with the
    // cut body and its overflow flag.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.overflowed))
        throw platform::IOException(target + ": " +
                                    (errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result)));
    long status = 0;
    if (CURLcode rc = curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status); rc != CURLE_OK)
        throw platform::IOException(std::string("curl_easy_getinfo: ") + curl_easy_strerror(rc));
    // curl leaves the code at 0 when it received no response status.
    if (status == 0) throw platform::IOException(target + ": no HTTP status in the reply");
    return Reply{static_cast<int>(status), std::move(transfer.body), transfer.overflowed};
}

}  // namespace mcpcov::nodeonboarding
