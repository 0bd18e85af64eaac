/*
 * Installs itself as the thread's logger context while it lives and turns records into plain text,
 * so a test can search one string; levels and exceptions are dropped.
 */
#pragma once
// Keeps every message logged on the constructing thread, placeholders filled, one per line.
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "common/logger/Log.h"

namespace mcp::runtime {

class LogRecorder : public common::logger::LoggerContext {
public:
    LogRecorder() { common::logger::Log::setupCurrentContext(this); }
    ~LogRecorder() override { common::logger::Log::clearCurrentContext(); }
    void close() override {}
    bool isLogging(common::logger::Level) override { return true; }
    void log(common::logger::Level, std::string_view message, std::exception_ptr,
             std::span<const std::string> args) override {
        std::size_t next = 0;
        for (std::size_t i = 0; i < message.size(); ++i) {
            // With args {"x"}, "a {} {}" becomes "a x {}": a placeholder without an argument stays
            // as it is.
            if (message.compare(i, 2, "{}") == 0 && next < args.size()) {
                text += args[next++];
                ++i;
            } else {
                text += message[i];
            }
        }
        text += '\n';
    }
    void newline() override {}
    // Adds no line end, unlike log(), so the text passed in must bring its own.
    void raw(common::logger::Level, std::string_view t) override { text += t; }

    std::string text;
};

}  // namespace mcp::runtime
