#pragma once
// Handles received global requests of the names it lists; registered per connection service or
// per context. Runs on the connection's queue for received service messages.
#include <string>
#include <vector>

#include "common/util/ByteArrayWriter.h"

namespace brenlow::ssh {

class ConnectionProtocol;
class GlobalRequest;

class GlobalRequestHandler {
public:
    virtual ~GlobalRequestHandler() = default;
    // True for success; what it writes into `response` becomes the SUCCESS reply's data.
    virtual bool processGlobalRequest(GlobalRequest& request, ConnectionProtocol& connection, bool wantReply,
                                      common::util::ByteArrayWriter& response) = 0;
    virtual std::vector<std::string> supportedRequests() = 0;
};

}  // namespace brenlow::ssh
