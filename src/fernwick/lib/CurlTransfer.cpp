#include "fernwick/lib/CurlTransfer.h"

#include "fernwick/lib/FernwickHttpClient.h"
#include "platform/Console.h"
#include "platform/Environment.h"

namespace fernwick::lib {

void ensureCurlInitialised() {
    static const CURLcode result = [] {
        // With CURLOPT_NOSIGNAL (needed with threads) curl leaves SIGPIPE alone, and OpenSSL's
        // close_notify to a server that has gone would kill the process: such writes must fail instead.
        platform::ignoreBrokenPipe();
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    if (result != CURLE_OK) throw platform::IOException(std::string("curl_global_init: ") + curl_easy_strerror(result));
}

CurlEasyPtr newEasyHandle() {
    CurlEasyPtr easy(curl_easy_init());
    if (!easy) throw platform::IOException("curl_easy_init failed");
    return easy;
}

void appendHeader(CurlSlistPtr& list, const std::string& line) {
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) throw platform::IOException("curl_slist_append failed");
    // The list grew in place: the new head owns the old nodes.
    (void)list.release();
    list.reset(appended);
}

void omitCurlDefaultHeaders(CurlSlistPtr& list, bool hasBody) {
    // A header given with no value makes curl leave out the one it would add itself.
    appendHeader(list, "Accept:");
    appendHeader(list, "Expect:");
    if (!hasBody) appendHeader(list, "Content-Type:");
}

void setDirectRequest(CURL* easy, const std::string& url, char* errorText) {
    setOption(easy, CURLOPT_ERRORBUFFER, errorText, "CURLOPT_ERRORBUFFER");
    setOption(easy, CURLOPT_URL, url.c_str(), "CURLOPT_URL");
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https", "CURLOPT_PROTOCOLS_STR");
    setOption(easy, CURLOPT_FOLLOWLOCATION, 0L, "CURLOPT_FOLLOWLOCATION");
    // Tokens go to the server directly, whatever proxy the environment names.
    setOption(easy, CURLOPT_PROXY, "", "CURLOPT_PROXY");
    setOption(easy, CURLOPT_NOSIGNAL, 1L, "CURLOPT_NOSIGNAL");
}

void setVerifiedTls(CURL* easy) {
    setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L, "CURLOPT_SSL_VERIFYPEER");
    setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L, "CURLOPT_SSL_VERIFYHOST");
    // The file joins the system's certificate directory (curl's CA path stays as built).
    if (auto caFile = platform::getEnv(FernwickHttpClient::CA_FILE_ENV); caFile && !caFile->empty())
        setOption(easy, CURLOPT_CAINFO, caFile->c_str(), "CURLOPT_CAINFO");
}

}  // namespace fernwick::lib
