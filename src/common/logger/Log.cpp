#include "common/logger/Log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/logger/DefaultLoggerContext.h"

namespace common::logger {
namespace {

thread_local LoggerContext* currentContext = nullptr;

std::mutex defaultMutex;
// Published once; read without the lock on every log call.
std::atomic<DefaultLoggerContext*> defaultContext{nullptr};

}  // namespace

namespace {

// Called with defaultMutex held, when no context has been published yet.
DefaultLoggerContext& createDefaultContextLocked() {
    // Leaked on purpose: threads may log until the very end of the process.
    auto created = std::make_unique<DefaultLoggerContext>(DefaultLoggerContext::defaultConfigFile(), true);
    defaultContext.store(created.get(), std::memory_order_release);
    return *created.release();
}

}  // namespace

DefaultLoggerContext& Log::getDefaultContext() {
    if (auto* context = defaultContext.load(std::memory_order_acquire)) return *context;
    std::scoped_lock lock(defaultMutex);
    if (auto* context = defaultContext.load(std::memory_order_acquire)) return *context;
    return createDefaultContextLocked();
}

DefaultLoggerContext& Log::reloadDefaultContext() {
    std::scoped_lock lock(defaultMutex);
    if (auto* context = defaultContext.load(std::memory_order_acquire)) {
        context->loadFile();
        return *context;
    }
    return createDefaultContextLocked();
}

bool Log::isLevelEnabled(Level level) {
    LoggerContext* context = currentContext;
    if (context != nullptr && context->isLogging(level)) return true;
    return getDefaultContext().isLogging(level);
}

void Log::log(Level level, std::string_view message, std::exception_ptr exception, std::span<const std::string> args) {
    LoggerContext* context = currentContext;
    if (context != nullptr && context->isLogging(level)) {
        context->log(level, message, std::move(exception), args);
        return;
    }
    getDefaultContext().log(level, message, std::move(exception), args);
}

void Log::raw(Level level, std::string_view text) {
    LoggerContext* context = currentContext;
    if (context != nullptr && context->isLogging(level)) {
        context->raw(level, text);
        context->newline();
        return;
    }
    getDefaultContext().rawLine(level, text);
}

void Log::setupCurrentContext(LoggerContext* context) noexcept {
    currentContext = context;
}

void Log::clearCurrentContext() noexcept {
    currentContext = nullptr;
}

LoggerContext* Log::getCurrentContext() noexcept {
    return currentContext;
}

}  // namespace common::logger
