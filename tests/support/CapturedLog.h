#pragma once
// Captures what the calling thread logs, each line "<LEVEL> <message with {} filled in>", for
// the duration of a scope.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger/Log.h"
#include "common/logger/LoggerContext.h"

namespace test_support {

class CapturedLog : public common::logger::LoggerContext {
public:
    explicit CapturedLog(common::logger::Level level = common::logger::Level::TRACE) : level_(level) {
        common::logger::Log::setupCurrentContext(this);
    }
    ~CapturedLog() override { common::logger::Log::clearCurrentContext(); }

    void close() override {}
    bool isLogging(common::logger::Level level) override { return common::logger::admits(level_, level); }
    void log(common::logger::Level level, std::string_view message, std::exception_ptr,
             std::span<const std::string> args) override {
        std::string line;
        std::size_t next = 0;
        for (std::size_t i = 0; i < message.size(); ++i) {
            if (message.compare(i, 2, "{}") == 0 && next < args.size()) {
                line += args[next++];
                ++i;
            } else {
                line += message[i];
            }
        }
        std::lock_guard lock(mutex_);
        lines_.push_back(std::string(common::logger::levelName(level)) + " " + line);
    }
    void newline() override {}
    void raw(common::logger::Level, std::string_view) override {}

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool mentions(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    common::logger::Level level_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace test_support
