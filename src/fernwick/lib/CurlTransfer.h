#pragma once
// The libcurl setup the project's HTTPS clients share: the process-wide initialisation, owning
// handles, a checked option setter, the request that goes straight to its URL (http or https
// only, no redirect, no proxy, no signals) and certificate checking with the trust file the
// environment may add.
//
// Threads: any; an easy handle belongs to one thread at a time.
#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/Errors.h"

namespace fernwick::lib {

// curl_global_init once per process (IOException when it fails); also ignores SIGPIPE.
void ensureCurlInitialised();

struct CurlEasyFree {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct CurlSlistFree {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

// A fresh easy handle; IOException when curl cannot make one.
CurlEasyPtr newEasyHandle();

// Adds a header line to the list, which starts empty; IOException when curl cannot.
void appendHeader(CurlSlistPtr& list, const std::string& line);

// Header lines that make curl leave out the Accept and Expect headers it would add, and its
// Content-Type too when the request has no body, so that only the caller's headers are sent.
void omitCurlDefaultHeaders(CurlSlistPtr& list, bool hasBody);

// IOException naming the option when curl refuses it.
template <typename T>
void setOption(CURL* easy, CURLoption option, T value, const char* name) {
    if (CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK)
        throw platform::IOException(std::string("curl_easy_setopt ") + name + ": " + curl_easy_strerror(rc));
}

// The URL (kept by the caller until the transfer ends) over http or https, directly: no
// redirect is followed and no proxy used. errorText is CURL_ERROR_SIZE bytes.
void setDirectRequest(CURL* easy, const std::string& url, char* errorText);

// The peer's certificate and host name checked; the file CA_FILE_ENV names, when set, joins the
// system's trust.
void setVerifiedTls(CURL* easy);

}  // namespace fernwick::lib
