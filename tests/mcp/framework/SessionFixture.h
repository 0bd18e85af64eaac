#pragma once
// A session whose outbound messages are collected for the test to wait on and inspect.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/framework/McpSession.h"

namespace mcp::framework::test {

class Outbox {
public:
    bool write(const std::string& text) {
        std::lock_guard lock(mutex_);
        messages_.push_back(Json::parse(text));
        arrived_.notify_all();
        return true;
    }
    // The first `count` messages, waiting up to two seconds for them; fails the test on time-out.
    std::vector<Json> await(std::size_t count) {
        std::unique_lock lock(mutex_);
        bool ok = arrived_.wait_for(lock, std::chrono::seconds(2), [&] { return messages_.size() >= count; });
        EXPECT_TRUE(ok) << "only " << messages_.size() << " of " << count << " messages arrived";
        return messages_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Json> messages_;
};

inline std::string request(int id, const std::string& method, const Json& params = nullptr) {
    Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = params;
    return message.dump();
}

inline CallToolResult textResult(const std::string& text) {
    CallToolResult result;
    result.content.push_back(Json{{"type", "text"}, {"text", text}});
    return result;
}

}  // namespace mcp::framework::test
